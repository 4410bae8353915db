// RawReader: a strict, bounds-checked reader of the raw value forms that the
// gateway's records are made of (size prefixes, fixed-width numbers, Pack
// bodies). Unlike the lenient typed decoding, every shortfall, bad size
// prefix or leftover byte is an error, raised as DecodeError, so a record
// either decodes exactly or is shown as hex. It never reads past its span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvoren::collector {

class DecodeError : public std::runtime_error {
 public:
  explicit DecodeError(const std::string& what) : std::runtime_error(what) {}
};

class RawReader {
 public:
  RawReader() = default;
  explicit RawReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t Remaining() const { return bytes_.size() - pos_; }
  bool AtEnd() const { return Remaining() == 0; }
  std::span<const uint8_t> Rest() const { return bytes_.subspan(pos_); }

  // Big-endian fixed-width reads. Throw when too few bytes are left.
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  uint64_t U64();
  // The next n bytes. Throws when fewer are left.
  std::span<const uint8_t> Take(uint64_t n);

  // A size prefix: 00..7F is the size; F8..FE announce 8..2 size bytes.
  // Any other first byte, or missing size bytes, throw.
  uint64_t SizePrefix();
  // One raw-form element: a size prefix and that many bytes, returned as a
  // reader over the content (the bytes after the prefix).
  RawReader Element();

  // Throws when bytes are left; `what` names the thing that should have
  // ended here.
  void ExpectEnd(std::string_view what) const;

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// The big-endian two's-complement value of 1 to 8 bytes, sign-extended.
// Throws for 0 or more than 8 bytes.
int64_t SignExtend(std::span<const uint8_t> bytes);

// Reads a Pack body (its content form): the element count as a size prefix,
// then the elements. Each element is handed out as a reader over its content;
// an absent element is an empty one.
class PackReader {
 public:
  // Reads the count. Throws when the count cannot be read or is larger than
  // the bytes left could hold (each element takes at least one byte).
  explicit PackReader(RawReader body);

  uint64_t Count() const { return count_; }
  uint64_t Index() const { return index_; }
  bool HasNext() const { return index_ < count_; }
  // The next element's content. Throws after the last one.
  RawReader Next();
  // Throws unless every element was read and no byte is left over.
  void Finish() const;

 private:
  RawReader body_;
  uint64_t count_ = 0;
  uint64_t index_ = 0;
};

}  // namespace halvoren::collector
