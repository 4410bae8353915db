// Shortest round-trip number texts, built from std::to_chars' scientific
// form and reformatted in place.
#include "protocol/types/profile/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace halvoren::profile {

size_t FormatNumberText(double v, char (&out)[kNumberTextCapacity]) {
  if (v == 0) {  // also -0: zero is written as 0
    out[0] = '0';
    return 1;
  }
  char sci[kNumberTextCapacity];
  // Scientific form with the shortest digits that read back as `v`, such as
  // "-1.234567e+06"; the exponent has at least two digits, as printf's %e.
  auto result = std::to_chars(sci, sci + sizeof(sci), v, std::chars_format::scientific);
  const size_t sci_length = static_cast<size_t>(result.ptr - sci);
  if (!std::isfinite(v)) {  // JSON has no such numbers; keep whatever to_chars wrote
    std::memcpy(out, sci, sci_length);
    return sci_length;
  }

  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[kNumberTextCapacity];
  size_t digit_count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[digit_count++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;  // the exponent's sign
  int exponent = 0;
  for (; p < result.ptr; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;

  if (exponent < -4 || exponent > 5) {
    std::memcpy(out, sci, sci_length);
    return sci_length;
  }
  size_t n = 0;
  if (negative) out[n++] = '-';
  if (exponent >= 0) {
    const size_t integer_digits = static_cast<size_t>(exponent) + 1;
    for (size_t i = 0; i < integer_digits; ++i) out[n++] = i < digit_count ? digits[i] : '0';
    if (digit_count > integer_digits) {
      out[n++] = '.';
      for (size_t i = integer_digits; i < digit_count; ++i) out[n++] = digits[i];
    }
  } else {
    out[n++] = '0';
    out[n++] = '.';
    for (int i = -1; i > exponent; --i) out[n++] = '0';
    for (size_t i = 0; i < digit_count; ++i) out[n++] = digits[i];
  }
  return n;
}

}  // namespace halvoren::profile
