// Forms of the number kinds.
#include "protocol/types/base/scalars.h"

#include <bit>

#include "protocol/types/base/size_prefix.h"

namespace halvoren::wire {

void Null::Write(ByteBuffer& out) const { out.AppendU8(0x00); }

void Byte::WriteTyped(uint8_t v, ByteBuffer& out) {
  uint8_t b[2] = {0x01, v};
  out.Append(b, 2);
}
void Byte::WriteRawOf(uint8_t v, ByteBuffer& out) {
  uint8_t b[2] = {0x01, v};
  out.Append(b, 2);
}
void Byte::WriteContent(uint8_t v, ByteBuffer& out) { out.AppendU8(v); }

void Int16::WriteTyped(int16_t v, ByteBuffer& out) {
  out.AppendU8(0x02);
  WriteContent(v, out);
}
void Int16::WriteRawOf(int16_t v, ByteBuffer& out) {
  out.AppendU8(0x02);
  WriteContent(v, out);
}
void Int16::WriteContent(int16_t v, ByteBuffer& out) { out.AppendU16(static_cast<uint16_t>(v)); }

void Int::WriteTyped(int32_t v, ByteBuffer& out) {
  out.AppendU8(0x03);
  WriteContent(v, out);
}
void Int::WriteRawOf(int32_t v, ByteBuffer& out) {
  out.AppendU8(0x04);
  WriteContent(v, out);
}
void Int::WriteContent(int32_t v, ByteBuffer& out) { out.AppendU32(static_cast<uint32_t>(v)); }

void Int64::WriteTyped(int64_t v, ByteBuffer& out) {
  out.AppendU8(0x04);
  WriteContent(v, out);
}
void Int64::WriteRawOf(int64_t v, ByteBuffer& out) {
  out.AppendU8(0x08);
  WriteContent(v, out);
}
void Int64::WriteContent(int64_t v, ByteBuffer& out) { out.AppendU64(static_cast<uint64_t>(v)); }

void Float::WriteTyped(float v, ByteBuffer& out) {
  out.AppendU8(0x05);
  WriteContent(v, out);
}
void Float::WriteRawOf(float v, ByteBuffer& out) {
  out.AppendU8(0x04);
  WriteContent(v, out);
}
void Float::WriteContent(float v, ByteBuffer& out) { out.AppendU32(std::bit_cast<uint32_t>(v)); }

void Int24::WriteTyped(int32_t v, ByteBuffer& out) {
  auto bits = static_cast<uint32_t>(v);
  uint8_t b[4] = {0x07, static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
                  static_cast<uint8_t>(bits)};
  out.Append(b, 4);
}

void Number::WriteRawOf(int64_t v, ByteBuffer& out) {
  int width = IntegerWidth(v);
  // The width (1..8) is its own one-byte size prefix.
  out.AppendU8(static_cast<uint8_t>(width));
  AppendLowBytes(v, width, out);
}
void Number::WriteContent(int64_t v, ByteBuffer& out) { AppendLowBytes(v, IntegerWidth(v), out); }

}  // namespace halvoren::wire
