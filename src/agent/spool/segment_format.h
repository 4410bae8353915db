// The layout of a spool segment file, described once: a header, then
// records, each one batch of whole frames. Pure encoding and parsing, no
// I/O: the bytes parsed come from a file on disk and are not trusted.
//
//   header  [magic "HLVSPOOL" 8][version u32 = 1][reserved u32 = 0]
//           [consumed u64: offset of the first record not yet handed out]
//   record  [length u32: of what follows the checksum][crc32 u32 of that]
//           [frames u64][transactions u32][bytes]
// Integers are big-endian; the checksum is zlib's CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "agent/layer.h"

namespace halvoren::agent::spool {

inline constexpr size_t kSegmentHeaderSize = 24;
// Where the "consumed" offset sits in the header (8 bytes, aligned).
inline constexpr size_t kConsumedFieldOffset = 16;
inline constexpr uint32_t kSegmentVersion = 1;
// Length and checksum.
inline constexpr size_t kRecordPrefixSize = 8;
// Frames and transactions.
inline constexpr size_t kRecordMetaSize = 12;
// The most bytes one record may hold: a larger length is taken as corrupt,
// so that a bad length never makes a reader allocate what it says.
inline constexpr size_t kMaxRecordBytes = size_t{16} << 20;

// The header of a segment whose first unconsumed record is at `consumed`.
void EncodeSegmentHeader(uint64_t consumed, uint8_t (&out)[kSegmentHeaderSize]);
void EncodeConsumed(uint64_t consumed, uint8_t (&out)[8]);

// The "consumed" offset of a valid header, or nullopt when `bytes` is short
// or its magic, version or reserved field is not ours.
std::optional<uint64_t> DecodeSegmentHeader(std::span<const uint8_t> bytes);

// The size on disk of a record of `payload` bytes.
constexpr size_t EncodedRecordSize(size_t payload) {
  return kRecordPrefixSize + kRecordMetaSize + payload;
}

// Appends the record of `bytes` to `out`.
// REQUIRES: bytes.size() <= kMaxRecordBytes.
void AppendRecord(std::span<const uint8_t> bytes, uint64_t frames, uint32_t transactions,
                  std::vector<uint8_t>& out);

struct ParsedRecord {
  enum class Status {
    kRecord,    // a whole, valid record: the fields below
    kNeedMore,  // the input ends inside a record of `size` bytes (or inside its prefix)
    kCorrupt,   // the record at the start of the input is not valid: `problem`
  };
  Status status = Status::kCorrupt;
  size_t size = 0;  // the record's size on disk (kNeedMore: at least this)
  std::span<const uint8_t> bytes;
  uint64_t frames = 0;
  uint32_t transactions = 0;
  const char* problem = "";
};

// Parses the record at the start of `input`. Never reads past its end.
ParsedRecord ParseRecord(std::span<const uint8_t> input);

}  // namespace halvoren::agent::spool
