// ByteStorage: the owned, growable bytes under a ByteBuffer. Unlike a byte
// vector it leaves the room it grows into unset: writers grow it and then
// fill that room (a record's layout, a frame read from the socket, TLS
// records), so zeroing it first would be work thrown away.
//
// Its members are named as a vector's are, so that the code that sized and
// cut a vector sizes and cuts this the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "protocol/layer.h"

namespace halvoren::wire {

class ByteStorage {
 public:
  ByteStorage() = default;
  explicit ByteStorage(std::span<const uint8_t> bytes) { append(bytes.data(), bytes.size()); }
  ByteStorage(const ByteStorage& other) : ByteStorage(std::span(other.data(), other.size())) {}
  ByteStorage& operator=(const ByteStorage& other);
  ByteStorage(ByteStorage&& other) noexcept
      : bytes_(std::move(other.bytes_)), size_(other.size_), capacity_(other.capacity_) {
    other.size_ = 0;
    other.capacity_ = 0;
  }
  ByteStorage& operator=(ByteStorage&& other) noexcept;
  ~ByteStorage() = default;

  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }

  // Makes the size `n`. Bytes that a growth adds are left unset: the caller
  // writes them. The capacity grows at least twofold when it grows, as a
  // vector's does.
  void resize(size_t n) {
    if (n > capacity_) [[unlikely]]
      Reallocate(Grown(n));
    size_ = n;
  }
  // Makes the capacity at least `n` (exactly `n` when it grows).
  void reserve(size_t n) {
    if (n > capacity_) Reallocate(n);
  }
  void clear() { size_ = 0; }

  void push_back(uint8_t v) {
    if (size_ == capacity_) [[unlikely]]
      Reallocate(Grown(size_ + 1));
    bytes_[size_++] = v;
  }
  // Appends `n` bytes from `p`, which may point into this storage.
  void append(const uint8_t* p, size_t n) {
    if (n > capacity_ - size_) [[unlikely]] {
      AppendGrowing(p, n);
      return;
    }
    if (n > 0) std::memcpy(bytes_.get() + size_, p, n);
    size_ += n;
  }
  // Inserts `bytes` at `pos`, shifting what follows; `bytes` may point into
  // this storage. REQUIRES: pos <= size().
  void insert(size_t pos, std::span<const uint8_t> bytes);

 private:
  // The capacity for a growth to at least `n` bytes.
  size_t Grown(size_t n) const { return n > 2 * capacity_ ? n : 2 * capacity_; }
  // Moves the bytes into a new block of `capacity` bytes; returns the old
  // block.
  std::unique_ptr<uint8_t[]> Reallocate(size_t capacity);
  void AppendGrowing(const uint8_t* p, size_t n);

  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace halvoren::wire
