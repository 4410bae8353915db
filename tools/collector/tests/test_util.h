// Helpers shared by the collector's tests: bytes from hex, and the JSON that
// the printers make of an envelope value or a record.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collector/json_writer.h"
#include "collector/record_printer.h"
#include "collector/value_printer.h"
#include "protocol/types/base/byte_buffer.h"

namespace halvoren::collector::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(std::string_view hex) {
  Bytes out;
  EXPECT_TRUE(ParseHex(hex, out)) << hex;
  return out;
}

// The envelope value printed inside an object, e.g. {"value":{"Int":1}}.
inline std::string EnvelopeValueJson(std::span<const uint8_t> bytes) {
  JsonWriter json;
  json.BeginObject();
  WriteEnvelopeValue(bytes, json);
  json.EndObject();
  return json.Take();
}

inline std::string EnvelopeValueJson(std::string_view hex) {
  return EnvelopeValueJson(FromHex(hex));
}

inline std::string TypedRecordJson(const Bytes &bytes) {
  JsonWriter json;
  WriteTypedRecord(bytes, json);
  return json.Take();
}

inline std::string RawRecordJson(const Bytes &bytes) {
  JsonWriter json;
  WriteRawRecord(bytes, json);
  return json.Take();
}

// A text record (kind 302) of the given text kind, with the length field
// that kind uses: 4 bytes for SQL (2), 1 byte for user ids (9), else 2.
inline Bytes TextRecord(uint8_t kind, int32_t hash, std::string_view text) {
  wire::ByteBuffer b;
  b.AppendU16(302);
  b.AppendU8(kind);
  b.AppendU32(static_cast<uint32_t>(hash));
  if (kind == 2) {
    b.AppendU32(static_cast<uint32_t>(text.size()));
  } else if (kind == 9) {
    b.AppendU8(static_cast<uint8_t>(text.size()));
  } else {
    b.AppendU16(static_cast<uint16_t>(text.size()));
  }
  b.Append(text);
  return b.Bytes();
}

}  // namespace halvoren::collector::testing
