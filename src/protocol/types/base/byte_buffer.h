// ByteBuffer: growable bytes with a read position. Every wire value and
// record appends itself to one; Decode reads one back. Growing leaves the new
// room unset (ByteStorage), as every writer fills what it grows.
//
// Writes append big-endian integers and bytes at the end. Reads are lenient,
// as the data server decoding requires: a fixed-size read with too few bytes
// left consumes what is left and yields 0; a read never goes past the end.
#pragma once

#include <algorithm>
#include <asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/layer.h"
#include "protocol/types/base/byte_storage.h"
#include "utils/coding.h"

namespace halvoren::wire {

// A ByteBuffer's bytes, read-only. Compares with, and converts to, a byte
// vector (a copy) and an asio buffer (a view), as the vector it replaces did.
class ByteView : public std::span<const uint8_t> {
 public:
  using std::span<const uint8_t>::span;
  using const_iterator = iterator;

  operator std::vector<uint8_t>() const {  // NOLINT(google-explicit-constructor)
    return {begin(), end()};
  }
  operator asio::const_buffer() const {  // NOLINT(google-explicit-constructor)
    return {data(), size()};
  }
  friend bool operator==(ByteView a, ByteView b) { return std::ranges::equal(a, b); }
};

class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(const std::vector<uint8_t>& bytes) : data_(bytes) {}
  ByteBuffer(const uint8_t* data, size_t size) : data_({data, size}) {}
  explicit ByteBuffer(std::span<const uint8_t> bytes) : data_(bytes) {}

  // --- writing ---
  void AppendU8(uint8_t v) { data_.push_back(v); }
  void AppendU16(uint16_t v) {
    uint8_t b[2];
    utils::EncodeBig16(b, v);
    Append(b, 2);
  }
  void AppendU32(uint32_t v) {
    uint8_t b[4];
    utils::EncodeBig32(b, v);
    Append(b, 4);
  }
  void AppendU64(uint64_t v) {
    uint8_t b[8];
    utils::EncodeBig64(b, v);
    Append(b, 8);
  }
  void Append(const uint8_t* p, size_t n) { data_.append(p, n); }
  void Append(std::span<const uint8_t> bytes) { Append(bytes.data(), bytes.size()); }
  void Append(std::string_view text) {
    Append(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  // Overwrites bytes already written at `pos` (used to back-fill lengths).
  // REQUIRES: pos + bytes.size() <= Size().
  void Overwrite(size_t pos, std::span<const uint8_t> bytes);
  // Inserts `bytes` at `pos`, shifting what follows. REQUIRES: pos <= Size().
  void Insert(size_t pos, std::span<const uint8_t> bytes);
  void Reserve(size_t n) { data_.reserve(n); }

  // --- reading (lenient) ---
  size_t Remaining() const { return data_.size() - read_pos_; }
  bool Empty() const { return Remaining() == 0; }
  uint8_t ReadU8();
  uint16_t ReadU16();
  uint32_t ReadU32();
  uint64_t ReadU64();
  // Takes up to `n` bytes from the front (fewer when fewer are left).
  std::span<const uint8_t> Take(size_t n);
  // The unread bytes.
  std::span<const uint8_t> Unread() const {
    return {data_.data() + read_pos_, data_.size() - read_pos_};
  }
  // Marks every unread byte as read.
  void Drain() { read_pos_ = data_.size(); }

  // --- whole buffer ---
  const uint8_t* Data() const { return data_.data(); }
  size_t Size() const { return data_.size(); }  // all bytes, read or not
  void Clear() {
    data_.clear();
    read_pos_ = 0;
  }
  ByteView Bytes() const { return {data_.data(), data_.size()}; }
  // The storage, for writers that size it and fill it in place.
  ByteStorage& MutableBytes() { return data_; }

 private:
  ByteStorage data_;
  size_t read_pos_ = 0;
};

}  // namespace halvoren::wire
