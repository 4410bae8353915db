// The segment layout: a record reads back as written; every cut of a record
// asks for more, never yields a record; every flipped byte is caught; a
// header reads back, and one not ours is refused.
#include "agent/spool/segment_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

namespace halvoren::agent::spool {
namespace {

std::vector<uint8_t> Payload(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

TEST(SegmentFormatTest, ARecordReadsBackAsWritten) {
  for (const size_t size : {size_t{0}, size_t{1}, size_t{300}}) {
    const std::vector<uint8_t> payload = Payload(size);
    std::vector<uint8_t> encoded = {9, 9};  // appended after what is there
    AppendRecord(payload, 0x0102030405060708ULL, 0xA0B0C0D0U, encoded);
    ASSERT_EQ(encoded.size(), 2 + EncodedRecordSize(size));
    encoded.push_back(0xEE);  // what follows the record is not read
    const ParsedRecord parsed = ParseRecord(std::span(encoded).subspan(2));
    ASSERT_EQ(parsed.status, ParsedRecord::Status::kRecord);
    EXPECT_EQ(parsed.size, EncodedRecordSize(size));
    EXPECT_EQ(parsed.frames, 0x0102030405060708ULL);
    EXPECT_EQ(parsed.transactions, 0xA0B0C0D0U);
    EXPECT_EQ(std::vector<uint8_t>(parsed.bytes.begin(), parsed.bytes.end()), payload);
  }
}

TEST(SegmentFormatTest, EveryCutAsksForMoreAndEveryFlippedByteIsCaught) {
  std::vector<uint8_t> encoded;
  AppendRecord(Payload(40), 3, 4, encoded);
  for (size_t cut = 0; cut < encoded.size(); ++cut) {
    const ParsedRecord parsed = ParseRecord(std::span(encoded).first(cut));
    EXPECT_EQ(parsed.status, ParsedRecord::Status::kNeedMore) << cut;
    EXPECT_GT(parsed.size, cut) << cut;
  }
  for (size_t at = 0; at < encoded.size(); ++at) {
    std::vector<uint8_t> bad = encoded;
    bad[at] ^= 0x10;
    const ParsedRecord parsed = ParseRecord(bad);
    // A longer length waits for bytes that are not there; anything else
    // fails the checks.
    EXPECT_NE(parsed.status, ParsedRecord::Status::kRecord) << at;
  }
}

TEST(SegmentFormatTest, RefusesALengthBeyondTheLimitBeforeReadingIt) {
  std::vector<uint8_t> encoded = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  const ParsedRecord parsed = ParseRecord(encoded);
  EXPECT_EQ(parsed.status, ParsedRecord::Status::kCorrupt);
  EXPECT_STREQ(parsed.problem, "bad record length");
  encoded = {0, 0, 0, 11, 0, 0, 0, 0};  // shorter than its own fields
  EXPECT_EQ(ParseRecord(encoded).status, ParsedRecord::Status::kCorrupt);
}

TEST(SegmentFormatTest, AHeaderReadsBackAndOneNotOursIsRefused) {
  uint8_t header[kSegmentHeaderSize];
  EncodeSegmentHeader(1234, header);
  EXPECT_EQ(DecodeSegmentHeader(header), 1234u);
  EXPECT_EQ(DecodeSegmentHeader(std::span<const uint8_t>(header).first(kSegmentHeaderSize - 1)),
            std::nullopt);
  for (const size_t at : {size_t{0}, size_t{7}, size_t{11}, size_t{15}}) {
    uint8_t bad[kSegmentHeaderSize];
    std::copy(std::begin(header), std::end(header), bad);
    bad[at] ^= 1;
    EXPECT_EQ(DecodeSegmentHeader(bad), std::nullopt) << at;
  }
}

}  // namespace
}  // namespace halvoren::agent::spool
