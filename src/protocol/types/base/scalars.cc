// Forms of the number kinds. The typed forms are written here; the raw and
// content forms are the layout sink forms (layout.h), run on one value.
#include "protocol/types/base/scalars.h"

#include <bit>

#include "protocol/types/base/layout.h"
#include "utils/coding.h"

namespace halvoren::wire {

void Null::Write(ByteBuffer& out) const { out.AppendU8(0x00); }

void Byte::WriteTyped(uint8_t v, ByteBuffer& out) {
  const uint8_t b[2] = {0x01, v};
  out.Append(b, 2);
}
void Byte::WriteRawOf(uint8_t v, ByteBuffer& out) {
  WriteLayout(out, [v](auto& s) { s.Byte(v); });
}
void Byte::WriteContent(uint8_t v, ByteBuffer& out) { out.AppendU8(v); }

void Int16::WriteTyped(int16_t v, ByteBuffer& out) {
  out.AppendU8(0x02);
  WriteContent(v, out);
}
void Int16::WriteRawOf(int16_t v, ByteBuffer& out) {
  WriteLayout(out, [v](auto& s) { s.Int16(v); });
}
void Int16::WriteContent(int16_t v, ByteBuffer& out) { out.AppendU16(static_cast<uint16_t>(v)); }

void Int::WriteTyped(int32_t v, ByteBuffer& out) {
  out.AppendU8(0x03);
  WriteContent(v, out);
}
void Int::WriteRawOf(int32_t v, ByteBuffer& out) {
  WriteLayout(out, [v](auto& s) { s.Int(v); });
}
void Int::WriteContent(int32_t v, ByteBuffer& out) { out.AppendU32(static_cast<uint32_t>(v)); }

void Int64::WriteTyped(int64_t v, ByteBuffer& out) {
  out.AppendU8(0x04);
  WriteContent(v, out);
}
void Int64::WriteRawOf(int64_t v, ByteBuffer& out) {
  WriteLayout(out, [v](auto& s) { s.Int64(v); });
}
void Int64::WriteContent(int64_t v, ByteBuffer& out) { out.AppendU64(static_cast<uint64_t>(v)); }

void Float::WriteTyped(float v, ByteBuffer& out) {
  out.AppendU8(0x05);
  WriteContent(v, out);
}
void Float::WriteRawOf(float v, ByteBuffer& out) {
  WriteLayout(out, [v](auto& s) { s.Float(v); });
}
void Float::WriteContent(float v, ByteBuffer& out) { out.AppendU32(std::bit_cast<uint32_t>(v)); }

void Int24::WriteTyped(int32_t v, ByteBuffer& out) {
  uint8_t b[4];
  utils::EncodeBig32(b, static_cast<uint32_t>(v));
  b[0] = 0x07;  // the code in place of bits 31..24, which are dropped
  out.Append(b, 4);
}

void Number::WriteRawOf(int64_t v, ByteBuffer& out) {
  WriteLayout(out, [v](auto& s) { s.Number(v); });
}
void Number::WriteContent(int64_t v, ByteBuffer& out) {
  WriteLayout(out, [v](auto& s) { s.NumberContent(v); });
}

}  // namespace halvoren::wire
