// Generic containers: List and Map (typed form), Pack and Nullable (raw
// forms). They own their elements through the value interfaces; an absent
// element is a null pointer (only Pack elements and Nullable data may be
// absent when writing; Decode may produce absent List/Map elements).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/layer.h"
#include "protocol/types/base/type.h"

namespace halvoren::wire {

class BufferSink;

// 31, count as 4 bytes, then each element's typed form. An absent element
// (only produced by Decode) is written as 00. Only the first 4294967295
// elements are written.
class List final : public Type {
 public:
  std::vector<TypePtr> Data;
  TypeCode Code() const override { return TypeCode::kList; }
  void Write(ByteBuffer& out) const override;
  List& Add(TypePtr value) {
    Data.push_back(std::move(value));
    return *this;
  }
};

// 32, entry count as 4 bytes, then per entry: key length as 1 byte, key, the
// value's typed form (00 for an absent value). Keys are unique: Set replaces
// the value of an existing key. Entries keep the order of first insertion and
// are written in that order. A key over 255 bytes is written as its first 255
// bytes (so the key length always matches); only the first 4294967295 entries
// are written.
class Map final : public Type {
 public:
  using Entry = std::pair<std::string, TypePtr>;
  std::vector<Entry> Data;
  TypeCode Code() const override { return TypeCode::kMap; }
  void Write(ByteBuffer& out) const override;
  // Sets key to value (replacing an earlier value) and returns *this.
  Map& Set(std::string_view key, TypePtr value);
  // The value under key; nullptr when the key is missing or its value absent.
  const Type* Get(std::string_view key) const;
  bool Contains(std::string_view key) const;
};

// A Map without entries: 32 00 00 00 00.
Map EmptyMap();

// Raw: size prefix of the body's length, then the body; content: the body.
// Body: the element count as a size prefix, then each element's raw form, or
// 00 for an absent element.
class Pack final : public NullableRawType {
 public:
  std::vector<std::unique_ptr<RawType>> Data;
  Pack& Add(std::unique_ptr<RawType> element) {
    Data.push_back(std::move(element));
    return *this;
  }
  Pack& AddAbsent() {
    Data.push_back(nullptr);
    return *this;
  }
  void WriteRaw(ByteBuffer& out) const override;
  void WriteRawContent(ByteBuffer& out) const override;

 private:
  // Each element's raw form, or 00 for an absent one.
  void WriteElements(BufferSink& sink, ByteBuffer& out) const;
};

// Raw: absent -> 00; present -> size prefix of (1 + content length), 01, the
// content form of Data. WriteRawContent throws Failure("nullable doesn't
// implement WriteRawContent") without logging; so a Nullable never holds a
// Nullable directly (WriteRaw then throws too and leaves `out` unchanged).
class Nullable final : public NullableRawType {
 public:
  Nullable() = default;
  explicit Nullable(std::unique_ptr<NullableRawType> data) : Data(std::move(data)) {}
  std::unique_ptr<NullableRawType> Data;
  void WriteRaw(ByteBuffer& out) const override;
  void WriteRawContent(ByteBuffer& out) const override;
  // Writes a present Nullable around content written by `write_content`
  // straight into `out` (no value object, no scratch buffer).
  template <typename F>
  static void WritePresent(ByteBuffer& out, F&& write_content);
};

}  // namespace halvoren::wire

#include "protocol/types/base/buffer_sink.h"

namespace halvoren::wire {
template <typename F>
void Nullable::WritePresent(ByteBuffer& out, F&& write_content) {
  BufferSink(out).Nullable([&] { write_content(out); });
}
}  // namespace halvoren::wire
