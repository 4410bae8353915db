// Helpers shared by the profile encodings: raw lengths of values whose size
// is known before they are written (so a Pack's size prefix can be written
// first instead of back-filled), and the remote call description written
// straight from its three fields.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/out_remote_call.h"

namespace halvoren::profile::raw {

// The length of the size prefix of `size` (1 to 9 bytes).
size_t SizePrefixLength(uint64_t size);

// The length of a String's raw form: its size prefix and its bytes.
inline size_t StringLength(std::string_view text) {
  return (text.size() < 128 ? 1 : SizePrefixLength(text.size())) + text.size();
}

// IntegerWidth of the wire values, from the bit length of the magnitude.
inline int Width(int64_t v) {
  const uint64_t magnitude =
      v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  const int bits = magnitude == 0 ? 0 : 64 - std::countl_zero(magnitude);
  return bits >= 63 ? 8 : bits / 8 + 1;
}

// The length of a Number's raw form: its width byte and its content bytes.
inline size_t NumberLength(int64_t v) { return 1 + static_cast<size_t>(Width(v)); }

// Collects the raw forms of small fixed-size values on the stack and appends
// them to a ByteBuffer in one go, instead of one append per value.
// REQUIRES: at most kCapacity bytes between two Flush calls.
class Batch {
 public:
  static constexpr size_t kCapacity = 160;

  size_t Size() const { return size_; }
  // One byte as it is (a count or a size below 128).
  void U8(uint8_t v) { bytes_[size_++] = v; }
  // A size prefix.
  void SizePrefix(uint64_t size) {
    if (size < 128) {
      bytes_[size_++] = static_cast<uint8_t>(size);
    } else {
      WideSizePrefix(size);
    }
  }
  // Raw forms.
  void Number(int64_t v) {
    const int width = Width(v);
    bytes_[size_++] = static_cast<uint8_t>(width);
    const auto bits = static_cast<uint64_t>(v);
    for (int i = width - 1; i >= 0; --i) bytes_[size_++] = static_cast<uint8_t>(bits >> (8 * i));
  }
  void Byte(uint8_t v) {
    bytes_[size_++] = 1;
    bytes_[size_++] = v;
  }
  void Int16(int16_t v) {
    const auto bits = static_cast<uint16_t>(v);
    bytes_[size_++] = 2;
    bytes_[size_++] = static_cast<uint8_t>(bits >> 8);
    bytes_[size_++] = static_cast<uint8_t>(bits);
  }
  void Int(int32_t v) {
    const auto bits = static_cast<uint32_t>(v);
    bytes_[size_++] = 4;
    for (int i = 3; i >= 0; --i) bytes_[size_++] = static_cast<uint8_t>(bits >> (8 * i));
  }
  // Overwrites the byte at `pos` (a one-byte size written before its body).
  void Patch(size_t pos, uint8_t v) { bytes_[pos] = v; }
  // Appends what was collected to `out` and starts over.
  void Flush(wire::ByteBuffer& out) {
    out.Append(bytes_, size_);
    size_ = 0;
  }

 private:
  void WideSizePrefix(uint64_t size);

  uint8_t bytes_[kCapacity];
  size_t size_ = 0;
};

// The length of what WriteRemoteCallNullable(_, host, port, _) appends.
size_t RemoteCallNullableLength(std::string_view host, int64_t port);

// Appends the raw form of a present Nullable holding the content form of
// NewOutRemoteCall(call_type, host, port), byte for byte what
// wire::Nullable(OutRemoteCall) writes, without building either value.
void WriteRemoteCallNullable(records::OutRemoteCallType call_type, std::string_view host,
                             int64_t port, wire::ByteBuffer& out);
// The same, continuing `batch`: flushes it to `out` before the host's bytes
// and leaves the bytes after them in `batch` for the caller to flush.
void WriteRemoteCallNullable(records::OutRemoteCallType call_type, std::string_view host,
                             int64_t port, Batch& batch, wire::ByteBuffer& out);

}  // namespace halvoren::profile::raw
