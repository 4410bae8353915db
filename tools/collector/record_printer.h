// Decodes the records that the gateway sends with category 722 into JSON
// objects such as {"record":"text","type":2,"hash":...,"text":"..."}. A
// record must decode exactly (every element of its layout, no byte left
// over); anything else is shown as
// {"record":"unknown","kind":K,"error":"...","hex":"<the whole payload>"}.
#pragma once

#include <cstdint>
#include <span>

#include "collector/json_writer.h"
#include "collector/raw_reader.h"
#include "collector/record_layouts.h"

namespace halvoren::collector {

// Method 1 (put record): a typed-form record that starts with a 2-byte kind:
// 302 text, 103 real-time metric, 206 database connections.
void WriteTypedRecord(std::span<const uint8_t> payload, JsonWriter& json);

// SQL text records (type 2) are remembered by hash; an SQL execution entry of
// a profile then also shows its statement as "sql". Forgets them all.
void ForgetSqlTexts();

// Method 2 (put raw record): a record that starts with a 4-byte kind:
// 5 active services, 6 transaction, 7 profile data, 12 CPU shares,
// 17/18/19 garbage-collection time, count and generation times.
void WriteRawRecord(std::span<const uint8_t> payload, JsonWriter& json);

// Writes the elements of `pack` as keys of the current JSON object, named and
// read as `layout` says. Throws DecodeError, prefixed with the element's name,
// when the element count differs from the layout or an element is malformed.
void WriteLayoutFields(PackReader& pack, const Layout& layout, JsonWriter& json);

}  // namespace halvoren::collector
