// The slave link without I/O: the message codec, and the decoder that names
// each command by the command vocabulary (command/vocabulary.h).
//
// Link message, both directions: name length (1 byte), name, parameter
// length (4 bytes, big-endian), parameter (JSON). The first message of a
// connection is the handshake "halvoren"; every later one is a command.
//
// SlaveLinkDecoder is a state machine fed with whatever bytes have arrived;
// it reports what they complete (a name, a parameter's length, parameter
// bytes, the parameter's end, or a protocol error) and never reads or waits
// itself. Slave feeds it from its socket; tests and the fuzz target feed it
// byte strings.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "agent/command/vocabulary.h"
#include "agent/layer.h"

namespace halvoren::agent {

// The only slave link version the gateway speaks.
inline constexpr uint64_t ProtocolVersion = 1;

// The handshake's name.
inline constexpr std::string_view kHandshakeName = "halvoren";

// Appends one whole link message to `out`.
// REQUIRES: name.size() <= 255, param.size() < 2^31.
void AppendSlaveMessage(std::string& out, std::string_view name, std::string_view param);
// One whole link message.
std::string EncodeSlaveMessage(std::string_view name, std::string_view param);

class SlaveLinkDecoder {
 public:
  struct Limits {
    // The longest parameter of the handshake, and of every later message.
    uint32_t handshake_param;
    uint32_t command_param;
  };

  enum class EventKind : uint8_t {
    // Every byte given was taken; nothing is complete yet.
    kNeedMore,
    // A name length of 0: the slave is done (a disconnection).
    kEmptyName,
    // The first message's name was "halvoren".
    kHandshake,
    // The first message's name was anything else. The decoder stops.
    kNotHandshake,
    // A later message's name: `command`.
    kCommand,
    // The parameter's length is known: `length`.
    kParamLength,
    // The next `bytes` of the parameter (pointing into the input).
    kParamBytes,
    // The parameter is complete; the next message begins.
    kParamEnd,
    // The parameter's `length` is over `limit`. The decoder stops.
    kParamTooLong,
  };

  struct Event {
    EventKind kind = EventKind::kNeedMore;
    command::Command command = command::kUnknownCommand;
    uint32_t length = 0;
    uint32_t limit = 0;
    std::span<const uint8_t> bytes = {};
  };

  explicit SlaveLinkDecoder(Limits limits) : limits_(limits) {}

  // Decodes from the front of `input` up to the next event and sets `used`
  // to the bytes it took. A kParamBytes event's bytes are the last `used`
  // bytes taken; they stay valid as long as `input` does. After kEmptyName,
  // kNotHandshake or kParamTooLong the decoder takes nothing more and
  // reports the same event again.
  Event Next(std::span<const uint8_t> input, size_t& used);

  // The most bytes the decoder takes before its next event: a reader that
  // reads exactly this many at a time never takes a byte of the next
  // message. Inside a parameter, the bytes it still lacks; 0 when the next
  // event needs no bytes (a parameter's end) or the decoder has stopped.
  size_t Wanted() const;

  // Parameter bytes still to come (0 outside a parameter).
  uint32_t ParamRemaining() const { return state_ == State::kParam ? remaining_ : 0; }
  // The caller took `n` parameter bytes straight from the stream, past the
  // decoder. REQUIRES: n <= ParamRemaining(); the next Next reports kParamEnd
  // once none remain.
  void SkipParam(uint32_t n) { remaining_ -= n; }

  // Whether the handshake has been decoded (its parameter included).
  bool HandshakeDone() const { return handshake_done_; }

  // The longest name the vocabulary knows: a longer name is unknown
  // whatever its bytes, so only this many are kept.
  static constexpr size_t kLongestName = command::kLongestName;

 private:
  enum class State : uint8_t { kNameLength, kName, kParamLength, kParam, kStopped };

  Event nameDone();

  Limits limits_;
  State state_ = State::kNameLength;
  bool handshake_done_ = false;
  // Whether the parameter being read is the handshake's.
  bool in_handshake_ = false;
  uint8_t name_length_ = 0;
  uint8_t name_got_ = 0;
  char name_[kLongestName] = {};
  uint8_t length_got_ = 0;
  uint8_t length_bytes_[4] = {};
  uint32_t remaining_ = 0;
  Event stopped_;
};

}  // namespace halvoren::agent
