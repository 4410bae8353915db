// Layouts: a record's wire layout written once, as a callable `layout(sink)`,
// and run by the sinks below. AppendSink writes it in one run, each size
// prefix reserved as one byte and widened in place only when its part turns
// out to need more; LengthSink measures it without writing.
// ValueSink (value_sink.h) builds the wire values the layout stands for;
// BufferSink (buffer_sink.h) runs the same forms for the value objects.
//
// What a layout calls, in wire order (all on the one sink it was given):
//   U8(byte), U16(v), U32(v), U64(v), Bytes(text),   bytes as they are
//   SizePrefix(size)
//   Kind(kind), ShortKind(kind)                      the four- or two-byte kind that opens a record
//   Byte, Int16, Int, Int64, Float, Number, String,  raw forms of the kinds
//   Ipv4
//   StringJoined(pieces)                             raw form of a String made of pieces
//   ByteContent, Int16Content, IntContent,           content forms of those kinds
//   Int64Content, FloatContent, NumberContent,
//   StringContent, Ipv4Content
//   Absent()                                         an absent Pack element (00)
//   Pack(count, body)                                raw form of a Pack of `count` elements
//   PackContent(count, body)                         content form of such a Pack
//   Nullable(body)                                   raw form of a present Nullable
//   Null, TypedByte, TypedInt16, TypedInt,           typed forms of the kinds: a type code,
//   TypedInt64, TypedFloat, Int24, TinyString,       then the value
//   SmallString, TypedString, Strings(texts)
//   List(count, body)                                typed form of a List of `count` elements
//   Map(count, body), Key(key)                       typed form of a Map of `count` entries,
//                                                    each a Key and then its typed value
//   Counted(text, width)                             the text's length in `width` bytes, the text
//   Bounded(layout)                                  `layout` run on this sink (below)
// where `body` is a callable without arguments that goes on with the sink.
//
// A text longer than its length field can count (Counted, the typed texts,
// Strings and Map keys) is cut to the field's maximum, so the length on the
// wire always matches the bytes that follow it.
//
// Bounded(layout) takes a layout (a callable given a sink) and writes what it
// writes. AppendSink first runs it on a BoundSink, which adds up the most
// bytes it can take (mostly constants that fold away: every number at its
// widest), makes that room once and then writes it through an
// UncheckedSink, without a room check per value. The other sinks just run it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/layer.h"
#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/size_prefix.h"
#include "protocol/types/base/texts.h"
#include "protocol/types/base/type.h"

namespace halvoren::wire {

// The forms that the byte sinks build from their primitives: U8(v),
// BigEndian(bits, n), Bytes(text), SizePrefix(size) and Sized(body) (a size
// prefix of what `body` writes, then that). These are the one coding of the
// typed, raw and content forms: the value kinds' own writers run them too
// (through a BufferSink).
template <typename Sink>
class ByteSinkForms {
 public:
  void U16(uint16_t v) { self().BigEndian(v, 2); }
  void U32(uint32_t v) { self().BigEndian(v, 4); }
  void U64(uint64_t v) { self().BigEndian(v, 8); }
  void Kind(uint32_t kind) { U32(kind); }
  void ShortKind(uint16_t kind) { U16(kind); }

