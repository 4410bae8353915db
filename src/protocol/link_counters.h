// LinkCounters: frames and bytes that the data server connections wrote and
// dropped, and the requests they received. One set lives in the gateway's counters; every
// connection adds to it, so the figures cover reconnections.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "protocol/layer.h"

namespace halvoren::protocol {

struct LinkCounters {
  uint64_t frames_sent = 0;
  uint64_t bytes_sent = 0;
  uint64_t frames_dropped = 0;  // the data server stalled and the queue was full
  uint64_t bytes_dropped = 0;
  // The data server's requests received, by (category, method).
  std::map<std::pair<uint16_t, uint8_t>, uint64_t> server_requests;
};

}  // namespace halvoren::protocol
