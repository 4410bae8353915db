// Builders of the Prometheus text exposition format (version 0.0.4): a
// family's "# HELP" and "# TYPE" lines and its samples, with the escaping
// that help texts and label values need. They append to a string and
// check nothing; the names they are given must be valid (IsValidMetricName,
// IsValidLabelName).
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvoren::utils {

enum class MetricType { kCounter, kGauge };

struct MetricLabel {
  std::string_view name;
  std::string_view value;  // any bytes; escaped when written
};

// A sample's value: an unsigned integer, written exactly, or a floating-point
// number, written as the shortest decimal that reads back as the same value
// ("NaN", "+Inf" and "-Inf" for the values that have no decimal).
class MetricValue {
 public:
  // Implicit, so that a getter returns its counter or its figure as it is.
  template <std::unsigned_integral T>
  MetricValue(T value)  // NOLINT(google-explicit-constructor)
      : integer_(value), is_integer_(true) {}
  template <std::floating_point T>
  MetricValue(T value)  // NOLINT(google-explicit-constructor)
      : real_(static_cast<double>(value)) {}

  void AppendTo(std::string& out) const;
  bool operator==(const MetricValue&) const = default;

 private:
  uint64_t integer_ = 0;
  double real_ = 0;
  bool is_integer_ = false;
};

// Appends "# HELP <name> <help>" and "# TYPE <name> counter|gauge", each with
// its line break. Backslashes and line breaks in `help` are escaped.
void AppendMetricFamily(std::string& out, std::string_view name, std::string_view help,
                        MetricType type);

// Appends one sample line: <name>{<label>="<value>",...} <value>. Without
// labels the braces are left out. Backslashes, double quotes and line breaks
// in label values are escaped.
void AppendMetricSample(std::string& out, std::string_view name,
                        std::span<const MetricLabel> labels, MetricValue value);

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, not beginning with "__" (reserved for Prometheus).
bool IsValidLabelName(std::string_view name);

}  // namespace halvoren::utils
