/*
 * Decodes big-endian numbers, size-prefixed elements and packs from a byte span. Reads go through
 * Take, which checks the length and advances the position; the results are views into the caller's
 * bytes, which must outlive them.
 */
#include "collector/raw_reader.h"

#include <fmt/format.h>

namespace halvoren::collector {

std::span<const uint8_t> RawReader::Take(uint64_t n) {
  // Comparing with what is left, not adding to the position, keeps a huge 64-bit n from
  // overflowing. On a throw the position has not moved.
  if (n > Remaining()) {
    throw DecodeError(fmt::format("truncated: need {} bytes, {} left", n, Remaining()));
  }
  auto out = bytes_.subspan(pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return out;
}

uint8_t RawReader::U8() { return Take(1)[0]; }

uint16_t RawReader::U16() {
  auto b = Take(2);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint32_t RawReader::U32() {
  auto b = Take(4);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

uint64_t RawReader::U64() {
  // Read in its own statement because the operands of | have no fixed evaluation order, and the
  // halves could be swapped.
  uint64_t high = U32();
  return high << 32 | U32();
}

uint64_t RawReader::SizePrefix() {
  uint8_t first = U8();
  if (first <= 0x7F) return first;
  if (first < 0xF8 || first == 0xFF) {
    throw DecodeError(fmt::format("bad size prefix {:#04x}", first));
  }
  // FE 01 00 gives n = 2 and size 256.
  int n = 256 - first;  // 2..8
  uint64_t size = 0;
  for (uint8_t b : Take(static_cast<uint64_t>(n))) size = size << 8 | b;
  return size;
}

RawReader RawReader::Element() {
  uint64_t size = SizePrefix();
  return RawReader(Take(size));
}

void RawReader::ExpectEnd(std::string_view what) const {
  if (!AtEnd()) throw DecodeError(fmt::format("{} trailing bytes after {}", Remaining(), what));
}

int64_t SignExtend(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > 8) {
    throw DecodeError(fmt::format("number of {} bytes (1 to 8 expected)", bytes.size()));
  }
  // Starting from all ones carries the sign: FF 38 yields -200, while 00 C8 yields 200.
  uint64_t v = (bytes[0] & 0x80) ? ~uint64_t{0} : 0;
  for (uint8_t b : bytes) v = v << 8 | b;
  return static_cast<int64_t>(v);
}

PackReader::PackReader(RawReader body) : body_(body) {
  count_ = body_.SizePrefix();
  if (count_ > body_.Remaining()) {
    throw DecodeError(fmt::format("pack of {} elements in {} bytes", count_, body_.Remaining()));
  }
}

RawReader PackReader::Next() {
  if (!HasNext()) throw DecodeError(fmt::format("pack has only {} elements", count_));
  ++index_;
  return body_.Element();
}

void PackReader::Finish() const {
  if (index_ != count_) {
    throw DecodeError(fmt::format("pack of {} elements, {} read", count_, index_));
  }
  body_.ExpectEnd("pack");
}

}  // namespace halvoren::collector
