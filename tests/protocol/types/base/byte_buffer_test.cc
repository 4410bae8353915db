// ByteBuffer: big-endian appends, the lenient reads of decoding (a short read
// yields 0 and consumes what is left), Take, and the back-fill helpers.
#include "protocol/types/base/byte_buffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "support/wire_values.h"

namespace halvoren::wire {
namespace {

using ::halvoren::testing::BufferOf;
using ::halvoren::testing::Hex;
using ::halvoren::testing::HexOf;

// Each append adds exactly the width in its name. The text and the span go in as they are, with no
// length in front: "hi" is just 68 69.
TEST(WireByteBuffer, AppendsBigEndian) {
  ByteBuffer b;
  b.AppendU8(0x01);
  b.AppendU16(0x0203);
  b.AppendU32(0x04050607);
  b.AppendU64(0x08090A0B0C0D0E0FULL);
  b.Append(std::string_view("hi"));
  const uint8_t raw[] = {0xAA, 0xBB};
  b.Append(std::span<const uint8_t>(raw));
  EXPECT_EQ(HexOf(b), "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 68 69 AA BB");
}

TEST(WireByteBuffer, FullReadsAreBigEndianAndSequential) {
  auto bytes = Hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
  ByteBuffer b = BufferOf(bytes, bytes.size());
  EXPECT_EQ(b.ReadU8(), 0x01);
  EXPECT_EQ(b.ReadU16(), 0x0203);
  EXPECT_EQ(b.ReadU32(), 0x04050607u);
  EXPECT_EQ(b.ReadU64(), 0x08090A0B0C0D0E0FULL);
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.Size(), 15u);  // Size counts read bytes too
}

// A read that needs more bytes than are left yields 0 and consumes the rest.
TEST(WireByteBuffer, ShortReadsYieldZeroAndConsumeTheRest) {
  struct Case {
    const char* name;
    std::function<uint64_t(ByteBuffer&)> read;
    size_t width;
  };
  // The lambdas widen each result to uint64_t so that one loop can drive all four reads. `width`
  // is the number of bytes the read needs.
  const std::vector<Case> cases = {
      {"U8", [](ByteBuffer& b) { return uint64_t{b.ReadU8()}; }, 1},
      {"U16", [](ByteBuffer& b) { return uint64_t{b.ReadU16()}; }, 2},
      {"U32", [](ByteBuffer& b) { return uint64_t{b.ReadU32()}; }, 4},
      {"U64", [](ByteBuffer& b) { return b.ReadU64(); }, 8},
  };
  // All bytes are FF so that a partial read can't pass for 0: two of them read as a U32 would give
  // something nonzero. Eight is enough for the widest read.
  const std::vector<uint8_t> ff(8, 0xFF);
  for (const auto& c : cases) {
    for (size_t left = 0; left < c.width; ++left) {
      SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(left) + " bytes left");
      ByteBuffer b = BufferOf(ff, left);
      EXPECT_EQ(c.read(b), 0u);
      EXPECT_EQ(b.Remaining(), 0u);
      EXPECT_EQ(c.read(b), 0u);  // reading on at the end stays harmless
    }
    SCOPED_TRACE(std::string(c.name) + " with exactly enough bytes");
    ByteBuffer b = BufferOf(ff, c.width);
    EXPECT_NE(c.read(b), 0u);
    EXPECT_TRUE(b.Empty());
  }
}

TEST(WireByteBuffer, ShortReadAfterPartialConsumption) {
  auto bytes = Hex("12 34 56");
  ByteBuffer b = BufferOf(bytes, bytes.size());
  EXPECT_EQ(b.ReadU8(), 0x12);
  // The 34 56 left over is used up, not kept for a narrower read, so the ReadU8 below finds
  // nothing.
  EXPECT_EQ(b.ReadU32(), 0u);  // only 2 of 4 bytes left
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.ReadU8(), 0u);
}

TEST(WireByteBuffer, TakeReturnsAtMostWhatIsLeft) {
  auto bytes = Hex("01 02 03 04 05");
  ByteBuffer b = BufferOf(bytes, bytes.size());
  EXPECT_TRUE(b.Take(0).empty());
  auto first = b.Take(2);
  EXPECT_EQ(HexOf(first.data(), first.size()), "01 02");
  EXPECT_EQ(b.Remaining(), 3u);
  // Unread only looks: the Take after it returns the same three bytes.
  auto unread = b.Unread();
  EXPECT_EQ(HexOf(unread.data(), unread.size()), "03 04 05");
  // The largest 32-bit count must be cut down to the three bytes left. Added to the read position
  // 2 in 32 bits it would wrap round to 1.
  auto rest = b.Take(0xFFFFFFFFu);
  EXPECT_EQ(HexOf(rest.data(), rest.size()), "03 04 05");
  EXPECT_TRUE(b.Empty());
  EXPECT_TRUE(b.Take(1).empty());
}

TEST(WireByteBuffer, DrainAndClear) {
  auto bytes = Hex("01 02 03");
  ByteBuffer b = BufferOf(bytes, bytes.size());
  b.ReadU8();
  // Drain moves the read position to the end but keeps the bytes, so Size stays 3. Clear drops the
  // bytes as well.
  b.Drain();
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.Size(), 3u);
  b.Clear();
  EXPECT_EQ(b.Size(), 0u);
  b.AppendU8(0x2A);
  EXPECT_EQ(b.ReadU8(), 0x2A);  // read position restarts after Clear
}

TEST(WireByteBuffer, OverwriteReplacesInPlace) {
  ByteBuffer b(Hex("00 00 00 00 05"));
  const uint8_t patch[] = {0xAB, 0xCD};
  b.Overwrite(1, patch);
  EXPECT_EQ(HexOf(b), "00 AB CD 00 05");
  // Position 3 plus two bytes ends exactly at the buffer's size of 5, the last place this patch
  // fits without growing the buffer.
  b.Overwrite(3, std::span<const uint8_t>(patch, 2));
  EXPECT_EQ(HexOf(b), "00 AB CD AB CD");
}

TEST(WireByteBuffer, InsertShiftsWhatFollows) {
  const uint8_t two[] = {0xEE, 0xFF};
  struct Case {
    size_t pos;
    const char* expected;
  };
  // The positions cover the front, the middle and the end, where 3 equals the size and Insert acts
  // as an append. Each case starts from a new buffer, so positions don't shift from one to the
  // next.
  for (const Case& c :
       {Case{0, "EE FF 01 02 03"}, Case{1, "01 EE FF 02 03"}, Case{3, "01 02 03 EE FF"}}) {
    SCOPED_TRACE(c.pos);
    ByteBuffer b(Hex("01 02 03"));
    b.Insert(c.pos, two);
    EXPECT_EQ(HexOf(b), c.expected);
  }
}

}  // namespace
}  // namespace halvoren::wire
