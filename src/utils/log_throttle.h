// LogThrottle: keeps a log line that a peer can make the gateway repeat at
// will (one per frame, one per command) from flooding the log and holding
// the one thread in writes to standard error. The first line is logged; the
// ones that follow within the period are counted and left out; the first one
// after the period is logged again with the count of those left out.
//
//   static utils::LogThrottle unsupported_requests;
//   unsupported_requests.Log(fmt::format("... method({}-{})", category, method));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren::utils {

class LogThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // At most one line per period after the first.
  static constexpr std::chrono::seconds kPeriod{10};

  // `clock` defaults to std::chrono::steady_clock::now.
  explicit LogThrottle(std::chrono::steady_clock::duration period = kPeriod, Clock clock = {});

  // The line to write for `message` now, or nullopt when it is left out. A
  // line written after some were left out ends in " [N similar lines
  // suppressed]".
  std::optional<std::string> Admit(std::string_view message);

  // Writes what Admit returns, if anything.
  void Log(std::string_view message);

  // Lines left out since the last one written.
  uint64_t suppressed() const { return suppressed_; }

 private:
  std::chrono::steady_clock::duration period_;
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> last_written_;
  uint64_t suppressed_ = 0;
};

}  // namespace halvoren::utils
