/*
 * Encodes and incrementally decodes the messages of a slave's connection: a length byte, the name,
 * a four-byte big-endian length, then the parameter. The decoder keeps its place between calls, so
 * input may be split anywhere, and each call to Next gives at most one event. The first message
 * has to be the handshake; later ones are commands. An empty name, a wrong first name or a
 * parameter over its limit stops the decoder for good.
 */
#include "agent/slave_link.h"

#include <algorithm>

#include "utils/coding.h"

namespace halvoren::agent {

// The name's length goes into one byte, so a name has 1 to 255 bytes; zero would decode as
// kEmptyName. For example, "ab" with "xyz" takes 1 + 2 + 4 + 3 = 10 bytes.
void AppendSlaveMessage(std::string& out, std::string_view name, std::string_view param) {
  out.reserve(out.size() + 1 + name.size() + 4 + param.size());
  out.push_back(static_cast<char>(name.size()));
  out.append(name);
  uint8_t length[4];
  utils::EncodeBig32(length, static_cast<uint32_t>(param.size()));
  out.append(reinterpret_cast<const char*>(length), sizeof length);
  out.append(param);
}

std::string EncodeSlaveMessage(std::string_view name, std::string_view param) {
  std::string out;
  AppendSlaveMessage(out, name, param);
  return out;
}

// `used` is how much of `input` this call consumed; the caller passes the rest again. An event
// without a kind set means the input ran out.
SlaveLinkDecoder::Event SlaveLinkDecoder::Next(std::span<const uint8_t> input, size_t& used) {
  used = 0;
  for (;;) {
    switch (state_) {
      case State::kStopped:
        return stopped_;
      case State::kNameLength:
        if (used == input.size()) return {};
        name_length_ = input[used++];
        name_got_ = 0;
        if (name_length_ == 0) {
          stopped_ = {.kind = EventKind::kEmptyName};
          state_ = State::kStopped;
          return stopped_;
        }
        state_ = State::kName;
        break;
      case State::kName: {
        const size_t take = std::min<size_t>(name_length_ - name_got_, input.size() - used);
        // Only the bytes a known name can have are kept: a longer name is
        // unknown whatever it holds.
        for (size_t i = 0; i < take; ++i) {
          const size_t at = size_t{name_got_} + i;
          if (at < kLongestName) name_[at] = static_cast<char>(input[used + i]);
        }
        used += take;
        name_got_ = static_cast<uint8_t>(name_got_ + take);
        if (name_got_ < name_length_) return {};
        return nameDone();
      }
      case State::kParamLength: {
        while (length_got_ < 4 && used < input.size()) length_bytes_[length_got_++] = input[used++];
        if (length_got_ < 4) return {};
        const uint32_t length = utils::DecodeBig32(length_bytes_);
        const uint32_t limit = in_handshake_ ? limits_.handshake_param : limits_.command_param;
        if (length > limit) {
          stopped_ = {.kind = EventKind::kParamTooLong, .length = length, .limit = limit};
          state_ = State::kStopped;
          return stopped_;
        }
        // A zero length still gives kParamLength here and kParamEnd on the next call, which needs
        // no input.
        remaining_ = length;
        state_ = State::kParam;
        return {.kind = EventKind::kParamLength, .length = length};
      }
      case State::kParam: {
        if (remaining_ == 0) {
          state_ = State::kNameLength;
          if (in_handshake_) {
            in_handshake_ = false;
            handshake_done_ = true;
          }
          return {.kind = EventKind::kParamEnd};
        }
        const size_t take = std::min<size_t>(remaining_, input.size() - used);
        if (take == 0) return {};
        const std::span<const uint8_t> bytes = input.subspan(used, take);
        used += take;
        remaining_ -= static_cast<uint32_t>(take);
        // The bytes are a view into `input`, not a copy. With 10 remaining and 4 at hand, this
        // gives 4 and leaves 6.
        return {.kind = EventKind::kParamBytes, .bytes = bytes};
      }
    }
  }
}

// Bytes missing to complete the current part, not the whole message; 0 once stopped or when only
// kParamEnd is due.
size_t SlaveLinkDecoder::Wanted() const {
  switch (state_) {
    case State::kNameLength:
      return 1;
    case State::kName:
      return size_t{name_length_} - name_got_;
    case State::kParamLength:
      return size_t{4} - length_got_;
    case State::kParam:
      return remaining_;
    case State::kStopped:
      break;
  }
  return 0;
}

SlaveLinkDecoder::Event SlaveLinkDecoder::nameDone() {
  // Clamped because name_ holds no more than kLongestName bytes; known_length keeps a longer name
  // from matching by its prefix.
  const std::string_view name(name_, std::min<size_t>(name_length_, kLongestName));
  const bool known_length = name_length_ <= kLongestName;
  length_got_ = 0;
  state_ = State::kParamLength;
  if (!handshake_done_) {
    if (!known_length || name != kHandshakeName) {
      stopped_ = {.kind = EventKind::kNotHandshake};
      state_ = State::kStopped;
      return stopped_;
    }
    in_handshake_ = true;
    return {.kind = EventKind::kHandshake};
  }
  return {.kind = EventKind::kCommand,
          .command = known_length ? command::CommandOf(name) : command::kUnknownCommand};
}

}  // namespace halvoren::agent
