// Timings: the periods that drive the gateway's timers, as plain data handed
// to the Master, so tests can run them in milliseconds while the binary uses
// the real values. The configuration may override them in an optional
// section "TIMINGS" (keys report_period_ms, keep_alive_period_ms,
// retry_delay_ms, watchdog_grace_ms, param_body_timeout_ms, param_rate_grace_ms,
// connect_timeout_ms, stall_deadline_ms, dead_peer_timeout_ms, young_link_ms,
// young_backoff_ms, refused_retry_max_ms; refused_retry_ms and
// retry_jitter_percent may also be 0; param_min_rate_bytes_per_s, a rate);
// production configurations leave it out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "agent/layer.h"
#include "agent/retry_schedule.h"
#include "utils/ini_document.h"
#include "utils/result.h"

namespace halvoren::agent {

struct Timings {
  // Period of the two reporting loops.
  std::chrono::milliseconds report_period{1000};
  // Period of the keep-alive frames on a data server connection.
  std::chrono::milliseconds keep_alive_period{4000};
  // Wait before another attempt to connect the data server.
  std::chrono::milliseconds retry_delay{10000};
  // How long the gateway may run without any slave before the watchdog trips.
  std::chrono::milliseconds watchdog_grace{10000};
  // How long a slave may take to send a parameter's body once its length has
  // come; a slave that takes longer loses its connection.
  std::chrono::milliseconds param_body_timeout{30000};
  // A body that has to be waited for must arrive, once this long has passed
  // since the first wait for it, at an average of at least
  // param_min_rate bytes a second (counted from that first wait); a slower
  // one loses its connection. A worker writes a parameter at memory speed;
  // a body that trickles only holds memory.
  std::chrono::milliseconds param_rate_grace{1000};
  uint32_t param_min_rate = 4096;
  // How long a connection attempt may take to connect and get the preface.
  std::chrono::milliseconds connect_timeout{10000};
  // A link whose queued bytes drained nothing for this long is replaced.
  std::chrono::milliseconds stall_deadline{30000};
  // A vanished data server is noticed within about this long (TCP keep-alive
  // and TCP_USER_TIMEOUT), even with nothing to send.
  std::chrono::milliseconds dead_peer_timeout{30000};
  // Waits between attempts are drawn within +-this share of their value
  // (0: exact).
  int retry_jitter_percent = 20;
  // A confirmed link that breaks sooner than young_link after its session was
  // confirmed is followed by a wait of young_backoff, doubled for each such
  // link in a row, at most retry_delay.
  std::chrono::milliseconds young_link{10000};
  std::chrono::milliseconds young_backoff{1000};
  // After a refused session the next attempt comes refused_retry later,
  // doubled for each refusal in a row, at most refused_retry_max; 0: a
  // refused session is never tried again.
  std::chrono::milliseconds refused_retry{300000};
  std::chrono::milliseconds refused_retry_max{3600000};

  // The retry rules among these periods, as the link's schedule takes them.
  RetryTimings Retry() const {
    return {.retry_delay = retry_delay,
            .jitter_percent = retry_jitter_percent,
            .young_link = young_link,
            .young_backoff = young_backoff,
            .refused_retry = refused_retry,
            .refused_retry_max = refused_retry_max};
  }
};

inline constexpr const char* kTimingsSection = "TIMINGS";

// The real periods with the overrides of section TIMINGS. Fails, naming the
// key, for a value that is not a positive whole number of milliseconds (or
// 0..100 for retry_jitter_percent, 0 or more for refused_retry_ms).
utils::Result<Timings> MapTimings(const utils::IniDocument& doc);

}  // namespace halvoren::agent
