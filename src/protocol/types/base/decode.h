// Decode: reads one typed value back from a byte buffer, leniently. Short
// input never fails: missing fixed-size numbers read as 0 (the bytes that
// were left are consumed), texts are zero-padded to their declared length,
// absent List elements and Map values stay absent, a later duplicate Map key
// wins. An unknown type code (and 05, 07, which are written but never read)
// is logged and raised as "error to decode tavix protocol packet (type: %d)".
//
// Declared lengths and counts come from the network and are not trusted for
// memory. Each call has a budget of kDecodePaddingBudget phantom units: every
// zero byte of padding past the end of the input and every List element, Map
// entry or Strings text started after the input is exhausted costs one unit.
// Once the budget is spent, texts are cut at that point and containers end
// early (fewer elements than declared); decoding goes on without failing.
// Realistic short inputs never come near the budget and decode exactly as
// described above. Nothing is reserved beyond the bytes actually left.
//
// Lists and maps nested deeper than kDecodeMaxDepth (the outermost counts as
// 1) are logged and raised as "error to decode tavix protocol packet (nesting
// too deep)", so hostile input cannot exhaust the stack.
#pragma once

#include <cstddef>

#include "protocol/layer.h"
#include "protocol/types/base/type.h"

namespace halvoren::wire {

inline constexpr size_t kDecodePaddingBudget = size_t{64} * 1024;
inline constexpr int kDecodeMaxDepth = 64;

// Consumes one value from the front of `in`; bytes after it stay unread.
// Returns nullptr for code 00 and for an empty buffer (an absent value, not a
// Null). Throws Failure (after logging) for an unknown code or too deep
// nesting.
TypePtr Decode(ByteBuffer& in);

}  // namespace halvoren::wire
