// TypedWriter: the collector's own encoder for what it sends to a gateway.
// Frames, envelopes and the typed values in them (the session answer's Map,
// the active-detail request's Map) are appended big-endian to a plain byte
// vector. It is written apart from the gateway's encoder on purpose, so that
// a width or type code the two disagree on shows up in the tests.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace halvoren::collector {

// Big-endian appends to a byte vector.
void AppendU8(std::vector<uint8_t>& out, uint8_t v);
void AppendU16(std::vector<uint8_t>& out, uint16_t v);
void AppendU32(std::vector<uint8_t>& out, uint32_t v);
void AppendU64(std::vector<uint8_t>& out, uint64_t v);
void AppendBytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes);

// Appends typed values (a type code, then the value). A Map is written as
// its header (MapHeader), then per entry MapKey and the entry's value.
// REQUIRES: texts and keys fit their length fields (SmallString 65,535
// bytes, map keys 255 bytes); the collector only writes short ones.
class TypedWriter {
 public:
  TypedWriter& Null();                           // 00
  TypedWriter& Byte(uint8_t v);                  // 01 b
  TypedWriter& Int16(int16_t v);                 // 02 + 2 bytes
  TypedWriter& Int(int32_t v);                   // 03 + 4 bytes
  TypedWriter& Int64(int64_t v);                 // 04 + 8 bytes
  TypedWriter& SmallString(std::string_view v);  // 12, length as 2 bytes, bytes
  TypedWriter& MapHeader(uint32_t entries);      // 32, entry count as 4 bytes
  TypedWriter& MapKey(std::string_view key);     // key length as 1 byte, key

  const std::vector<uint8_t>& Bytes() const { return out_; }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

}  // namespace halvoren::collector
