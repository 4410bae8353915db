// Segment layout: see segment_format.h.
#include "agent/spool/segment_format.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "utils/coding.h"

namespace halvoren::agent::spool {
namespace {

// Turns segment headers and records into bytes and back. AppendRecord and ParseRecord mirror each
// other: a fixed prefix gives length and checksum, and the checksum covers all that follows it.
// The parser reports bad or partial input through its status, and the bytes it returns are a view
// into the input.
constexpr uint8_t kMagic[8] = {'H', 'L', 'V', 'S', 'P', 'O', 'O', 'L'};

uint32_t Crc(std::span<const uint8_t> bytes) {
  // zlib takes at most 4 GiB per call; a record is far smaller.
  return static_cast<uint32_t>(
      ::crc32(::crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

}  // namespace

void EncodeSegmentHeader(uint64_t consumed, uint8_t (&out)[kSegmentHeaderSize]) {
  std::memcpy(out, kMagic, sizeof kMagic);
  utils::EncodeBig32(out + 8, kSegmentVersion);
  utils::EncodeBig32(out + 12, 0);
  utils::EncodeBig64(out + kConsumedFieldOffset, consumed);
}

// Yields the same bytes as the header's last field, so the offset can be overwritten in place.
void EncodeConsumed(uint64_t consumed, uint8_t (&out)[8]) { utils::EncodeBig64(out, consumed); }

std::optional<uint64_t> DecodeSegmentHeader(std::span<const uint8_t> bytes) {
  if (bytes.size() < kSegmentHeaderSize) return std::nullopt;
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  if (utils::DecodeBig32(bytes.data() + 8) != kSegmentVersion) return std::nullopt;
  if (utils::DecodeBig32(bytes.data() + 12) != 0) return std::nullopt;
  return utils::DecodeBig64(bytes.data() + kConsumedFieldOffset);
}

// For 100 bytes of frames the length field holds 112 and the record takes 120 bytes. `bytes` must
// not point into `out`, because the resize may move its storage.
void AppendRecord(std::span<const uint8_t> bytes, uint64_t frames, uint32_t transactions,
                  std::vector<uint8_t>& out) {
  const size_t start = out.size();
  out.resize(start + EncodedRecordSize(bytes.size()));
  uint8_t* p = out.data() + start;
  utils::EncodeBig32(p, static_cast<uint32_t>(kRecordMetaSize + bytes.size()));
  utils::EncodeBig64(p + kRecordPrefixSize, frames);
  utils::EncodeBig32(p + kRecordPrefixSize + 8, transactions);
  if (!bytes.empty())
    std::memcpy(p + kRecordPrefixSize + kRecordMetaSize, bytes.data(), bytes.size());
  const std::span<const uint8_t> covered(p + kRecordPrefixSize, kRecordMetaSize + bytes.size());
  // Computed last, over the counts and the frames already in place; the length field itself is not
  // covered.
  utils::EncodeBig32(p + 4, Crc(covered));
}

ParsedRecord ParseRecord(std::span<const uint8_t> input) {
  ParsedRecord out;
  if (input.size() < kRecordPrefixSize) {
    out.status = ParsedRecord::Status::kNeedMore;
    out.size = kRecordPrefixSize;
    return out;
  }
  const uint32_t length = utils::DecodeBig32(input.data());
  // Checked before the length is used as a size, since no checksum vouches for it yet.
  if (length < kRecordMetaSize || length > kRecordMetaSize + kMaxRecordBytes) {
    out.problem = "bad record length";
    return out;
  }
  out.size = kRecordPrefixSize + length;
  if (input.size() < out.size) {
    out.status = ParsedRecord::Status::kNeedMore;
    return out;
  }
  const std::span<const uint8_t> covered = input.subspan(kRecordPrefixSize, length);
  if (Crc(covered) != utils::DecodeBig32(input.data() + 4)) {
    out.problem = "checksum mismatch";
    return out;
  }
  out.status = ParsedRecord::Status::kRecord;
  out.frames = utils::DecodeBig64(covered.data());
  out.transactions = utils::DecodeBig32(covered.data() + 8);
  out.bytes = covered.subspan(kRecordMetaSize);
  return out;
}

}  // namespace halvoren::agent::spool
