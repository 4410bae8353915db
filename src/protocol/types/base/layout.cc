// Growing the room of a one-run layout write and widening a size prefix.
#include "protocol/types/base/layout.h"

#include <algorithm>

namespace halvoren::wire {

void AppendSink::Grow(size_t n) {
  const size_t offset = Offset();
  // Steps as large as what this layout has written so far (64 bytes at
  // least), so a long record grows the vector a few times, not per value.
  const size_t step = std::max<size_t>(64, offset - start_);
  bytes_.resize(offset + n + step);
  p_ = bytes_.data() + offset;
  end_ = bytes_.data() + bytes_.size();
}

void AppendSink::Widen(size_t prefix, size_t size) {
  const size_t extra = SizePrefixLength(size) - 1;
  Room(extra);
  uint8_t* at = bytes_.data() + prefix;
  std::memmove(at + 1 + extra, at + 1, size);
  PutSizePrefix(at, size);
  p_ += extra;
}

}  // namespace halvoren::wire
