// The JSON form of typed wire values, as the collector prints them: every
// value is a one-key object naming its kind ({"Int16":1}, {"String":"ab"},
// {"Map":{"k":...}}, {"Strings":["a"]}), except a List, which is a plain
// array, and an absent value (code 00), which is null.
//
// Values are read strictly and by the collector's own code: a declared
// length, count or number that runs past the input, an unknown type code or
// a Map that repeats a key is an error, never padded or merged.
#pragma once

#include <cstdint>
#include <span>

#include "collector/json_writer.h"
#include "collector/raw_reader.h"

namespace halvoren::collector {

// Lists and Maps nested deeper than this are refused.
inline constexpr int kMaxValueDepth = 64;

// Reads one typed value from the front of `in` and writes it. Float (05) and
// Int24 (07) are read as a whole value only (a metric's value); inside a List
// or Map only the codes a data server's decoding reads are accepted. Throws
// DecodeError; nothing is written to `json` and `in` does not move then.
// Error texts: "error to decode tavix protocol packet (type: N)" for an
// unknown code; "value cut short or not in canonical form (duplicate map
// key?)" for a shortfall or a repeated key; "truncated: ..." for a Float or
// Int24 cut short.
// REQUIRES: !in.AtEnd().
void WriteTypedValue(RawReader& in, JsonWriter& json);

// Writes the value of an envelope as the key "value" of the current object:
// null when `bytes` is empty. When the value cannot be read, "value" is null
// and the keys "error" and "hex" (the bytes) follow; bytes left after a good
// value follow as "trailing_hex".
void WriteEnvelopeValue(std::span<const uint8_t> bytes, JsonWriter& json);

}  // namespace halvoren::collector
