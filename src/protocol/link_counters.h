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
  // Write system calls that sent bytes to the data server: with frames
  // gathered into few writes this stays far below frames_sent.
  uint64_t link_writes = 0;
  uint64_t frames_dropped = 0;  // the data server stalled and the queue was full
  uint64_t bytes_dropped = 0;
  uint64_t transactions_dropped = 0;  // transactions inside the frames dropped above
  // Transactions whose frames were written whole to a socket.
  uint64_t transactions_sent = 0;
  // Frames lost with a connection: queued or being written when the
  // connection was given up, or met by a failed write.
  uint64_t frames_abandoned = 0;
  uint64_t bytes_abandoned = 0;
  uint64_t transactions_abandoned = 0;
  // Frames (and their bytes and transactions) that a connection given up
  // had queued and never handed to the kernel, sent on the next confirmed
  // session instead of being abandoned. Counted when handed to it; from
  // there they are sent, dropped or abandoned like any other frame, so a
  // frame carried twice is counted here twice.
  uint64_t frames_carried = 0;
  uint64_t bytes_carried = 0;
  uint64_t transactions_carried = 0;
  // Bytes the kernel still held unsent in a connection's send buffer when it
  // was closed (SIOCOUTQ): written as far as the gateway knows, perhaps never
  // received.
  uint64_t bytes_unsent_at_close = 0;
  // Connection attempts that did not connect or get the preface in time.
  uint64_t connect_timeouts = 0;
  // Connections given up because nothing drained for the stall deadline.
  uint64_t links_stalled = 0;
  // The data server's requests received, by (category, method).
  std::map<std::pair<uint16_t, uint8_t>, uint64_t> server_requests;
};

}  // namespace halvoren::protocol
