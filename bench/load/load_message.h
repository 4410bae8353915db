// The messages halvoren-load sends, framed as the slave link frames them
// (agent::EncodeSlaveMessage): the handshake, and a message whose
// transaction ids are rewritten in place for each message sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::bench {

// The handshake a slave sends first: "halvoren" with {"version":1,"pid":pid}.
std::string HandshakeMessage(int pid);

// A framed message with a placeholder number (`mark`, decimal digits) at one
// or more places of its parameter. Each message gets its own transaction id
// written over every place; the id must have as many digits as the mark, so
// that the message's length, and with it the framing, never changes.
class TxidMessage {
 public:
  // The framed message named `name` with `param`, or nothing when `mark` is
  // not all digits or does not occur in `param`.
  static std::optional<TxidMessage> Create(std::string_view name, std::string_view param,
                                           std::string_view mark);

  size_t size() const { return bytes_.size(); }
  size_t width() const { return width_; }
  size_t places() const { return places_.size(); }

  // True when `txid` has exactly width() decimal digits (no leading zero).
  bool Fits(uint64_t txid) const;

  // Appends the message with `txid` at every place. REQUIRES: Fits(txid).
  void AppendTo(std::string& out, uint64_t txid) const;

 private:
  TxidMessage(std::string bytes, size_t width, std::vector<size_t> places)
      : bytes_(std::move(bytes)), width_(width), places_(std::move(places)) {}

  std::string bytes_;
  size_t width_;
  std::vector<size_t> places_;  // offsets of the mark in bytes_
};

}  // namespace halvoren::bench
