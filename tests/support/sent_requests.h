// The requests a data server played by a test received, taken apart: the
// category, the method and the value after the 12-byte envelope header.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/frame.h"
#include "support/loopback.h"

namespace halvoren::testing {

struct SentRequest {
  uint16_t category = 0;
  uint8_t method = 0;
  std::vector<uint8_t> value;
};

// The request frames among `received` (responses and keep-alives skipped).
inline std::vector<SentRequest> ParseRequests(const std::vector<uint8_t>& received) {
  std::vector<SentRequest> out;
  for (const PeerFrame& f : ParseFrames(received)) {
    if (f.payload.size() < ::halvoren::protocol::kRequestEnvelopeHeaderSize || f.payload[0] != 0)
      continue;
    SentRequest r;
    r.category = static_cast<uint16_t>((f.payload[9] << 8) | f.payload[10]);
    r.method = f.payload[11];
    r.value.assign(f.payload.begin() + ::halvoren::protocol::kRequestEnvelopeHeaderSize,
                   f.payload.end());
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace halvoren::testing
