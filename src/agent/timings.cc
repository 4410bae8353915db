/*
 * Maps the timings section onto a set of defaults, overriding only the keys that are present. The
 * millisecond periods share one table-driven loop, while the jitter percentage and the byte rate
 * have their own types and ranges and are handled after it. The first bad value ends the mapping
 * with an error, so no partly overridden set is returned.
 */
#include "agent/timings.h"

#include <fmt/format.h>

#include <charconv>

namespace halvoren::agent {

utils::Result<Timings> MapTimings(const utils::IniDocument& doc) {
  Timings out;
  const struct {
    const char* key = nullptr;
    std::chrono::milliseconds Timings::*field = nullptr;
    // The lowest value accepted; a row that gives no third item gets 1. Only refused_retry_ms sets
    // 0, because there zero has a meaning of its own: never try again.
    int64_t least = 1;
  } keys[] = {
      {"report_period_ms", &Timings::report_period},
      {"keep_alive_period_ms", &Timings::keep_alive_period},
      {"retry_delay_ms", &Timings::retry_delay},
      {"watchdog_grace_ms", &Timings::watchdog_grace},
      {"param_body_timeout_ms", &Timings::param_body_timeout},
      {"param_rate_grace_ms", &Timings::param_rate_grace},
      {"connect_timeout_ms", &Timings::connect_timeout},
      {"stall_deadline_ms", &Timings::stall_deadline},
      {"dead_peer_timeout_ms", &Timings::dead_peer_timeout},
      {"young_link_ms", &Timings::young_link},
      {"young_backoff_ms", &Timings::young_backoff},
      {"refused_retry_ms", &Timings::refused_retry, 0},
      {"refused_retry_max_ms", &Timings::refused_retry_max},
  };
  for (const auto& k : keys) {
    std::optional<std::string> text = doc.Get(kTimingsSection, k.key);
    if (!text) continue;
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    // The whole text must be a number: "1.5" parses as 1 and stops at the dot, so it fails, as
    // does empty text. A 0 passes for refused_retry_ms but not for report_period_ms.
    if (ec != std::errc{} || end != text->data() + text->size() || ms < k.least) {
      return utils::Fail(
          fmt::format("key \"{}\" in [{}]: value \"{}\" is not a {} number of "
                      "milliseconds",
                      k.key, kTimingsSection, *text, k.least == 0 ? "whole" : "positive"));
    }
    // `field` is a pointer to member, so this assigns whichever period the table row names.
    out.*k.field = std::chrono::milliseconds(ms);
  }
  if (std::optional<std::string> text = doc.Get(kTimingsSection, "retry_jitter_percent")) {
    int percent = -1;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), percent);
    if (ec != std::errc{} || end != text->data() + text->size() || percent < 0 || percent > 100) {
      return utils::Fail(fmt::format(
          "key \"retry_jitter_percent\" in [{}]: value \"{}\" is not a whole number from 0 to "
          "100",
          kTimingsSection, *text));
    }
    out.retry_jitter_percent = percent;
  }
  const char* rate_key = "param_min_rate_bytes_per_s";
  if (std::optional<std::string> text = doc.Get(kTimingsSection, rate_key)) {
    uint32_t rate = 0;
    // The 32-bit target bounds the rate: 5000000000 does not fit and is reported through `ec`, not
    // wrapped.
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), rate);
    if (ec != std::errc{} || end != text->data() + text->size() || rate < 1) {
      return utils::Fail(
          fmt::format("key \"{}\" in [{}]: value \"{}\" is not a positive number of bytes a second",
                      rate_key, kTimingsSection, *text));
    }
    out.param_min_rate = rate;
  }
  return out;
}

}  // namespace halvoren::agent
