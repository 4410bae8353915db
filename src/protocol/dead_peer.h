// Socket options that let the kernel notice a data server that vanished (a
// host gone from the network, an address failed over elsewhere) even while
// nothing is sent: TCP keep-alive probes and TCP_USER_TIMEOUT for unacknowledged
// data, both sized from one timeout.
#pragma once

#include <chrono>
#include <system_error>

#include "protocol/layer.h"

namespace halvoren::protocol {

// The keep-alive figures derived from a dead-peer timeout: the first probe
// after a third of it, then four probes a sixth of it apart (whole seconds,
// at least 1), and TCP_USER_TIMEOUT equal to it.
struct DeadPeerOptions {
  int idle_s = 0;
  int interval_s = 0;
  int probes = 0;
  unsigned user_timeout_ms = 0;
};
DeadPeerOptions DeadPeerOptionsFor(std::chrono::milliseconds timeout);

// Sets the options on the TCP socket `fd`; the first error, if any.
std::error_code ApplyDeadPeerOptions(int fd, std::chrono::milliseconds timeout);

}  // namespace halvoren::protocol