  // --- raw and content forms ---
  void Byte(uint8_t v) { Fixed(v, 1); }
  void Int16(int16_t v) { Fixed(static_cast<uint16_t>(v), 2); }
  void Int(int32_t v) { Fixed(static_cast<uint32_t>(v), 4); }
  void Int64(int64_t v) { Fixed(static_cast<uint64_t>(v), 8); }
  // The bit pattern of the IEEE 754 single, as an Int's.
  void Float(float v) { Fixed(std::bit_cast<uint32_t>(v), 4); }
  void ByteContent(uint8_t v) { self().U8(v); }
  void Int16Content(int16_t v) { U16(static_cast<uint16_t>(v)); }
  void IntContent(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void Int64Content(int64_t v) { U64(static_cast<uint64_t>(v)); }
  void FloatContent(float v) { U32(std::bit_cast<uint32_t>(v)); }
  // The width n = IntegerWidth(v) as one byte, then the n low bytes.
  void Number(int64_t v) { Fixed(static_cast<uint64_t>(v), IntegerWidth(v)); }
  // The n low bytes alone: the enclosing part's size gives n.
  void NumberContent(int64_t v) { self().BigEndian(static_cast<uint64_t>(v), IntegerWidth(v)); }
  void String(std::string_view text) {
    self().SizePrefix(text.size());
    self().Bytes(text);
  }
  // 04 and the four address bytes; nothing for a text that is no address.
  void Ipv4(std::string_view text) {
    if (const std::optional<Ipv4Address> address = ParseIpv4(text)) {
      self().U8(4);
      self().Bytes(AsText(*address));
    }
  }
  // The four address bytes; nothing for a text that is no address.
  void Ipv4Content(std::string_view text) {
    if (const std::optional<Ipv4Address> address = ParseIpv4(text)) self().Bytes(AsText(*address));
  }
  void StringJoined(std::span<const std::string_view> pieces) {
    size_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    self().SizePrefix(size);
    for (std::string_view piece : pieces) self().Bytes(piece);
  }
  void StringContent(std::string_view text) { self().Bytes(text); }
  void Absent() { self().U8(0); }
  template <typename Body>
  void Pack(uint64_t count, Body&& body) {
    self().Sized([&] { PackContent(count, body); });
  }
  template <typename Body>
  void PackContent(uint64_t count, Body&& body) {
    self().SizePrefix(count);
    body();
  }
  template <typename Body>
  void Nullable(Body&& body) {
    self().Sized([&] {
      self().U8(1);
      body();
    });
  }

  // --- typed forms ---
  void Null() { Code(TypeCode::kNull); }
  void TypedByte(uint8_t v) {
    Code(TypeCode::kByte);
    self().U8(v);
  }
  void TypedInt16(int16_t v) {
    Code(TypeCode::kInt16);
    Int16Content(v);
  }
  void TypedInt(int32_t v) {
    Code(TypeCode::kInt);
    IntContent(v);
  }
  void TypedInt64(int64_t v) {
    Code(TypeCode::kInt64);
    Int64Content(v);
  }
  void TypedFloat(float v) {
    Code(TypeCode::kFloat);
    FloatContent(v);
  }
  // 07, then bits 23..0 of `v` (bits 31..24 are dropped).
  void Int24(int32_t v) {
    Code(TypeCode::kInt24);
    self().BigEndian(static_cast<uint32_t>(v), 3);
  }
  // 11, the length as 1 byte, the bytes.
  void TinyString(std::string_view text) {
    Code(TypeCode::kTinyString);
    Counted(text, 1);
  }
  // 12, the length as 2 bytes, the bytes.
  void SmallString(std::string_view text) {
    Code(TypeCode::kSmallString);
    Counted(text, 2);
  }
  // 13, the length as 4 bytes, the bytes.
  void TypedString(std::string_view text) {
    Code(TypeCode::kString);
    Counted(text, 4);
  }
  // 2C, the count as 2 bytes, then each text Counted in 2 bytes. Only the
  // first 65535 texts are written. `Texts` is a sized range of texts.
  template <typename Texts>
  void Strings(const Texts& texts) {
    const size_t count = std::min<size_t>(std::size(texts), kMaxStringsCount);
    Code(TypeCode::kStrings);
    U16(static_cast<uint16_t>(count));
    for (size_t i = 0; i < count; ++i) Counted(texts[i], 2);
  }
  // 31, the count as 4 bytes, then what `body` writes: `count` typed values.
  // REQUIRES: count <= 4294967295.
  template <typename Body>
  void List(uint64_t count, Body&& body) {
    Code(TypeCode::kList);
    U32(static_cast<uint32_t>(count));
    body();
  }
  // 32, the count as 4 bytes, then what `body` writes: `count` entries, each
  // a Key and a typed value. REQUIRES: count <= 4294967295.
  template <typename Body>
  void Map(uint64_t count, Body&& body) {
    Code(TypeCode::kMap);
    U32(static_cast<uint32_t>(count));
    body();
  }
  // A Map entry's key: Counted in 1 byte.
  void Key(std::string_view key) { Counted(key, 1); }
  // The length of `text` in `width` (1..4) bytes, then its bytes; a text
  // longer than the width can count is cut to that many bytes.
  void Counted(std::string_view text, int width) {
    text = text.substr(0, MaxCounted(width));
    self().BigEndian(text.size(), width);
    self().Bytes(text);
  }
  // The most bytes Counted(text, width) takes of a text.
  static constexpr size_t MaxCounted(int width) {
    return (size_t{1} << (8 * static_cast<unsigned>(width))) - 1;
  }

  template <typename Layout>
  void Bounded(Layout&& layout) {
    layout(self());
  }

 private:
  Sink& self() { return static_cast<Sink&>(*this); }
  void Code(TypeCode code) { self().U8(static_cast<uint8_t>(code)); }
  static std::string_view AsText(const Ipv4Address& address) {
    return {reinterpret_cast<const char*>(address.data()), address.size()};
  }
  // A fixed-width raw form: the width as its own size prefix, the bytes.
  void Fixed(uint64_t bits, int width) {
    self().U8(static_cast<uint8_t>(width));
    self().BigEndian(bits, width);
  }
};

// Measures a layout: its length, without writing anything.
class LengthSink : public ByteSinkForms<LengthSink> {
 public:
  size_t Length() const { return length_; }

