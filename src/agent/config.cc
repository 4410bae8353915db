// Mapping of the "HALVOREN" INI section onto Config; see config.h.
#include "agent/config.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace halvoren::agent {
namespace {

// Parses `value` as a decimal integer of type T (an optional "+" or "-" then
// digits); the error names `key` and the value.
template <typename T>
utils::Result<T> ParseInteger(std::string_view key, const std::string& value) {
  std::string_view digits = value;
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  T parsed = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, parsed);
  std::string prefix = "key \"" + std::string(key) + "\": value \"" + value + "\" ";
  if (ec == std::errc::result_out_of_range && ptr == end) {
    return utils::Fail(prefix + "is out of range (" +
                       std::to_string(std::numeric_limits<T>::min()) + " to " +
                       std::to_string(std::numeric_limits<T>::max()) + ")");
  }
  if (ec != std::errc() || ptr != end) return utils::Fail(prefix + "is not an integer");
  return parsed;
}

// Sets `out` from `key` of `section` when the key has a value.
template <typename T>
utils::Status MapInteger(const utils::IniSection& section, std::string_view key, T& out) {
  const std::optional<std::string> value = section.Get(key);
  if (!value || value->empty()) return utils::Ok;
  utils::Result<T> parsed = ParseInteger<T>(key, *value);
  if (!parsed) return utils::Fail(std::move(parsed.error()));
  out = *parsed;
  return utils::Ok;
}

}  // namespace

utils::Result<Config> MapConfig(const utils::IniDocument& document) {
  Config out;
  const utils::IniSection* section = document.Section(kConfigSection);
  if (section == nullptr) return out;
  if (std::optional<std::string> address = section->Get(kServerAddressKey)) {
    out.ServerAddress = std::move(*address);
  }
  utils::Status mapped = MapInteger(*section, kServerPortKey, out.ServerPort);
  if (mapped) mapped = MapInteger(*section, kDomainIdKey, out.DomainId);
  if (mapped) mapped = MapInteger(*section, kInstanceIdKey, out.InstanceId);
  if (!mapped) return utils::Fail(std::move(mapped.error()));
  return out;
}

void SetInstanceId(utils::IniDocument& document, int16_t instance_id) {
  // A decimal number never needs quoting, so Set cannot refuse it.
  document.Set(kConfigSection, kInstanceIdKey, std::to_string(instance_id));
}

bool HoldsInstanceId(const utils::IniDocument& document, int16_t instance_id) {
  const std::optional<std::string> value = document.Get(kConfigSection, kInstanceIdKey);
  if (!value || value->empty()) return false;
  const utils::Result<int16_t> held = ParseInteger<int16_t>(kInstanceIdKey, *value);
  return held && *held == instance_id;
}

}  // namespace halvoren::agent
