/*
 * Builds metrics text by appending to the caller's string, leaving what it already holds
 * untouched. No state is kept between calls, so the caller must write a family's header before its
 * samples. The name checks stand apart: the builders never call them.
 */
#include "utils/prometheus_text.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

namespace halvoren::utils {
namespace {

// Appends `text` with each backslash doubled, each line break written as
// "\n" and, with `escape_quotes`, a backslash before each double quote.
void AppendEscaped(std::string& out, std::string_view text, bool escape_quotes) {
  // A single pass over the input, so the backslashes added here are not doubled again.
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && escape_quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// Leaves out the colon, which IsValidMetricName allows by itself and label names may not hold.
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

void MetricValue::AppendTo(std::string& out) const {
  // Kept apart from double, which would round counts above 2^53.
  if (is_integer_) {
    fmt::format_to(std::back_inserter(out), "{}", integer_);
  } else if (std::isnan(real_)) {
    out += "NaN";
  } else if (std::isinf(real_)) {
    out += real_ > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", real_);
  }
}

void AppendMetricFamily(std::string& out, std::string_view name, std::string_view help,
                        MetricType type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  // Help text stands unquoted up to the line's end, so its double quotes need no escape.
  AppendEscaped(out, help, /*escape_quotes=*/false);
  out += "\n# TYPE ";
  out += name;
  out += type == MetricType::kCounter ? " counter\n" : " gauge\n";
}

void AppendMetricSample(std::string& out, std::string_view name,
                        std::span<const MetricLabel> labels, MetricValue value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out += ',';
      out += labels[i].name;
      out += "=\"";
      AppendEscaped(out, labels[i].value, /*escape_quotes=*/true);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  value.AppendTo(out);
  out += '\n';
}

bool IsValidMetricName(std::string_view name) {
  // The first character has a stricter rule: "9a" fails here, though the loop alone would pass it.
  if (name.empty() || !(IsNameStart(name[0]) || name[0] == ':')) return false;
  for (const char c : name) {
    if (!IsNameChar(c) && c != ':') return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  // "_a" passes, "__a" does not.
  if (name.empty() || !IsNameStart(name[0]) || name.starts_with("__")) return false;
  for (const char c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

}  // namespace halvoren::utils
