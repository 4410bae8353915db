// Mapping of the "SPOOL" INI section; see spool_config.h.
#include "agent/spool/spool_config.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>

#include "agent/spool/spool_dir.h"

namespace halvoren::agent {
namespace {

// Reads `key` as a count of bytes, at least `least`; an absent or empty key
// keeps `out`.
std::optional<std::string> MapBytes(const utils::IniDocument& document, std::string_view key,
                                    uint64_t least, uint64_t& out) {
  const std::string text = document.Get(kSpoolSection, key).value_or("");
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) {
    return fmt::format("key \"{}\" in [{}]: value \"{}\" is not a number of bytes", key,
                       kSpoolSection, text);
  }
  if (value < least) {
    return fmt::format("key \"{}\" in [{}]: value \"{}\" is less than {}", key, kSpoolSection, text,
                       least);
  }
  out = value;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> MapSpool(const utils::IniDocument& document, SpoolSettings& out) {
  out = SpoolSettings{};
  const std::string enabled_text = document.Get(kSpoolSection, "enabled").value_or("");
  const std::optional<bool> enabled = utils::ParseIniSwitch(enabled_text);
  if (!enabled) {
    return fmt::format("key \"enabled\" in [{}]: value \"{}\" is not true or false", kSpoolSection,
                       enabled_text);
  }
  if (!*enabled) return std::nullopt;
  out.enabled = true;
  // One record larger than memory must still fit once.
  if (auto error = MapBytes(document, "memory_bytes", 1, out.memory_bytes)) return error;
  if (auto error = MapBytes(document, "disk_bytes", 1, out.disk_bytes)) return error;
  if (auto error = MapBytes(document, "min_free_bytes", 0, out.min_free_bytes)) return error;
  out.dir = document.Get(kSpoolSection, "dir").value_or("");
  if (!out.dir.empty()) {
    std::string error;
    const int fd = OpenSpoolDir(out.dir, error);
    if (fd < 0) return fmt::format("key \"dir\" in [{}]: {}", kSpoolSection, error);
    ::close(fd);
  }
  return std::nullopt;
}

}  // namespace halvoren::agent
