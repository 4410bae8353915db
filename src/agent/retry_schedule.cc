/*
 * Computes the wait before the next connection attempt from how the last one ended; sleeping is
 * left to the caller. Young breaks and refusals keep separate streaks that lengthen their waits,
 * and each streak has its own reset.
 */
#include "agent/retry_schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

namespace halvoren::agent {

namespace {
RetrySchedule::Random SystemRandom() {
  // Shared, so copies of the closure continue one sequence instead of repeating the same draws.
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}
}  // namespace

RetrySchedule::RetrySchedule(RetryTimings timings, Random random)
    : timings_(timings), random_(random ? std::move(random) : SystemRandom()) {
  // Keeps the jitter factor between 0 and 2, so a wait cannot turn negative.
  timings_.jitter_percent = std::clamp(timings_.jitter_percent, 0, 100);
}

std::chrono::milliseconds RetrySchedule::AttemptFailed() { return Jittered(timings_.retry_delay); }

std::chrono::milliseconds RetrySchedule::ConfirmedLinkBroke(std::chrono::milliseconds lived) {
  if (lived >= timings_.young_link) {
    young_streak_ = 0;
    return std::chrono::milliseconds{0};
  }
  ++young_streak_;
  return Jittered(Doubled(timings_.young_backoff, young_streak_, timings_.retry_delay));
}

std::optional<std::chrono::milliseconds> RetrySchedule::SessionRefused() {
  if (timings_.refused_retry.count() <= 0) return std::nullopt;
  ++refusal_streak_;
  // The cap is at least the base, so a smaller configured maximum cannot shorten the first wait.
  return Jittered(Doubled(timings_.refused_retry, refusal_streak_,
                          std::max(timings_.refused_retry_max, timings_.refused_retry)));
}

void RetrySchedule::SessionConfirmed() { refusal_streak_ = 0; }

std::chrono::milliseconds RetrySchedule::Doubled(std::chrono::milliseconds base, uint32_t n,
                                                 std::chrono::milliseconds cap) {
  std::chrono::milliseconds wait = std::min(base, cap);
  // Base 1 s and cap 5 s give 1, 2, 4, then 5 s; stopping at the cap keeps a long streak from
  // overflowing.
  for (uint32_t i = 1; i < n && wait < cap; ++i) wait = std::min(wait * 2, cap);
  return wait;
}

std::chrono::milliseconds RetrySchedule::Jittered(std::chrono::milliseconds wait) {
  if (timings_.jitter_percent == 0 || wait.count() <= 0) return wait;
  const double spread = timings_.jitter_percent / 100.0;
  const double draw = std::clamp(random_(), 0.0, 1.0);
  // At 20 percent, draws of 0, 0.5 and 1 turn 1000 ms into 800, 1000 and 1200, so jitter may
  // exceed the cap.
  const double factor = 1.0 + spread * (2.0 * draw - 1.0);
  const auto ms = static_cast<int64_t>(std::llround(static_cast<double>(wait.count()) * factor));
  return std::chrono::milliseconds{std::max<int64_t>(ms, 1)};
}

std::string RetryWaitText(std::chrono::milliseconds wait) {
  const int64_t ms = wait.count();
  if (ms % 1000 == 0) return fmt::format("{}", ms / 1000);
  // 1050 ms becomes "1.050", then "1.05"; a nonzero decimal is certain here, so trimming stops
  // before the point.
  std::string text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (text.back() == '0') text.pop_back();
  return text;
}

}  // namespace halvoren::agent
