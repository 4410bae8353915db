// Mapping of the "SPOOL" INI section; see spool_config.h.
#include "agent/spool/spool_config.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <optional>

#include "agent/spool/spool_dir.h"

namespace halvoren::agent {
namespace {

// Reads `key` as a count of bytes, at least `least`; an absent or empty key
// keeps `out`.
utils::Status MapBytes(const utils::IniDocument& document, std::string_view key, uint64_t least,
                       uint64_t& out) {
  // An absent key and an empty one both become empty text here, so either keeps the default
  // already in `out`.
  const std::string text = document.Get(kSpoolSection, key).value_or("");
  if (text.empty()) return utils::Ok;
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  // For an unsigned target from_chars takes digits only, with no sign and no leading space, and
  // stops at the first other character. "64M" parses as 64 with `ptr` left on the M, so the
  // comparison with `end` rejects it; a number too large for 64 bits is reported through `ec`.
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) {
    return utils::Fail(fmt::format("key \"{}\" in [{}]: value \"{}\" is not a number of bytes", key,
                                   kSpoolSection, text));
  }
  if (value < least) {
    return utils::Fail(fmt::format("key \"{}\" in [{}]: value \"{}\" is less than {}", key,
                                   kSpoolSection, text, least));
  }
  // Written only after both checks, so a failed call leaves the caller's value as it was.
  out = value;
  return utils::Ok;
}

}  // namespace

utils::Result<SpoolSettings> MapSpool(const utils::IniDocument& document) {
  SpoolSettings out;
  const std::string enabled_text = document.Get(kSpoolSection, "enabled").value_or("");
  const std::optional<bool> enabled = utils::ParseIniSwitch(enabled_text);
  if (!enabled) {
    return utils::Fail(fmt::format("key \"enabled\" in [{}]: value \"{}\" is not true or false",
                                   kSpoolSection, enabled_text));
  }
  if (!*enabled) return out;
  out.enabled = true;
  // One record larger than memory must still fit once.
  utils::Status mapped = MapBytes(document, "memory_bytes", 1, out.memory_bytes);
  // Each further key is read only while the earlier ones succeeded, so `mapped` ends up holding
  // the first failure.
  if (mapped) mapped = MapBytes(document, "disk_bytes", 1, out.disk_bytes);
  if (mapped) mapped = MapBytes(document, "min_free_bytes", 0, out.min_free_bytes);
  if (!mapped) return utils::Fail(std::move(mapped.error()));
  out.dir = document.Get(kSpoolSection, "dir").value_or("");
  if (!out.dir.empty()) {
    // Opened only to run the checks: the settings carry the path, not the descriptor, which is
    // closed below.
    const utils::Result<int> fd = OpenSpoolDir(out.dir);
    if (!fd) return utils::Fail(fmt::format("key \"dir\" in [{}]: {}", kSpoolSection, fd.error()));
    ::close(*fd);
  }
  return out;
}

}  // namespace halvoren::agent
