// Layouts: a record's wire layout written once, as a callable `layout(sink)`,
// and run by the sinks below. LengthSink measures it, noting the size of
// every part that carries a size prefix in the order the parts begin;
// WriteSink then writes it into exactly that many bytes, each size prefix
// known before its body (no back-filling, no shifting, no scratch copy).
// ValueSink (value_sink.h) builds the wire values the layout stands for.
//
// What a layout calls, in wire order (all on the one sink it was given):
//   U8(byte), U32(v), Bytes(text), SizePrefix(size)  bytes as they are
//   Kind(kind)                                       the four-byte kind that opens a record
//   Byte, Int16, Int, Int64, Float, Number, String,  raw forms of the kinds
//   Ipv4
//   StringJoined(pieces)                             raw form of a String made of pieces
//   NumberContent, StringContent, Ipv4Content        content forms of those kinds
//   Absent()                                         an absent Pack element (00)
//   Pack(count, body)                                raw form of a Pack of `count` elements
//   PackContent(count, body)                         content form of such a Pack
//   Nullable(body)                                   raw form of a present Nullable
// where `body` is a callable without arguments that goes on with the sink.
// A layout must depend on its inputs alone: both runs must see the same.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/layer.h"
#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/size_prefix.h"
#include "protocol/types/base/texts.h"

namespace halvoren::wire {

// The sizes of the sized parts (Pack raw forms, present Nullables) of the
// layouts being written, in the order the parts begin.
using LayoutSizes = std::vector<size_t>;

// The forms that both byte sinks build from their primitives: U8(v),
// BigEndian(bits, n), Bytes(text), SizePrefix(size) and Sized(body) (a size
// prefix of what `body` writes, then that). These are the one coding of the
// raw and content forms: the value kinds' own writers run them too.
template <typename Sink>
class ByteSinkForms {
 public:
  void U32(uint32_t v) { self().BigEndian(v, 4); }
  void Kind(uint32_t kind) { U32(kind); }
  void Byte(uint8_t v) { Fixed(v, 1); }
  void Int16(int16_t v) { Fixed(static_cast<uint16_t>(v), 2); }
  void Int(int32_t v) { Fixed(static_cast<uint32_t>(v), 4); }
  void Int64(int64_t v) { Fixed(static_cast<uint64_t>(v), 8); }
  // The bit pattern of the IEEE 754 single, as an Int's.
  void Float(float v) { Fixed(std::bit_cast<uint32_t>(v), 4); }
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

 private:
  Sink& self() { return static_cast<Sink&>(*this); }
  static std::string_view AsText(const Ipv4Address& address) {
    return {reinterpret_cast<const char*>(address.data()), address.size()};
  }
  // A fixed-width raw form: the width as its own size prefix, the bytes.
  void Fixed(uint64_t bits, int width) {
    self().U8(static_cast<uint8_t>(width));
    self().BigEndian(bits, width);
  }
};

// Measures a layout: its length and the size of each sized part.
class LengthSink : public ByteSinkForms<LengthSink> {
 public:
  // Sizes are appended to `sizes`.
  explicit LengthSink(LayoutSizes& sizes) : sizes_(sizes) {}
  size_t Length() const { return length_; }

  void U8(uint8_t) { length_ += 1; }
  void BigEndian(uint64_t, int n) { length_ += static_cast<size_t>(n); }
  void Bytes(std::string_view text) { length_ += text.size(); }
  void SizePrefix(uint64_t size) { length_ += SizePrefixLength(size); }
  template <typename Body>
  void Sized(Body&& body) {
    const size_t slot = sizes_.size();
    sizes_.push_back(0);
    const size_t start = length_;
    body();
    const size_t size = length_ - start;
    sizes_[slot] = size;
    length_ += SizePrefixLength(size);
  }

 private:
  LayoutSizes& sizes_;
  size_t length_ = 0;
};

// Writes a layout measured by a LengthSink into the room measured for it.
// Every write checks that it stays inside the room and every sized part that
// its body wrote the measured size: a layout that does not depend on its
// inputs alone throws std::logic_error instead of writing past the room.
class WriteSink : public ByteSinkForms<WriteSink> {
 public:
  // `sizes` from index `first` on are the sizes the LengthSink noted.
  WriteSink(std::span<uint8_t> room, const LayoutSizes& sizes, size_t first)
      : p_(room.data()), end_(room.data() + room.size()), sizes_(sizes), next_size_(first) {}

  void U8(uint8_t v) {
    Room(1);
    *p_++ = v;
  }
  void BigEndian(uint64_t bits, int n) {
    // Away from the room's end, one wide store; the bytes it puts past the
    // value are inside the room and the layout's next writes cover them.
    if (static_cast<size_t>(end_ - p_) >= sizeof(uint64_t)) [[likely]] {
      p_ = PutLowBytesWide(p_, bits, n);
      return;
    }
    Room(static_cast<size_t>(n));
    p_ = PutLowBytes(p_, bits, n);
  }
  void Bytes(std::string_view text) {
    Room(text.size());
    if (!text.empty()) std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }
  void SizePrefix(uint64_t size) {
    Room(SizePrefixLength(size));
    p_ = PutSizePrefix(p_, size);
  }
  template <typename Body>
  void Sized(Body&& body) {
    if (next_size_ >= sizes_.size()) [[unlikely]]
      Mismatch();
    const size_t size = sizes_[next_size_++];
    SizePrefix(size);
    const uint8_t* start = p_;
    body();
    if (static_cast<size_t>(p_ - start) != size) [[unlikely]]
      Mismatch();
  }
  // Throws unless the room is exactly full and every size was used.
  void Finish() const {
    if (p_ != end_ || next_size_ != sizes_.size()) Mismatch();
  }

 private:
  void Room(size_t n) const {
    if (static_cast<size_t>(end_ - p_) < n) [[unlikely]]
      Mismatch();
  }
  [[noreturn]] static void Mismatch();

  uint8_t* p_;
  uint8_t* const end_;
  const LayoutSizes& sizes_;
  size_t next_size_;
};

// The sizes list shared by the WriteLayout calls of this thread (each uses
// the part past what an enclosing call holds, and gives it back).
LayoutSizes& ThreadLayoutSizes();

// Appends what `layout` writes to `out`: measured first, then written into
// exactly the measured bytes. On a throw `out` is left as it was.
template <typename Layout>
void WriteLayout(ByteBuffer& out, Layout&& layout) {
  LayoutSizes& sizes = ThreadLayoutSizes();
  const size_t first = sizes.size();
  LengthSink length(sizes);
  layout(length);
  std::vector<uint8_t>& bytes = out.MutableBytes();
  const size_t start = bytes.size();
  bytes.resize(start + length.Length());
  try {
    WriteSink write({bytes.data() + start, length.Length()}, sizes, first);
    layout(write);
    write.Finish();
  } catch (...) {
    bytes.resize(start);
    sizes.resize(first);
    throw;
  }
  sizes.resize(first);
}

// The length of what `layout` writes.
template <typename Layout>
size_t LayoutLength(Layout&& layout) {
  LayoutSizes& sizes = ThreadLayoutSizes();
  const size_t first = sizes.size();
  LengthSink length(sizes);
  layout(length);
  sizes.resize(first);
  return length.Length();
}

}  // namespace halvoren::wire
