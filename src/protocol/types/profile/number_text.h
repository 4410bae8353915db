// The text of a numeric bound parameter: the shortest decimal that reads back
// as the same double, in plain notation when the power of ten of its first
// significant digit is from -4 to 5 (42, 1.5, 0.0001, 100000) and otherwise
// as d[.ddd]e±XX (1e+06, 1.234567e+06, 1e-05). Zero is "0".
#pragma once

#include <cstddef>

#include "protocol/layer.h"

namespace halvoren::profile {

// Room for the longest text ("-1.2345678901234567e-308" is 24 bytes).
inline constexpr size_t kNumberTextCapacity = 32;

// Writes the text of `v` into `out` (no terminator) and returns its length.
// Allocates nothing.
size_t FormatNumberText(double v, char (&out)[kNumberTextCapacity]);

}  // namespace halvoren::profile
