// The size prefix (`writeSizeByte`) and the integer width rule shared by the
// raw forms: sizes 0..127 take one byte; larger sizes a header byte 256 - n
// followed by the size in n big-endian bytes. The inline writers put bytes
// at a pointer the caller has sized; the others append to a ByteBuffer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/layer.h"
#include "protocol/types/base/byte_buffer.h"

namespace halvoren::wire {

// The longest size prefix: a header byte and 8 size bytes.
inline constexpr size_t kMaxSizePrefixLength = 9;

// The smallest n in 1..8 with magnitude <= 2^(8n-1) - 1; 8 when none fits.
// That is one byte per 8 bits of the magnitude plus a sign bit.
inline int WidthOfMagnitude(uint64_t magnitude) {
  const int bits = 64 - std::countl_zero(magnitude);  // 0 for a zero magnitude
  return bits >= 63 ? 8 : bits / 8 + 1;
}

// The smallest n in 1..8 with |v| <= 2^(8n-1) - 1; 8 for INT64_MIN.
inline int IntegerWidth(int64_t v) {
  // Unsigned negation gives the exact magnitude, 2^63 for INT64_MIN included.
  return WidthOfMagnitude(v < 0 ? uint64_t{0} - static_cast<uint64_t>(v)
                                : static_cast<uint64_t>(v));
}

// The length of the size prefix of `size` (1..9).
inline size_t SizePrefixLength(uint64_t size) {
  return size < 128 ? 1 : 1 + static_cast<size_t>(WidthOfMagnitude(size));
}

// Puts the low `width` bytes of `bits` at `p`, most significant first, and
// returns the end. REQUIRES: 1 <= width <= 8; `width` bytes of room at `p`.
inline uint8_t* PutLowBytes(uint8_t* p, uint64_t bits, int width) {
  for (int i = width - 1; i >= 0; --i) *p++ = static_cast<uint8_t>(bits >> (8 * i));
  return p;
}

// Puts the same bytes as PutLowBytes with one eight-byte store, and returns
// the end of the `width` bytes; the store's other bytes are left for the
// caller to overwrite. Cheaper than a byte at a time, where `width` varies.
// REQUIRES: 1 <= width <= 8; eight bytes of room at `p`.
inline uint8_t* PutLowBytesWide(uint8_t* p, uint64_t bits, int width) {
  // The low `width` bytes moved to the top, then stored most significant first.
  uint64_t image = bits << (64 - 8 * width);
  if constexpr (std::endian::native == std::endian::little) image = __builtin_bswap64(image);
  std::memcpy(p, &image, sizeof image);
  return p + width;
}

// Puts the size prefix of `size` at `p` and returns the end.
// REQUIRES: SizePrefixLength(size) bytes of room at `p`.
inline uint8_t* PutSizePrefix(uint8_t* p, uint64_t size) {
  if (size < 128) {
    *p = static_cast<uint8_t>(size);
    return p + 1;
  }
  const int n = WidthOfMagnitude(size);
  *p = static_cast<uint8_t>(256 - n);
  return PutLowBytes(p + 1, size, n);
}

// Appends the size prefix of `size` (`writeSizeByte`): 00..7F for sizes up to
// 127, else 256 - n followed by the size in n = width(size) bytes (n >= 2).
void WriteSizeByte(uint64_t size, ByteBuffer& out);

// Writes the size prefix of `size` into `buf` and returns its length (1..9).
size_t EncodeSizePrefix(uint64_t size, uint8_t (&buf)[kMaxSizePrefixLength]);

// Appends the low `width` bytes of v, most significant first.
// REQUIRES: 1 <= width <= 8.
void AppendLowBytes(int64_t v, int width, ByteBuffer& out);

// Writes a size-prefixed body whose length is known only after it has been
// written, without copying the body into a scratch buffer: construct before
// writing the body (one byte is reserved), call Finish() after. The body is
// shifted in place only when its size is 128 or more and so needs more than
// the one reserved byte. Only BufferSink (buffer_sink.h) uses it, for the
// generic containers (containers.h): their elements are values behind the
// RawType interface, whose lengths are known only once written. Records are
// written by AppendSink (layout.h), which widens its prefixes itself.
// REQUIRES: Finish() is called exactly once; nested scopes finish innermost
// first; nothing before the reserved byte is changed while the scope is open.
class SizePrefixScope {
 public:
  explicit SizePrefixScope(ByteBuffer& out);
  SizePrefixScope(const SizePrefixScope&) = delete;
  SizePrefixScope& operator=(const SizePrefixScope&) = delete;
  // Places the prefix of the body written since construction.
  void Finish();

 private:
  ByteBuffer& out_;
  size_t prefix_pos_;
};

}  // namespace halvoren::wire
