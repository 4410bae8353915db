// Growing the room of a one-run layout write, widening a size prefix and
// cutting the storage back: kept out of line, off the path of every value.
#include "protocol/types/base/layout.h"

#include <algorithm>

namespace halvoren::wire {

AppendSink::Position AppendSink::Grow(ByteStorage& bytes, size_t start, size_t offset, size_t n) {
  if (n > 0) {
    // Steps as large as what this layout has written so far (64 bytes at
    // least), so a long record grows the storage a few times, not per value.
    const size_t step = std::max<size_t>(64, offset - start);
    bytes.resize(offset + n + step);
  }
  return {bytes.data(), offset, bytes.size()};
}

AppendSink::Position AppendSink::Widen(ByteStorage& bytes, size_t prefix, size_t size,
                                       size_t offset, size_t start) {
  const size_t extra = SizePrefixLength(size) - 1;
  if (bytes.size() - offset < extra) Grow(bytes, start, offset, extra);
  uint8_t* at = bytes.data() + prefix;
  std::memmove(at + 1 + extra, at + 1, size);
  PutSizePrefix(at, size);
  return {bytes.data(), offset + extra, bytes.size()};
}

uint8_t* UncheckedSink::Widen(uint8_t* prefix, size_t size) {
  const size_t extra = SizePrefixLength(size) - 1;
  std::memmove(prefix + 1 + extra, prefix + 1, size);
  PutSizePrefix(prefix, size);
  return prefix + 1 + extra + size;
}

void AppendSink::Cut(ByteStorage& bytes, size_t size) { bytes.resize(size); }

}  // namespace halvoren::wire
