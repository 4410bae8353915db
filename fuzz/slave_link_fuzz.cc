// Fuzz target: the slave link decoder, without a socket. The input is what a
// slave sends; it is decoded whole and again cut into pieces (the first
// input byte seeds where), and both decodings must report the same events.
// Each event is checked against the bytes: the decoder never takes more than
// it is given, a parameter's bytes add up to its announced length, and
// nothing is taken after an event that ends the link.
//
// The second input byte picks the limits: the gateway's own, or small ones
// that over-long parameters reach.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "agent/slave_limits.h"
#include "agent/slave_link.h"

namespace {

using halvoren::agent::SlaveLinkDecoder;
using Kind = SlaveLinkDecoder::EventKind;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Decodes `bytes` fed in pieces of at most `piece` bytes (0: whole) and
// returns the events as text.
std::string Decode(std::span<const uint8_t> bytes, SlaveLinkDecoder::Limits limits, size_t piece) {
  SlaveLinkDecoder decoder(limits);
  std::string out;
  uint64_t announced = 0;
  uint64_t got = 0;
  bool in_param = false;
  size_t at = 0;
  while (at <= bytes.size()) {
    const size_t n = piece == 0 ? bytes.size() - at : std::min(piece, bytes.size() - at);
    std::span<const uint8_t> input = bytes.subspan(at, n);
    at += n;
    for (;;) {
      size_t used = 0;
      const SlaveLinkDecoder::Event e = decoder.Next(input, used);
      Check(used <= input.size());
      if (e.kind == Kind::kParamBytes) {
        Check(in_param && !e.bytes.empty() && e.bytes.size() == used &&
              e.bytes.data() == input.data());
        got += e.bytes.size();
        Check(got <= announced);
        out.append(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size());
      }
      input = input.subspan(used);
      // Bytes are compared, not how they were cut.
      if (e.kind == Kind::kParamBytes) continue;
      if (e.kind == Kind::kNeedMore) {
        Check(input.empty());
        break;
      }
      if (e.kind == Kind::kEmptyName || e.kind == Kind::kNotHandshake ||
          e.kind == Kind::kParamTooLong) {
        Check(e.kind != Kind::kParamTooLong || e.length > e.limit);
        // Stopped: nothing more is taken.
        Check(decoder.Next(input, used).kind == e.kind && used == 0);
        out += "|stop" + std::to_string(static_cast<int>(e.kind));
        return out;
      }
      if (e.kind == Kind::kParamLength) {
        Check(!in_param);
        in_param = true;
        announced = e.length;
        got = 0;
        Check(e.length <=
              (decoder.HandshakeDone() ? limits.command_param : limits.handshake_param));
      }
      if (e.kind == Kind::kParamEnd) {
        Check(in_param && got == announced);
        in_param = false;
      }
      out += "|" + std::to_string(static_cast<int>(e.kind)) + ":" +
             std::to_string(static_cast<int>(e.command)) + ":" + std::to_string(e.length);
    }
    if (n == 0) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = data[0] % 17;
  const SlaveLinkDecoder::Limits limits =
      (data[1] & 1) != 0
          ? SlaveLinkDecoder::Limits{.handshake_param = 32, .command_param = 64}
          : SlaveLinkDecoder::Limits{.handshake_param = halvoren::agent::kMaxHandshakeParamLength,
                                     .command_param = halvoren::agent::kMaxParamLength};
  const std::span<const uint8_t> bytes(data + 2, size - 2);
  const std::string whole = Decode(bytes, limits, 0);
  Check(Decode(bytes, limits, piece) == whole);
  Check(Decode(bytes, limits, 1) == whole);
  return 0;
}
