// Mapping of the "HALVOREN" INI section onto Config; see config.h.
#include "agent/config.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace halvoren::agent {
namespace {

// Parses `value` as a decimal integer of type T (an optional "+" or "-" then
// digits). Returns the error text or nullopt.
template <typename T>
std::optional<std::string> ParseInteger(std::string_view key, const std::string& value, T& out) {
  std::string_view digits = value;
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  T parsed = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, parsed);
  std::string prefix = "key \"" + std::string(key) + "\": value \"" + value + "\" ";
  if (ec == std::errc::result_out_of_range && ptr == end) {
    return prefix + "is out of range (" + std::to_string(std::numeric_limits<T>::min()) + " to " +
           std::to_string(std::numeric_limits<T>::max()) + ")";
  }
  if (ec != std::errc() || ptr != end) return prefix + "is not an integer";
  out = parsed;
  return std::nullopt;
}

template <typename T>
std::optional<std::string> MapInteger(const utils::IniSection& section, std::string_view key,
                                      T& out) {
  const std::optional<std::string> value = section.Get(key);
  if (!value || value->empty()) return std::nullopt;
  return ParseInteger(key, *value, out);
}

}  // namespace

std::optional<std::string> MapConfig(const utils::IniDocument& document, Config& out) {
  out = Config{};
  const utils::IniSection* section = document.Section(kConfigSection);
  if (section == nullptr) return std::nullopt;
  if (std::optional<std::string> address = section->Get(kServerAddressKey)) {
    out.ServerAddress = std::move(*address);
  }
  if (auto error = MapInteger(*section, kServerPortKey, out.ServerPort)) return error;
  if (auto error = MapInteger(*section, kDomainIdKey, out.DomainId)) return error;
  if (auto error = MapInteger(*section, kInstanceIdKey, out.InstanceId)) return error;
  return std::nullopt;
}

void SetInstanceId(utils::IniDocument& document, int16_t instance_id) {
  // A decimal number never needs quoting, so Set cannot refuse it.
  document.Set(kConfigSection, kInstanceIdKey, std::to_string(instance_id));
}

bool HoldsInstanceId(const utils::IniDocument& document, int16_t instance_id) {
  const std::optional<std::string> value = document.Get(kConfigSection, kInstanceIdKey);
  if (!value || value->empty()) return false;
  int16_t held = 0;
  return !ParseInteger(kInstanceIdKey, *value, held) && held == instance_id;
}

}  // namespace halvoren::agent
