// RetrySchedule: how long the link supervisor waits before its next
// connection attempt, decided from the link's events alone (no sockets, no
// timers), so that every rule is tested by feeding it events:
//
//   attempt failed (or the link broke before its session)  -> retry_delay
//   confirmed link broke after living >= young_link         -> at once
//   confirmed link broke younger than young_link (n-th time) -> young_backoff * 2^(n-1),
//                                                               at most retry_delay
//   session refused (n-th time in a row)                    -> refused_retry * 2^(n-1),
//                                                               at most refused_retry_max;
//                                                               never when refused_retry is 0
//
// Every wait but "at once" is drawn uniformly within +-jitter_percent of its
// value, so that gateways dropped together do not come back together. A
// link that lives long ends the young streak; a confirmed session ends the
// refusal streak.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/layer.h"

namespace halvoren::agent {

struct RetryTimings {
  std::chrono::milliseconds retry_delay{10000};
  // 0 gives the exact waits.
  int jitter_percent = 20;
  // A confirmed link that broke sooner than this after its confirmation is
  // young.
  std::chrono::milliseconds young_link{10000};
  // The first wait after a young link broke; doubles with each one after.
  std::chrono::milliseconds young_backoff{1000};
  // The first wait after a refused session (0: never try again); doubles
  // with each refusal in a row, up to refused_retry_max.
  std::chrono::milliseconds refused_retry{300000};
  std::chrono::milliseconds refused_retry_max{3600000};
};

class RetrySchedule {
 public:
  // Uniform in [0, 1); each call a new draw.
  using Random = std::function<double()>;

  // A null `random` draws from a generator seeded by the system.
  RetrySchedule(RetryTimings timings, Random random);

  // The attempt did not get a connection through to its session request, or
  // the link broke before its session was confirmed.
  std::chrono::milliseconds AttemptFailed();
  // A confirmed link broke after `lived` (since its confirmation). Zero:
  // the next attempt starts at once.
  std::chrono::milliseconds ConfirmedLinkBroke(std::chrono::milliseconds lived);
  // The data server refused the session; nullopt: no further attempt.
  std::optional<std::chrono::milliseconds> SessionRefused();
  // The data server accepted a session.
  void SessionConfirmed();

  // The number of young links in a row so far, and of refusals in a row.
  uint32_t young_streak() const { return young_streak_; }
  uint32_t refusal_streak() const { return refusal_streak_; }

 private:
  // `base` * 2^(n-1), at most `cap`.
  static std::chrono::milliseconds Doubled(std::chrono::milliseconds base, uint32_t n,
                                           std::chrono::milliseconds cap);
  // `wait` drawn within +-jitter_percent.
  std::chrono::milliseconds Jittered(std::chrono::milliseconds wait);

  RetryTimings timings_;
  Random random_;
  uint32_t young_streak_ = 0;
  uint32_t refusal_streak_ = 0;
};

// A wait in seconds as the retry line shows it: whole seconds as an integer
// ("10"), else up to three decimals without trailing zeros ("8.5", "0.125").
std::string RetryWaitText(std::chrono::milliseconds wait);

}  // namespace halvoren::agent