  void U8(uint8_t) { length_ += 1; }
  void BigEndian(uint64_t, int n) { length_ += static_cast<size_t>(n); }
  void Bytes(std::string_view text) { length_ += text.size(); }
  void SizePrefix(uint64_t size) { length_ += SizePrefixLength(size); }
  template <typename Body>
  void Sized(Body&& body) {
    const size_t start = length_;
    body();
    length_ += SizePrefixLength(length_ - start);
  }

 private:
  size_t length_ = 0;
};

// The most bytes a layout can take when an UncheckedSink writes it: every
// Number at its widest (its width byte and 8 bytes), everything else as it
// is, a sized part's prefix as wide as its body's bound needs; and 8 bytes
// more, for the wide store of the last value. Most of it folds to constants.
class BoundSink : public ByteSinkForms<BoundSink> {
 public:
  size_t Bound() const { return bound_ + sizeof(uint64_t); }

  void U8(uint8_t) { bound_ += 1; }
  void BigEndian(uint64_t, int n) { bound_ += static_cast<size_t>(n); }
  void Bytes(std::string_view text) { bound_ += text.size(); }
  void SizePrefix(uint64_t size) { bound_ += SizePrefixLength(size); }
  template <typename Body>
  void Sized(Body&& body) {
    const size_t start = bound_;
    body();
    bound_ += SizePrefixLength(bound_ - start);
  }
  // Without the width of the value or the parsing of the text.
  void Number(int64_t) { bound_ += 1 + sizeof(uint64_t); }
  void NumberContent(int64_t) { bound_ += sizeof(uint64_t); }
  void Ipv4(std::string_view) { bound_ += 5; }
  void Ipv4Content(std::string_view) { bound_ += 4; }

 private:
  size_t bound_ = 0;
};

// Writes a layout at a pointer with room for what a BoundSink counted for
// it, without checking the room: the write path of AppendSink::Bounded.
// Sized parts as AppendSink's: one byte reserved, widened in place (inside
// the counted room) only for a body of 128 bytes or more.
class UncheckedSink : public ByteSinkForms<UncheckedSink> {
 public:
  explicit UncheckedSink(uint8_t* p) : p_(p) {}
  // Where the next byte would go.
  uint8_t* End() const { return p_; }

  void U8(uint8_t v) { *p_++ = v; }
  void BigEndian(uint64_t bits, int n) { p_ = PutLowBytesWide(p_, bits, n); }
  void Bytes(std::string_view text) {
    if (!text.empty()) std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }
  void SizePrefix(uint64_t size) { p_ = PutSizePrefix(p_, size); }
  template <typename Body>
  void Sized(Body&& body) {
    uint8_t* const prefix = p_++;
    body();
    const size_t size = static_cast<size_t>(p_ - prefix - 1);
    if (size < 128) [[likely]] {
      *prefix = static_cast<uint8_t>(size);
      return;
    }
    p_ = Widen(prefix, size);
  }

 private:
  // Places the prefix of the `size` bytes after `prefix`, moving them along
  // by the bytes it takes beyond that one; returns their new end.
  static uint8_t* Widen(uint8_t* prefix, size_t size);

