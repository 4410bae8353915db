// Big-endian integer coding for the wire formats: the data server frames and
// records, and the slave messages' length prefixes. One place for the shifts,
// so a reader or writer says what width it wants instead of spelling it out.
#pragma once

#include <cstdint>

namespace halvoren::utils {

inline void EncodeBig16(uint8_t* dst, uint16_t v) {
  dst[0] = static_cast<uint8_t>(v >> 8);
  dst[1] = static_cast<uint8_t>(v);
}

inline void EncodeBig32(uint8_t* dst, uint32_t v) {
  dst[0] = static_cast<uint8_t>(v >> 24);
  dst[1] = static_cast<uint8_t>(v >> 16);
  dst[2] = static_cast<uint8_t>(v >> 8);
  dst[3] = static_cast<uint8_t>(v);
}

inline void EncodeBig64(uint8_t* dst, uint64_t v) {
  EncodeBig32(dst, static_cast<uint32_t>(v >> 32));
  EncodeBig32(dst + 4, static_cast<uint32_t>(v));
}

inline uint16_t DecodeBig16(const uint8_t* src) {
  return static_cast<uint16_t>((uint32_t{src[0]} << 8) | uint32_t{src[1]});
}

inline uint32_t DecodeBig32(const uint8_t* src) {
  return (uint32_t{src[0]} << 24) | (uint32_t{src[1]} << 16) | (uint32_t{src[2]} << 8) |
         uint32_t{src[3]};
}

inline uint64_t DecodeBig64(const uint8_t* src) {
  return (uint64_t{DecodeBig32(src)} << 32) | DecodeBig32(src + 4);
}

}  // namespace halvoren::utils
