// LogThrottle: keeps the log lines of one kind that a peer can make the
// gateway write at will (one per frame, one per command) from flooding the
// log and holding the one thread in writes to standard error, without hiding
// a different fault behind the first one.
//
// Repeats are throttled, not kinds. A text is written the first time. The
// same text again within the period that starts there is counted and left
// out; when that period is over and some were left out, one line "TEXT [N
// similar lines suppressed]" is written and a new period starts for the text,
// so a text that goes on repeating is written once per period with its count.
// Different texts are all written, up to max_lines new texts per period for
// the whole kind; beyond that they are counted and left out, and when that
// period is over one line "KIND: N more lines suppressed (at most 100
// different lines are logged per 10 s)" is written. At most max_texts texts
// are remembered; a new text that finds them all taken is counted with the
// lines over the cap.
//
// Summaries are written when due by Flush, which the owner calls now and
// then (once a second), or else by the next Log.
//
//   utils::LogThrottle unsupported("data server request unsupport method");
//   unsupported.Log(fmt::format("... method({}-{})", category, method));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren::utils {

struct LogThrottleLimits {
  // How long a written text holds back its repeats, and the span over which
  // max_lines different texts may be written.
  std::chrono::steady_clock::duration period = std::chrono::seconds(10);
  // Different texts written per period.
  size_t max_lines = 100;
  // Texts remembered at once (each for at least one period).
  size_t max_texts = 256;
};

class LogThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Limits = LogThrottleLimits;

  static constexpr std::chrono::seconds kPeriod{10};

  // `kind` names the lines in their summary. `clock` defaults to
  // std::chrono::steady_clock::now.
  explicit LogThrottle(std::string kind, Limits limits = {}, Clock clock = {});
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  // Writes the summaries that are due, then `message` unless it is left out
  // (see above). A count goes before a line break that ends the message.
  void Log(std::string_view message);

  // Writes the summaries that are due now.
  void Flush();

  // Lines left out and not yet counted in a summary line.
  uint64_t suppressed() const { return suppressed_; }
  // Texts remembered now.
  size_t texts() const { return texts_.size(); }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Text {
    TimePoint until;  // repeats before this are left out
    uint64_t left_out = 0;
  };

  void FlushAt(TimePoint now);
  void Due(TimePoint at);

  std::string kind_;
  Limits limits_;
  Clock clock_;
  std::map<std::string, Text, std::less<>> texts_;
  // The kind's period: when it ends, the different texts written in it and
  // the lines left out because of the cap.
  std::optional<TimePoint> window_end_;
  size_t window_lines_ = 0;
  uint64_t window_left_out_ = 0;
  // Nothing is due before this.
  std::optional<TimePoint> next_due_;
  uint64_t suppressed_ = 0;
};

}  // namespace halvoren::utils
