// Lenient conversion of one parsed JSON value into one record field, by the
// field's C++ type. This is the single place that decides whether a slave's
// JSON value "fits" a field; JsonField (json_fields.h) applies it per key.
//
// Rules: integer fields take only JSON integers within the type's range (no
// fractions, no exponents); float/double fields take any JSON number (float
// only within its finite range); text fields take only strings; bool takes
// only true/false. A value that does not fit leaves the field untouched.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace halvoren::utils {

namespace json_internal {

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {
  using Element = T;
};

template <typename T>
constexpr bool IsInteger() {
  if constexpr (std::is_enum_v<T>) {
    return IsInteger<std::underlying_type_t<T>>();
  } else {
    return std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
           !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
           !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;
  }
}

}  // namespace json_internal

// Whether ReadJsonValue supports fields of type T: bool, the standard integer
// types and enums over them, float, double, std::string, std::string_view,
// std::optional of simdjson::dom::element / dom::array / dom::object, and
// std::vector of any supported type.
template <typename T>
constexpr bool IsJsonValueType() {
  if constexpr (std::is_same_v<T, bool> || json_internal::IsInteger<T>() ||
                std::is_same_v<T, double> || std::is_same_v<T, float> ||
                std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                std::is_same_v<T, std::optional<simdjson::dom::element>> ||
                std::is_same_v<T, std::optional<simdjson::dom::array>> ||
                std::is_same_v<T, std::optional<simdjson::dom::object>>) {
    return true;
  } else if constexpr (json_internal::IsVector<T>::value) {
    return IsJsonValueType<typename json_internal::IsVector<T>::Element>();
  } else {
    return false;
  }
}

// Stores `value` into `out` when it fits T; returns whether it did. JSON null
// fits nothing (the caller skips nulls before calling). std::string_view and
// the dom::* results point into the parser's document: they stay valid until
// that parser parses again or is destroyed.
// A std::vector field takes only a JSON array; it is replaced by one element
// per array element, each value-initialised and then filled by these rules
// (so an element that does not fit, or null, stays zero in its place).
template <typename T>
bool ReadJsonValue(simdjson::dom::element value, T& out) {
  using simdjson::dom::element_type;
  static_assert(IsJsonValueType<T>(), "unsupported JSON field type: give the field a hook");
  const element_type type = value.type();
  if constexpr (std::is_same_v<T, bool>) {
    if (type != element_type::BOOL) return false;
    return value.get(out) == simdjson::SUCCESS;
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> raw{};
    if (!ReadJsonValue(value, raw)) return false;
    out = static_cast<T>(raw);
    return true;
  } else if constexpr (json_internal::IsInteger<T>()) {
    if (type == element_type::INT64) {
      int64_t n = 0;
      if (value.get(n) != simdjson::SUCCESS || !std::in_range<T>(n)) return false;
      out = static_cast<T>(n);
      return true;
    }
    if (type == element_type::UINT64) {
      uint64_t n = 0;
      if (value.get(n) != simdjson::SUCCESS || !std::in_range<T>(n)) return false;
      out = static_cast<T>(n);
      return true;
    }
    return false;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (type != element_type::INT64 && type != element_type::UINT64 &&
        type != element_type::DOUBLE) {
      return false;
    }
    double d = 0;
    if (value.get(d) != simdjson::SUCCESS) return false;
    if constexpr (std::is_same_v<T, float>) {
      constexpr double kMax = std::numeric_limits<float>::max();
      if (d > kMax || d < -kMax) return false;
    }
    out = static_cast<T>(d);
    return true;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    if (type != element_type::STRING) return false;
    std::string_view text;
    if (value.get(text) != simdjson::SUCCESS) return false;
    out = T(text);
    return true;
  } else if constexpr (std::is_same_v<T, std::optional<simdjson::dom::element>>) {
    out = value;
    return true;
  } else if constexpr (std::is_same_v<T, std::optional<simdjson::dom::array>>) {
    simdjson::dom::array array;
    if (value.get(array) != simdjson::SUCCESS) return false;
    out = array;
    return true;
  } else if constexpr (std::is_same_v<T, std::optional<simdjson::dom::object>>) {
    simdjson::dom::object object;
    if (value.get(object) != simdjson::SUCCESS) return false;
    out = object;
    return true;
  } else {
    using Element = typename json_internal::IsVector<T>::Element;
    simdjson::dom::array array;
    if (value.get(array) != simdjson::SUCCESS) return false;
    T items;
    items.reserve(array.size());
    for (simdjson::dom::element item : array) {
      Element slot{};
      if (!item.is_null()) ReadJsonValue(item, slot);
      items.push_back(std::move(slot));
    }
    out = std::move(items);
    return true;
  }
}

}  // namespace halvoren::utils
