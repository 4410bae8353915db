/*
 * Holds the buffer's edits in place and its lenient reads. The reads move read_pos_ forward but
 * never past data_.size(), which keeps the unsigned subtractions for the bytes left from wrapping
 * around.
 */
#include "protocol/types/base/byte_buffer.h"

#include <algorithm>
#include <cstring>

namespace halvoren::wire {

void ByteBuffer::Overwrite(size_t pos, std::span<const uint8_t> bytes) {
  // memmove allows `bytes` to overlap the place it is written to.
  if (!bytes.empty()) std::memmove(data_.data() + pos, bytes.data(), bytes.size());
}

void ByteBuffer::Insert(size_t pos, std::span<const uint8_t> bytes) { data_.insert(pos, bytes); }

namespace {
// Reads `width` bytes big-endian; with fewer left, consumes them and yields 0.
template <int width>
uint64_t ReadBigEndian(const ByteStorage& data, size_t& pos) {
  if (data.size() - pos < static_cast<size_t>(width)) {
    pos = data.size();
    return 0;
  }
  uint64_t v = 0;
  // For the bytes 01 02 and width 2, v goes from 0 to 1 to 258.
  for (int i = 0; i < width; ++i) v = (v << 8) | data[pos + i];
  pos += width;
  return v;
}
}  // namespace

uint8_t ByteBuffer::ReadU8() { return static_cast<uint8_t>(ReadBigEndian<1>(data_, read_pos_)); }
uint16_t ByteBuffer::ReadU16() { return static_cast<uint16_t>(ReadBigEndian<2>(data_, read_pos_)); }
uint32_t ByteBuffer::ReadU32() { return static_cast<uint32_t>(ReadBigEndian<4>(data_, read_pos_)); }
uint64_t ByteBuffer::ReadU64() { return ReadBigEndian<8>(data_, read_pos_); }

// The span points into data_, so it must be used before the buffer is next written to or
// destroyed.
std::span<const uint8_t> ByteBuffer::Take(size_t n) {
  size_t k = std::min(n, Remaining());
  std::span<const uint8_t> out{data_.data() + read_pos_, k};
  read_pos_ += k;
  return out;
}

}  // namespace halvoren::wire
