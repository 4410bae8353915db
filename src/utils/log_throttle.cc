// LogThrottle: see log_throttle.h.
#include "utils/log_throttle.h"

#include <fmt/format.h>

#include <utility>

#include "utils/logger.h"

namespace halvoren::utils {

LogThrottle::LogThrottle(std::chrono::steady_clock::duration period, Clock clock)
    : period_(period), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::optional<std::string> LogThrottle::Admit(std::string_view message) {
  const std::chrono::steady_clock::time_point now = clock_();
  if (last_written_ && now - *last_written_ < period_) {
    ++suppressed_;
    return std::nullopt;
  }
  last_written_ = now;
  if (suppressed_ == 0) return std::string(message);
  // The count goes on the line itself, before a line break that ends it.
  const bool broken = !message.empty() && message.back() == '\n';
  if (broken) message.remove_suffix(1);
  std::string line = fmt::format("{} [{} similar lines suppressed]", message, suppressed_);
  if (broken) line.push_back('\n');
  suppressed_ = 0;
  return line;
}

void LogThrottle::Log(std::string_view message) {
  if (std::optional<std::string> line = Admit(message)) utils::Log(*line);
}

}  // namespace halvoren::utils
