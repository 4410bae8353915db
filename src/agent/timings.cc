#include "agent/timings.h"

#include <fmt/format.h>

#include <charconv>

namespace halvoren::agent {

std::optional<std::string> MapTimings(const utils::IniDocument& doc, Timings& out) {
  const struct {
    const char* key;
    std::chrono::milliseconds Timings::*field;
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
  };
  for (const auto& k : keys) {
    std::optional<std::string> text = doc.Get(kTimingsSection, k.key);
    if (!text) continue;
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (ec != std::errc{} || end != text->data() + text->size() || ms < 1) {
      return fmt::format(
          "key \"{}\" in [{}]: value \"{}\" is not a positive number of "
          "milliseconds",
          k.key, kTimingsSection, *text);
    }
    out.*k.field = std::chrono::milliseconds(ms);
  }
  const char* rate_key = "param_min_rate_bytes_per_s";
  if (std::optional<std::string> text = doc.Get(kTimingsSection, rate_key)) {
    uint32_t rate = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), rate);
    if (ec != std::errc{} || end != text->data() + text->size() || rate < 1) {
      return fmt::format(
          "key \"{}\" in [{}]: value \"{}\" is not a positive number of bytes a second", rate_key,
          kTimingsSection, *text);
    }
    out.param_min_rate = rate;
  }
  return std::nullopt;
}

}  // namespace halvoren::agent
