// Shortest round-trip number texts. Integers below 2^53 in magnitude take
// their own decimal digits; other numbers take those of std::to_chars'
// shortest scientific form. Either way the digits are then laid out in
// plain or scientific notation.
#include "protocol/types/profile/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace halvoren::profile {
namespace {

// A number as its shortest significant digits (no leading or trailing
// zeros) and the power of ten of the first of them.
struct Digits {
  bool negative = false;
  char digits[kNumberTextCapacity] = {};
  size_t count = 0;
  int exponent = 0;
};

// Every integer of magnitude below 2^53 is a double, and so is every other
// integer next to it: dropping any of its nonzero digits lands on another
// double. Its digits without the trailing zeros are thus the shortest.
constexpr double kTwoTo53 = 9007199254740992.0;

void IntegerDigits(double v, Digits& out) {
  out.negative = v < 0;
  uint64_t magnitude = static_cast<uint64_t>(std::fabs(v));
  char reversed[20];
  size_t length = 0;
  do {
    reversed[length++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  size_t zeros = 0;
  while (zeros + 1 < length && reversed[zeros] == '0') ++zeros;
  out.exponent = static_cast<int>(length) - 1;
  out.count = 0;
  for (size_t i = length; i > zeros; --i) out.digits[out.count++] = reversed[i - 1];
}

// The digits of std::to_chars' shortest scientific form, such as
// "-1.234567e+06". Returns false (and the form in `sci`) for a number that
// has no digits (infinity, NaN).
bool ShortestDigits(double v, Digits& out, char (&sci)[kNumberTextCapacity], size_t& sci_length) {
  const auto result = std::to_chars(sci, sci + sizeof(sci), v, std::chars_format::scientific);
  sci_length = static_cast<size_t>(result.ptr - sci);
  if (!std::isfinite(v)) return false;
  const char* p = sci;
  out.negative = *p == '-';
  if (out.negative) ++p;
  for (; *p != 'e'; ++p) {
    if (*p != '.') out.digits[out.count++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;  // the exponent's sign
  int exponent = 0;
  for (; p < result.ptr; ++p) exponent = exponent * 10 + (*p - '0');
  out.exponent = negative_exponent ? -exponent : exponent;
  return true;
}

size_t Layout(const Digits& d, char (&out)[kNumberTextCapacity]) {
  size_t n = 0;
  if (d.negative) out[n++] = '-';
  if (d.exponent < -4 || d.exponent > 5) {
    // d[.ddd]e±XX, the exponent with at least two digits, as printf's %e.
    out[n++] = d.digits[0];
    if (d.count > 1) {
      out[n++] = '.';
      for (size_t i = 1; i < d.count; ++i) out[n++] = d.digits[i];
    }
    out[n++] = 'e';
    out[n++] = d.exponent < 0 ? '-' : '+';
    const int magnitude = d.exponent < 0 ? -d.exponent : d.exponent;
    if (magnitude >= 100) out[n++] = static_cast<char>('0' + magnitude / 100);
    out[n++] = static_cast<char>('0' + magnitude / 10 % 10);
    out[n++] = static_cast<char>('0' + magnitude % 10);
    return n;
  }
  if (d.exponent >= 0) {
    const size_t integer_digits = static_cast<size_t>(d.exponent) + 1;
    for (size_t i = 0; i < integer_digits; ++i) out[n++] = i < d.count ? d.digits[i] : '0';
    if (d.count > integer_digits) {
      out[n++] = '.';
      for (size_t i = integer_digits; i < d.count; ++i) out[n++] = d.digits[i];
    }
  } else {
    out[n++] = '0';
    out[n++] = '.';
    for (int i = -1; i > d.exponent; --i) out[n++] = '0';
    for (size_t i = 0; i < d.count; ++i) out[n++] = d.digits[i];
  }
  return n;
}

}  // namespace

size_t FormatNumberText(double v, char (&out)[kNumberTextCapacity]) {
  if (v == 0) {  // also -0: zero is written as 0
    out[0] = '0';
    return 1;
  }
  Digits digits;
  if (std::fabs(v) < kTwoTo53 && v == std::trunc(v)) {
    IntegerDigits(v, digits);
  } else {
    char sci[kNumberTextCapacity];
    size_t sci_length = 0;
    if (!ShortestDigits(v, digits, sci, sci_length)) {
      // JSON has no such numbers; keep whatever to_chars wrote.
      std::memcpy(out, sci, sci_length);
      return sci_length;
    }
  }
  return Layout(digits, out);
}

}  // namespace halvoren::profile
