// Size prefixes and integer widths of the raw forms.
#include "protocol/types/base/size_prefix.h"

namespace halvoren::wire {

size_t EncodeSizePrefix(uint64_t size, uint8_t (&buf)[kMaxSizePrefixLength]) {
  return static_cast<size_t>(PutSizePrefix(buf, size) - buf);
}

// 127 gives 7F, but 128 gives FE 00 80: the width rule keeps room for a sign bit.
void WriteSizeByte(uint64_t size, ByteBuffer& out) {
  if (size < 128) {
    out.AppendU8(static_cast<uint8_t>(size));
    return;
  }
  uint8_t buf[kMaxSizePrefixLength];
  out.Append(buf, EncodeSizePrefix(size, buf));
}

void AppendLowBytes(int64_t v, int width, ByteBuffer& out) {
  uint8_t buf[8];
  out.Append(buf, static_cast<size_t>(PutLowBytes(buf, static_cast<uint64_t>(v), width) - buf));
}

SizePrefixScope::SizePrefixScope(ByteBuffer& out) : out_(out), prefix_pos_(out.Size()) {
  out_.AppendU8(0);
}

void SizePrefixScope::Finish() {
  // The 1 taken off is the reserved byte, which is not part of the body.
  uint64_t size = out_.Size() - prefix_pos_ - 1;
  uint8_t buf[kMaxSizePrefixLength];
  size_t length = EncodeSizePrefix(size, buf);
  out_.Overwrite(prefix_pos_, {buf, 1});
  // For a 300-byte body FE has replaced the reserved byte and 01 2C go in here. An enclosing scope
  // must count these bytes too, hence innermost first.
  if (length > 1) out_.Insert(prefix_pos_ + 1, {buf + 1, length - 1});
}

}  // namespace halvoren::wire
