// Size prefixes and integer widths of the raw forms.
#include "protocol/types/base/size_prefix.h"

namespace halvoren::wire {

namespace {

// The smallest n in 1..8 with magnitude <= 2^(8n-1) - 1; 8 when none fits.
int WidthOfMagnitude(uint64_t magnitude) {
  for (int n = 1; n < 8; ++n) {
    if (magnitude <= (uint64_t{1} << (8 * n - 1)) - 1) return n;
  }
  return 8;
}

}  // namespace

int IntegerWidth(int64_t v) {
  // Unsigned negation gives the exact magnitude, 2^63 for INT64_MIN included.
  uint64_t magnitude = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return WidthOfMagnitude(magnitude);
}

size_t EncodeSizePrefix(uint64_t size, uint8_t (&buf)[kMaxSizePrefixLength]) {
  if (size < 128) {
    buf[0] = static_cast<uint8_t>(size);
    return 1;
  }
  int n = WidthOfMagnitude(size);
  buf[0] = static_cast<uint8_t>(256 - n);
  for (int i = 0; i < n; ++i) {
    buf[1 + i] = static_cast<uint8_t>(size >> (8 * (n - 1 - i)));
  }
  return static_cast<size_t>(n) + 1;
}

void WriteSizeByte(uint64_t size, ByteBuffer& out) {
  if (size < 128) {
    out.AppendU8(static_cast<uint8_t>(size));
    return;
  }
  uint8_t buf[kMaxSizePrefixLength];
  out.Append(buf, EncodeSizePrefix(size, buf));
}

void AppendLowBytes(int64_t v, int width, ByteBuffer& out) {
  auto bits = static_cast<uint64_t>(v);
  uint8_t buf[8];
  for (int i = 0; i < width; ++i) {
    buf[i] = static_cast<uint8_t>(bits >> (8 * (width - 1 - i)));
  }
  out.Append(buf, static_cast<size_t>(width));
}

SizePrefixScope::SizePrefixScope(ByteBuffer& out) : out_(out), prefix_pos_(out.Size()) {
  out_.AppendU8(0);
}

void SizePrefixScope::Finish() {
  uint64_t size = out_.Size() - prefix_pos_ - 1;
  uint8_t buf[kMaxSizePrefixLength];
  size_t length = EncodeSizePrefix(size, buf);
  out_.Overwrite(prefix_pos_, {buf, 1});
  if (length > 1) out_.Insert(prefix_pos_ + 1, {buf + 1, length - 1});
}

}  // namespace halvoren::wire
