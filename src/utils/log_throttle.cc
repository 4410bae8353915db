// LogThrottle: see log_throttle.h.
#include "utils/log_throttle.h"

#include <fmt/format.h>

#include <utility>

#include "utils/logger.h"

namespace halvoren::utils {

namespace {

// "10 s", or "250 ms" for a period of no whole seconds.
std::string PeriodText(std::chrono::steady_clock::duration period) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(period).count();
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

// `text` with the count of its repeats left out, before a line break that
// ends it.
std::string WithRepeats(std::string_view text, uint64_t left_out) {
  const bool broken = !text.empty() && text.back() == '\n';
  if (broken) text.remove_suffix(1);
  std::string line = fmt::format("{} [{} similar lines suppressed]", text, left_out);
  if (broken) line.push_back('\n');
  return line;
}

}  // namespace

LogThrottle::LogThrottle(std::string kind, Limits limits, Clock clock)
    : kind_(std::move(kind)), limits_(limits), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void LogThrottle::Due(TimePoint at) {
  if (!next_due_ || at < *next_due_) next_due_ = at;
}

void LogThrottle::Flush() { FlushAt(clock_()); }

void LogThrottle::FlushAt(TimePoint now) {
  if (!next_due_ || now < *next_due_) return;
  next_due_.reset();
  for (auto it = texts_.begin(); it != texts_.end();) {
    Text& text = it->second;
    if (now < text.until) {
      Due(text.until);
      ++it;
    } else if (text.left_out == 0) {
      it = texts_.erase(it);  // quiet for a whole period: forgotten
    } else {
      // Still repeating: its count, and it holds back its repeats for
      // another period from the end of the last (forgotten at once when
      // that one is over too: the summary came late).
      utils::Log(WithRepeats(it->first, text.left_out));
      suppressed_ -= text.left_out;
      text = Text{.until = text.until + limits_.period, .left_out = 0};
      if (now < text.until) {
        Due(text.until);
        ++it;
      } else {
        it = texts_.erase(it);
      }
    }
  }
  if (window_end_ && now >= *window_end_) {
    if (window_left_out_ > 0) {
      utils::Logf("{}: {} more lines suppressed (at most {} different lines are logged per {})",
                  kind_, window_left_out_, limits_.max_lines, PeriodText(limits_.period));
      suppressed_ -= window_left_out_;
    }
    window_end_.reset();
    window_lines_ = 0;
    window_left_out_ = 0;
  }
  if (window_end_) Due(*window_end_);
}

void LogThrottle::Log(std::string_view message) {
  const TimePoint now = clock_();
  FlushAt(now);
  if (auto it = texts_.find(message); it != texts_.end()) {
    // Written (or summed up) within the period: a repeat.
    ++it->second.left_out;
    ++suppressed_;
    return;
  }
  if (!window_end_) {
    window_end_ = now + limits_.period;
    Due(*window_end_);
  }
  if (window_lines_ >= limits_.max_lines || texts_.size() >= limits_.max_texts) {
    ++window_left_out_;
    ++suppressed_;
    return;
  }
  ++window_lines_;
  texts_.emplace(message, Text{.until = now + limits_.period, .left_out = 0});
  Due(now + limits_.period);
  utils::Log(message);
}

}  // namespace halvoren::utils
