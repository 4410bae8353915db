// Growing, copying and inserting into a ByteStorage: off the path of every
// value written.
#include "protocol/types/base/byte_storage.h"

#include <utility>
#include <vector>

namespace halvoren::wire {

ByteStorage& ByteStorage::operator=(const ByteStorage& other) {
  if (this != &other) {
    clear();
    append(other.data(), other.size());
  }
  return *this;
}

ByteStorage& ByteStorage::operator=(ByteStorage&& other) noexcept {
  if (this != &other) {
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

std::unique_ptr<uint8_t[]> ByteStorage::Reallocate(size_t capacity) {
  // Default-initialized: the new room is not zeroed.
  std::unique_ptr<uint8_t[]> grown = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  if (size_ > 0) std::memcpy(grown.get(), bytes_.get(), size_);
  capacity_ = capacity;
  return std::exchange(bytes_, std::move(grown));
}

void ByteStorage::AppendGrowing(const uint8_t* p, size_t n) {
  // `p` may point into the old block, which is kept until it has been read.
  const std::unique_ptr<uint8_t[]> old = Reallocate(Grown(size_ + n));
  std::memcpy(bytes_.get() + size_, p, n);
  size_ += n;
}

void ByteStorage::insert(size_t pos, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  const uint8_t* own = bytes_.get();
  if (own != nullptr && bytes.data() >= own && bytes.data() < own + size_) {
    // Bytes of this storage: copied first, as shifting moves them.
    const std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    insert(pos, copy);
    return;
  }
  const size_t tail = size_ - pos;
  resize(size_ + bytes.size());
  uint8_t* at = bytes_.get() + pos;
  if (tail > 0) std::memmove(at + bytes.size(), at, tail);
  std::memcpy(at, bytes.data(), bytes.size());
}

}  // namespace halvoren::wire
