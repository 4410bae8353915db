/*
 * Derives keep-alive and unacknowledged-data limits from one timeout, then sets them on a socket
 * one after another. The first failure ends the loop, so options set before it stay in force.
 */
#include "protocol/dead_peer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace halvoren::protocol {

DeadPeerOptions DeadPeerOptionsFor(std::chrono::milliseconds timeout) {
  const auto seconds = [](std::chrono::milliseconds ms) {
    return static_cast<int>(std::max<int64_t>(1, ms.count() / 1000));
  };
  DeadPeerOptions out;
  // A timeout of 30000 ms gives 10 s idle and 5 s between probes: 10 + 4 * 5 = 30 s.
  out.idle_s = seconds(timeout / 3);
  out.interval_s = seconds(timeout / 6);
  out.probes = 4;
  // Zero would select the system default, hence at least 1; the upper bound is the largest int.
  out.user_timeout_ms = static_cast<unsigned>(std::clamp<int64_t>(timeout.count(), 1, 0x7fffffff));
  return out;
}

std::error_code ApplyDeadPeerOptions(int fd, std::chrono::milliseconds timeout) {
  const DeadPeerOptions o = DeadPeerOptionsFor(timeout);
  const int on = 1;
  const struct {
    int level;
    int name;
    const void* value;
  } options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, &on},
      {IPPROTO_TCP, TCP_KEEPIDLE, &o.idle_s},
      {IPPROTO_TCP, TCP_KEEPINTVL, &o.interval_s},
      {IPPROTO_TCP, TCP_KEEPCNT, &o.probes},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, &o.user_timeout_ms},
  };
  for (const auto& option : options) {
    if (::setsockopt(fd, option.level, option.name, option.value, sizeof(int)) != 0) {
      return {errno, std::generic_category()};
    }
  }
  return {};
}

}  // namespace halvoren::protocol
