// The size prefix (`writeSizeByte`) and the integer width rule shared by the
// raw forms: sizes 0..127 take one byte; larger sizes a header byte 256 - n
// followed by the size in n big-endian bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/types/base/byte_buffer.h"

namespace halvoren::wire {

// The longest size prefix: a header byte and 8 size bytes.
inline constexpr size_t kMaxSizePrefixLength = 9;

// The smallest n in 1..8 with |v| <= 2^(8n-1) - 1; 8 for INT64_MIN.
int IntegerWidth(int64_t v);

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
// the one reserved byte.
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
