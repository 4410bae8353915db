/*
 * Frames a message once and then stamps a number into copies of that frame: creation finds where
 * the placeholder digits sit, and each append copies the frame and overwrites those offsets
 * without searching or encoding again.
 */
#include "load_message.h"

#include <algorithm>
#include <charconv>

#include "agent/slave_link.h"

namespace halvoren::bench {

std::string HandshakeMessage(int pid) {
  return agent::EncodeSlaveMessage("halvoren",
                                   "{\"version\":1,\"pid\":" + std::to_string(pid) + "}");
}

std::optional<TxidMessage> TxidMessage::Create(std::string_view name, std::string_view param,
                                               std::string_view mark) {
  if (mark.empty() ||
      !std::all_of(mark.begin(), mark.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::string bytes = agent::EncodeSlaveMessage(name, param);
  // The parameter ends the frame, so this is the length before it: 1 + 15 + 4 = 20 bytes for
  // "end_transaction".
  const size_t head = bytes.size() - param.size();
  std::vector<size_t> places;
  // Resuming after the whole mark keeps places from overlapping: "99" in "9999" gives offsets 0
  // and 2.
  for (size_t at = param.find(mark); at != std::string_view::npos;
       at = param.find(mark, at + mark.size())) {
    places.push_back(head + at);
  }
  if (places.empty()) return std::nullopt;
  return TxidMessage(std::move(bytes), mark.size(), std::move(places));
}

bool TxidMessage::Fits(uint64_t txid) const {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, txid).ptr;
  return static_cast<size_t>(end - digits) == width_;
}

void TxidMessage::AppendTo(std::string& out, uint64_t txid) const {
  const size_t base = out.size();
  out.append(bytes_);
  char digits[24];
  std::to_chars(digits, digits + sizeof digits, txid);
  for (const size_t place : places_) {
    std::copy_n(digits, width_, out.begin() + static_cast<std::ptrdiff_t>(base + place));
  }
}

}  // namespace halvoren::bench
