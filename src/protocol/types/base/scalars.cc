// Forms of the number kinds: the layout forms (layout.h) run on one value
// through a BufferSink, so a value and a record write a kind the same way.
#include "protocol/types/base/scalars.h"

#include "protocol/types/base/buffer_sink.h"

namespace halvoren::wire {

void Null::Write(ByteBuffer& out) const { BufferSink(out).Null(); }

// The typed form leads with the type code and the raw form with the byte count; for Byte both are
// 01, so the two come out identical.
void Byte::WriteTyped(uint8_t v, ByteBuffer& out) { BufferSink(out).TypedByte(v); }
void Byte::WriteRawOf(uint8_t v, ByteBuffer& out) { BufferSink(out).Byte(v); }
void Byte::WriteContent(uint8_t v, ByteBuffer& out) { BufferSink(out).ByteContent(v); }

void Int16::WriteTyped(int16_t v, ByteBuffer& out) { BufferSink(out).TypedInt16(v); }
void Int16::WriteRawOf(int16_t v, ByteBuffer& out) { BufferSink(out).Int16(v); }
void Int16::WriteContent(int16_t v, ByteBuffer& out) { BufferSink(out).Int16Content(v); }

// Here the forms differ: typed starts with code 03, raw with size 04, so they cannot stand in for
// each other as those of Byte and Int16 can.
void Int::WriteTyped(int32_t v, ByteBuffer& out) { BufferSink(out).TypedInt(v); }
void Int::WriteRawOf(int32_t v, ByteBuffer& out) { BufferSink(out).Int(v); }
void Int::WriteContent(int32_t v, ByteBuffer& out) { BufferSink(out).IntContent(v); }

void Int64::WriteTyped(int64_t v, ByteBuffer& out) { BufferSink(out).TypedInt64(v); }
void Int64::WriteRawOf(int64_t v, ByteBuffer& out) { BufferSink(out).Int64(v); }
void Int64::WriteContent(int64_t v, ByteBuffer& out) { BufferSink(out).Int64Content(v); }

void Float::WriteTyped(float v, ByteBuffer& out) { BufferSink(out).TypedFloat(v); }
void Float::WriteRawOf(float v, ByteBuffer& out) { BufferSink(out).Float(v); }
void Float::WriteContent(float v, ByteBuffer& out) { BufferSink(out).FloatContent(v); }

// -1 gives 07 FF FF FF, and 0x01000000 gives 07 00 00 00, the same as 0.
void Int24::WriteTyped(int32_t v, ByteBuffer& out) { BufferSink(out).Int24(v); }

// BigNumber writes through these two as well, so a change here alters both kinds. 300 gives 02 01
// 2C; -128 gives 02 FF 80, two bytes, because the width goes by magnitude.
void Number::WriteRawOf(int64_t v, ByteBuffer& out) { BufferSink(out).Number(v); }
void Number::WriteContent(int64_t v, ByteBuffer& out) { BufferSink(out).NumberContent(v); }

}  // namespace halvoren::wire
