// Rewriting of valid JSON that simdjson refuses; see json_repair.h.
#include "utils/json_repair.h"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace halvoren::utils {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Deliberately wider than the grammar: the rewriter gathers the longest run of these characters,
// so "1-2" becomes one token that ParseNumberShape then rejects whole.
bool IsNumberChar(char c) {
  return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads "\uXXXX" at `pos`; returns the code unit or -1.
int32_t ReadUnicodeEscape(std::string_view text, size_t pos) {
  // The length test comes first because the rewriter also probes for a second escape at a position
  // that may lie past the end. The -1 result falls in neither surrogate range, so callers can test
  // it directly.
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  int32_t unit = 0;
  for (size_t i = pos + 2; i < pos + 6; ++i) {
    const int h = HexValue(text[i]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

bool IsHighSurrogate(int32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A nonzero value lies between 10^(magnitude-1) and 10^magnitude: 123.4 has magnitude 3, 0.05 has
// magnitude -1.
struct NumberShape {
  bool integer = true;
  // Decimal exponent of the leading significant digit plus one, saturated;
  // meaningful only when `zero` is false.
  int64_t magnitude = 0;
  bool zero = true;
};

// Checks `token` against the JSON number grammar and describes it.
bool ParseNumberShape(std::string_view token, NumberShape& shape) {
  size_t i = 0;
  const size_t n = token.size();
  if (i < n && token[i] == '-') ++i;
  if (i >= n || !IsDigit(token[i])) return false;
  int64_t int_digits = 0;  // significant digits before the point
  // A leading zero is the entire integer part. In "012" the scan stops after the 0, and the final
  // length check rejects the token.
  if (token[i] == '0') {
    ++i;
  } else {
    while (i < n && IsDigit(token[i])) {
      ++int_digits;
      ++i;
    }
    shape.zero = false;
  }
  int64_t leading_fraction_zeros = 0;
  if (i < n && token[i] == '.') {
    shape.integer = false;
    ++i;
    if (i >= n || !IsDigit(token[i])) return false;
    bool seen_nonzero = false;
    while (i < n && IsDigit(token[i])) {
      if (token[i] != '0') seen_nonzero = true;
      if (!seen_nonzero && int_digits == 0) ++leading_fraction_zeros;
      ++i;
    }
    if (seen_nonzero) shape.zero = false;
  }
  int64_t exponent = 0;
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    shape.integer = false;
    ++i;
    bool negative = false;
    if (i < n && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    if (i >= n || !IsDigit(token[i])) return false;
    // Past this bound further exponent digits are consumed but not accumulated, so a very long
    // exponent cannot overflow int64_t.
    constexpr int64_t kSaturate = int64_t{1} << 40;
    while (i < n && IsDigit(token[i])) {
      if (exponent < kSaturate) exponent = exponent * 10 + (token[i] - '0');
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  if (i != n) return false;
  // "1e400" gives 1 + 400 = 401; "0.001e5", which is 100, gives 5 - 2 = 3.
  shape.magnitude = int_digits > 0 ? int_digits + exponent : exponent - leading_fraction_zeros;
  return true;
}

bool FitsInt64Or64BitUnsigned(std::string_view token) {
  const char* end = token.data() + token.size();
  if (token.front() == '-') {
    int64_t v = 0;
    const auto result = std::from_chars(token.data(), end, v);
    return result.ec == std::errc() && result.ptr == end;
  }
  uint64_t v = 0;
  const auto result = std::from_chars(token.data(), end, v);
  return result.ec == std::errc() && result.ptr == end;
}

// Whether the number is too large for a double (an underflow, which simdjson
// reads as zero, is not).
bool OverflowsDouble(std::string_view token, const NumberShape& shape) {
  double v = 0;
  const auto result = std::from_chars(token.data(), token.data() + token.size(), v);
  // from_chars reports this same error for overflow and underflow, so the magnitude's sign tells
  // them apart: 401 for "1e400", -399 for "1e-400".
  if (result.ec != std::errc::result_out_of_range) return false;
  return !shape.zero && shape.magnitude > 0;
}

}  // namespace

// Only string escapes and numbers are examined. Other bytes are copied through, so structural
// errors are left for the caller's second parse to find.
std::optional<std::string> RewriteJsonForSimdjson(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool changed = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      out.push_back(c);
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] != '\\' || i + 1 >= text.size()) {
          out.push_back(text[i++]);
          continue;
        }
        const int32_t unit = ReadUnicodeEscape(text, i);
        if (IsHighSurrogate(unit) && IsLowSurrogate(ReadUnicodeEscape(text, i + 6))) {
          out.append(text.substr(i, 12));
          i += 12;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
          out.append("\\ufffd");
          changed = true;
          i += 6;
        } else {
          out.append(text.substr(i, 2));  // any other escape: kept as it is
          i += 2;
        }
      }
      if (i < text.size()) out.push_back(text[i++]);  // the closing quote
    } else if (c == '-' || IsDigit(c)) {
      size_t end = i;
      while (end < text.size() && IsNumberChar(text[end])) ++end;
      const std::string_view token = text.substr(i, end - i);
      NumberShape shape;
      if (!ParseNumberShape(token, shape)) return std::nullopt;
      if (shape.integer && FitsInt64Or64BitUnsigned(token)) {
        out.append(token);
      } else if (OverflowsDouble(token, shape)) {
        // FillFields skips null members, so the field keeps its earlier value.
        out.append("null");
        changed = true;
      } else {
        out.append(token);
        // The added fraction makes simdjson read a double: 18446744073709551616, one above the
        // uint64_t maximum, becomes 18446744073709551616.0, possibly losing precision.
        if (shape.integer) {
          out.append(".0");
          changed = true;
        }
      }
      i = end;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  // With nothing rewritten, a second parse would meet the same bytes and fail again.
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace halvoren::utils
