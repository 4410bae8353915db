// Fixed-width and variable-width number kinds: Null, Byte, Int16, Int, Int64,
// Float, Int24 (typed form only), Number and BigNumber (raw forms only).
// Each kind is a small value with one field, Data. The static helpers write a
// form straight from a plain number, so hot paths need no value object.
#pragma once

#include <cstdint>

#include "protocol/layer.h"
#include "protocol/types/base/type.h"

namespace halvoren::wire {

// Typed form only: 00.
class Null final : public Type {
 public:
  TypeCode Code() const override { return TypeCode::kNull; }
  void Write(ByteBuffer& out) const override;
};

// Typed: 01, the byte. Raw: 01, the byte. Content: the byte.
class Byte final : public Type, public NullableRawType {
 public:
  Byte() = default;
  explicit Byte(uint8_t data) : Data(data) {}
  uint8_t Data = 0;
  TypeCode Code() const override { return TypeCode::kByte; }
  void Write(ByteBuffer& out) const override { WriteTyped(Data, out); }
  void WriteRaw(ByteBuffer& out) const override { WriteRawOf(Data, out); }
  void WriteRawContent(ByteBuffer& out) const override { WriteContent(Data, out); }
  static void WriteTyped(uint8_t v, ByteBuffer& out);
  static void WriteRawOf(uint8_t v, ByteBuffer& out);
  static void WriteContent(uint8_t v, ByteBuffer& out);
};

// Typed: 02, 2 bytes. Raw: 02, 2 bytes. Content: 2 bytes.
class Int16 final : public Type, public NullableRawType {
 public:
  Int16() = default;
  explicit Int16(int16_t data) : Data(data) {}
  int16_t Data = 0;
  TypeCode Code() const override { return TypeCode::kInt16; }
  void Write(ByteBuffer& out) const override { WriteTyped(Data, out); }
  void WriteRaw(ByteBuffer& out) const override { WriteRawOf(Data, out); }
  void WriteRawContent(ByteBuffer& out) const override { WriteContent(Data, out); }
  static void WriteTyped(int16_t v, ByteBuffer& out);
  static void WriteRawOf(int16_t v, ByteBuffer& out);
  static void WriteContent(int16_t v, ByteBuffer& out);
};

// Typed: 03, 4 bytes. Raw: 04, 4 bytes. Content: 4 bytes.
class Int final : public Type, public NullableRawType {
 public:
  Int() = default;
  explicit Int(int32_t data) : Data(data) {}
  int32_t Data = 0;
  TypeCode Code() const override { return TypeCode::kInt; }
  void Write(ByteBuffer& out) const override { WriteTyped(Data, out); }
  void WriteRaw(ByteBuffer& out) const override { WriteRawOf(Data, out); }
  void WriteRawContent(ByteBuffer& out) const override { WriteContent(Data, out); }
  static void WriteTyped(int32_t v, ByteBuffer& out);
  static void WriteRawOf(int32_t v, ByteBuffer& out);
  static void WriteContent(int32_t v, ByteBuffer& out);
};

// Typed: 04, 8 bytes. Raw: 08, 8 bytes. Content: 8 bytes.
class Int64 final : public Type, public NullableRawType {
 public:
  Int64() = default;
  explicit Int64(int64_t data) : Data(data) {}
  int64_t Data = 0;
  TypeCode Code() const override { return TypeCode::kInt64; }
  void Write(ByteBuffer& out) const override { WriteTyped(Data, out); }
  void WriteRaw(ByteBuffer& out) const override { WriteRawOf(Data, out); }
  void WriteRawContent(ByteBuffer& out) const override { WriteContent(Data, out); }
  static void WriteTyped(int64_t v, ByteBuffer& out);
  static void WriteRawOf(int64_t v, ByteBuffer& out);
  static void WriteContent(int64_t v, ByteBuffer& out);
};

// IEEE 754 single precision. Typed: 05, the 4 bytes of the bit pattern.
// Raw: 04, the 4 bytes. Content: the 4 bytes. (Decode does not read code 05.)
class Float final : public Type, public NullableRawType {
 public:
  Float() = default;
  explicit Float(float data) : Data(data) {}
  float Data = 0;
  TypeCode Code() const override { return TypeCode::kFloat; }
  void Write(ByteBuffer& out) const override { WriteTyped(Data, out); }
  void WriteRaw(ByteBuffer& out) const override { WriteRawOf(Data, out); }
  void WriteRawContent(ByteBuffer& out) const override { WriteContent(Data, out); }
  static void WriteTyped(float v, ByteBuffer& out);
  static void WriteRawOf(float v, ByteBuffer& out);
  static void WriteContent(float v, ByteBuffer& out);
};

// Typed form only: 07, then bits 23..0 of Data (bits 31..24 are dropped).
class Int24 final : public Type {
 public:
  Int24() = default;
  explicit Int24(int32_t data) : Data(data) {}
  int32_t Data = 0;
  TypeCode Code() const override { return TypeCode::kInt24; }
  void Write(ByteBuffer& out) const override { WriteTyped(Data, out); }
  static void WriteTyped(int32_t v, ByteBuffer& out);
};

// Raw forms only: the width n = IntegerWidth(Data) as one byte, then the n low
// bytes of the two's-complement value, most significant first. Content: the
// n bytes alone (the enclosing Nullable gives the length).
class Number final : public NullableRawType {
 public:
  Number() = default;
  explicit Number(int64_t data) : Data(data) {}
  int64_t Data = 0;
  void WriteRaw(ByteBuffer& out) const override { WriteRawOf(Data, out); }
  void WriteRawContent(ByteBuffer& out) const override { WriteContent(Data, out); }
  static void WriteRawOf(int64_t v, ByteBuffer& out);
  static void WriteContent(int64_t v, ByteBuffer& out);
};

// Encodes exactly like Number; records name which of the two a field uses.
class BigNumber final : public NullableRawType {
 public:
  BigNumber() = default;
  explicit BigNumber(int64_t data) : Data(data) {}
  int64_t Data = 0;
  void WriteRaw(ByteBuffer& out) const override { Number::WriteRawOf(Data, out); }
  void WriteRawContent(ByteBuffer& out) const override { Number::WriteContent(Data, out); }
};

}  // namespace halvoren::wire
