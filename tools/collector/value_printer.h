// The JSON form of typed wire values, as the collector prints them: every
// value is a one-key object naming its kind ({"Int16":1}, {"String":"ab"},
// {"Map":{"k":...}}, {"Strings":["a"]}), except a List, which is a plain
// array, and an absent value, which is null.
#pragma once

#include <cstdint>
#include <span>

#include "collector/json_writer.h"
#include "collector/raw_reader.h"
#include "protocol/types/base/type.h"

namespace halvoren::collector {

// Writes a decoded value; nullptr (absent) is written as null.
void WriteValue(const wire::Type* value, JsonWriter& json);

// Reads one typed value from the front of `in` and writes it. Codes 05
// (Float) and 07 (Int24), which the gateway writes but the typed decoding
// does not read, are read here; every other code goes through wire::Decode,
// and the value must re-encode to exactly the bytes it took, so a value cut
// short or an unknown code is an error. Throws DecodeError; nothing is
// written to `json` then.
// REQUIRES: !in.AtEnd().
void WriteTypedValue(RawReader& in, JsonWriter& json);

// Writes the value of an envelope as the key "value" of the current object:
// null when `bytes` is empty. When the value cannot be read, "value" is null
// and the keys "error" and "hex" (the bytes) follow; bytes left after a good
// value follow as "trailing_hex".
void WriteEnvelopeValue(std::span<const uint8_t> bytes, JsonWriter& json);

}  // namespace halvoren::collector
