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
// Each call builds at most kDecodeMaxValues values (every value read, absent
// ones included, every Map key and every Strings text counts one), so what one frame can make the
// gateway allocate is a small multiple of its bytes and its decoding time is bounded. One more is
// logged and raised as "error to decode tavix protocol packet (too many values)".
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
// The data server's requests and answers hold a handful of values; this is
// far above them and keeps a hostile value to a few MiB and well under a
// millisecond of decoding.
inline constexpr size_t kDecodeMaxValues = 4096;

// Consumes one value from the front of `in`; bytes after it stay unread.
// Returns nullptr for code 00 and for an empty buffer (an absent value, not a
// Null). Throws Failure (after logging) for an unknown code, too deep
// nesting or too many values.
TypePtr Decode(ByteBuffer& in);

}  // namespace halvoren::wire