  uint8_t* p_;
};

// Writes a layout in one run at the end of a ByteBuffer's storage. A sized part
// reserves one byte for its size prefix, which is all a body of up to 127
// bytes needs; a longer body is moved along in place by the bytes its wider
// prefix takes (the only copy, and only of the parts that need it). The
// storage grows in steps and is cut back to what was written by Finish().
//
// The write position and the room's ends are plain pointers that nothing
// outside the sink can reach: growing hands new ones back by value instead of
// through the sink's address. So a layout that is inlined whole keeps them in
// registers, and the byte stores (which may alias any object whose address
// has escaped) do not force them to be reloaded from memory after every byte.
class AppendSink : public ByteSinkForms<AppendSink> {
 public:
  // Appends after what `bytes` holds. `expected` is the length the layout is
  // expected to write (0 when unknown): room for it is made at once.
  explicit AppendSink(ByteStorage& bytes, size_t expected = 0) : bytes_(bytes) {
    start_ = bytes.size();
    At(expected > 0 ? Grow(bytes, start_, start_, expected)
                    : Position{bytes.data(), start_, start_});
  }

  void U8(uint8_t v) {
    Room(1);
    *p_++ = v;
  }
  void BigEndian(uint64_t bits, int n) {
    // One wide store: the bytes it puts past the value are inside the room
    // and are overwritten by the next writes or cut by Finish().
    Room(sizeof(uint64_t));
    p_ = PutLowBytesWide(p_, bits, n);
  }
  void Bytes(std::string_view text) {
    Room(text.size());
    if (!text.empty()) std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }
  void SizePrefix(uint64_t size) {
    Room(kMaxSizePrefixLength);
    p_ = PutSizePrefix(p_, size);
  }
  template <typename Body>
  void Sized(Body&& body) {
    Room(1);
    // An offset, not a pointer: the body may move the storage's bytes.
    const size_t prefix = Offset();
    ++p_;
    body();
    const size_t size = Offset() - prefix - 1;
    if (size < 128) [[likely]] {
      base_[prefix] = static_cast<uint8_t>(size);
      return;
    }
    At(Widen(bytes_, prefix, size, Offset(), start_));
  }
  template <typename Layout>
  void Bounded(Layout&& layout) {
    BoundSink bound;
    layout(bound);
    Room(bound.Bound());
    UncheckedSink unchecked(p_);
    layout(unchecked);
    p_ = unchecked.End();
  }
  // Cuts the storage to the bytes written.
  void Finish() { Cut(bytes_, Offset()); }

 private:
  // The storage's bytes and the write position in them, as growing leaves
  // them.
  struct Position {
    uint8_t* base;
    size_t offset;
    size_t size;
  };
  void At(Position at) {
    base_ = at.base;
    p_ = at.base + at.offset;
    end_ = at.base + at.size;
  }
  size_t Offset() const { return static_cast<size_t>(p_ - base_); }
  void Room(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) [[unlikely]]
      At(Grow(bytes_, start_, Offset(), n));
  }
  // Makes room for at least `n` bytes after `offset` (nothing for n == 0).
  static Position Grow(ByteStorage& bytes, size_t start, size_t offset, size_t n);
  // Places the prefix of the `size` bytes after the byte at `prefix`, moving
  // them along by the bytes the prefix takes beyond that one; `offset` is
  // the write position before.
  static Position Widen(ByteStorage& bytes, size_t prefix, size_t size, size_t offset,
                        size_t start);
  static void Cut(ByteStorage& bytes, size_t size);

  ByteStorage& bytes_;
  size_t start_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* p_ = nullptr;
  uint8_t* end_ = nullptr;
};

// Appends what `layout` writes to `out`, in one run. On a throw `out` is
// left as it was. `expected` as for AppendSink.
template <typename Layout>
[[gnu::flatten]] void WriteLayout(ByteBuffer& out, Layout&& layout, size_t expected = 0) {
  ByteStorage& bytes = out.MutableBytes();
  const size_t start = bytes.size();
  try {
    AppendSink sink(bytes, expected);
    layout(sink);
    sink.Finish();
  } catch (...) {
    bytes.resize(start);
    throw;
  }
}

// WriteLayout of `layout` run through Bounded: for records whose bound is
// cheap to add up (most of it folds to constants), one room check and one
// growth at most for the whole record. The layout runs twice.
template <typename Layout>
void WriteBoundedLayout(ByteBuffer& out, Layout&& layout) {
  WriteLayout(out, [&layout](auto& s) { s.Bounded(layout); });
}

// The length of what `layout` writes.
template <typename Layout>
size_t LayoutLength(Layout&& layout) {
  LengthSink length;
  layout(length);
  return length.Length();
}

}  // namespace halvoren::wire
