/*
 * Wider integers are split into halves down to AppendU16, which alone sets the byte order. Typed
 * values put a code before their payload and return the writer for chaining. Nothing tracks an
 * open Map, so callers must keep entry order and count themselves.
 */
#include "collector/typed_writer.h"

namespace halvoren::collector {

void AppendU8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }

void AppendU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void AppendU32(std::vector<uint8_t>& out, uint32_t v) {
  AppendU16(out, static_cast<uint16_t>(v >> 16));
  AppendU16(out, static_cast<uint16_t>(v));
}

void AppendU64(std::vector<uint8_t>& out, uint64_t v) {
  AppendU32(out, static_cast<uint32_t>(v >> 32));
  AppendU32(out, static_cast<uint32_t>(v));
}

void AppendBytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

namespace {

void AppendText(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

TypedWriter& TypedWriter::Null() {
  AppendU8(out_, 0x00);
  return *this;
}

TypedWriter& TypedWriter::Byte(uint8_t v) {
  AppendU8(out_, 0x01);
  AppendU8(out_, v);
  return *this;
}

// The unsigned cast keeps the two's complement bits: -2 becomes 02 FF FE.
TypedWriter& TypedWriter::Int16(int16_t v) {
  AppendU8(out_, 0x02);
  AppendU16(out_, static_cast<uint16_t>(v));
  return *this;
}

TypedWriter& TypedWriter::Int(int32_t v) {
  AppendU8(out_, 0x03);
  AppendU32(out_, static_cast<uint32_t>(v));
  return *this;
}

TypedWriter& TypedWriter::Int64(int64_t v) {
  AppendU8(out_, 0x04);
  AppendU64(out_, static_cast<uint64_t>(v));
  return *this;
}

// The length counts bytes, not characters: "ab" gives 12 00 02 61 62.
TypedWriter& TypedWriter::SmallString(std::string_view v) {
  AppendU8(out_, 0x12);
  AppendU16(out_, static_cast<uint16_t>(v.size()));
  AppendText(out_, v);
  return *this;
}

// The count goes out first and is not patched later, so exactly `entries` key and value pairs must
// follow.
TypedWriter& TypedWriter::MapHeader(uint32_t entries) {
  AppendU8(out_, 0x32);
  AppendU32(out_, entries);
  return *this;
}

// Keys carry no type code; "k" is just 01 6B.
TypedWriter& TypedWriter::MapKey(std::string_view key) {
  AppendU8(out_, static_cast<uint8_t>(key.size()));
  AppendText(out_, key);
  return *this;
}

}  // namespace halvoren::collector
