/*
 * Checks how a text becomes a hash and how a text record becomes bytes. Make builds a record whose
 * hash comes from TextHash, Written serialises it into a fresh buffer, and the tests compare the
 * result with bytes spelled out in hex or assembled by hand. Crc calls zlib directly, so the hash
 * fixtures are confirmed without going through the code under test. The later tests tie the length
 * limits and the computed record size to the bytes that Write really appends.
 */
#include "protocol/types/text_record.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/types/base/byte_buffer.h"
#include "support/wire_values.h"

namespace halvoren::records {
namespace {

using ::halvoren::testing::Hex;

// Because the vector is taken by value, the bytes are appended to a copy; a caller that wants to
// extend its own vector must assign the result back.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, std::string_view text) {
  a.insert(a.end(), text.begin(), text.end());
  return a;
}

TextRecord Make(TextRecordType kind, std::string text) {
  TextRecord r;
  r.RecordType = kind;
  // The hash has to be taken before the next line moves the text away. It covers the whole text,
  // even when Write later cuts it to fit the length field.
  r.Hash = TextHash(text);
  r.Text = std::move(text);
  return r;
}

std::vector<uint8_t> Written(const TextRecord& r) {
  wire::ByteBuffer out;
  r.Write(out);
  return out.Bytes();
}

uint32_t Crc(std::string_view text) {
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(text.data()), text.size()));
}

TEST(TextHashTest, FoldsTheCrcIntoASignedNumber) {
  struct Case {
    uint32_t crc;
    int32_t hash;
  };
  // The top bit of the CRC acts as a sign and the low 31 bits as the magnitude. For 0xE8B7BE43 the
  // magnitude is 0x68B7BE43, or 1756872259, and the set top bit makes it negative. Both 0x00000000
  // and 0x80000000 therefore give 0, and -2147483648 is never a result.
  const Case cases[] = {
      {0x00000000u, 0}, {0x00000001u, 1},  {0x352441C2u, 891568578},   {0x7FFFFFFFu, 2147483647},
      {0x80000000u, 0}, {0x80000001u, -1}, {0xE8B7BE43u, -1756872259}, {0xFFFFFFFFu, -2147483647},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FoldTextHash(c.crc), c.hash) << std::hex << c.crc;
  }
}

TEST(TextHashTest, HashesTheBytesOfTheText) {
  struct Case {
    std::string text;
    uint32_t crc;  // checked first, so a wrong fixture shows as such
    int32_t hash;
  };
  // The "crc..." texts end in four bytes chosen to force the CRC onto the
  // edges of the fold.
  const Case cases[] = {
      {"abc", 0x352441C2u, 891568578},
      {"a", 0xE8B7BE43u, -1756872259},
      {"", 0x00000000u, 0},
      {std::string("crc\xb3\x02\x8e\x4a", 7), 0x80000000u, 0},
      {std::string("crc\xd1\xf7\xa8\xd8", 7), 0x7FFFFFFFu, 2147483647},
      {std::string("crc\xf2\x04\xff\x91", 7), 0x80000001u, -1},
      {std::string("crc\x02\x78\x9d\x83", 7), 0xFFFFFFFFu, -2147483647},
      {std::string("a\0b", 3), 0x15E87871u, 367556721},  // no terminator: the zero byte counts
  };
  for (const Case& c : cases) {
    // An ASSERT, so that a bad fixture ends the test before its hash is compared with anything.
    ASSERT_EQ(Crc(c.text), c.crc) << "fixture " << c.text;
    EXPECT_EQ(TextHash(c.text), c.hash) << c.text;
  }
}

TEST(TextHashTest, DependsOnEveryByteAndCase) {
  EXPECT_NE(TextHash("select 1"), TextHash("SELECT 1"));
  // The explicit length 2 keeps the trailing zero byte in the view; without it the literal would
  // be read only up to its terminator and both texts would be equal.
  EXPECT_NE(TextHash(std::string_view("a\0", 2)), TextHash("a"));
}

TEST(TextRecordTest, WritesTheLayoutWithTheLengthFieldOfItsKind) {
  struct Case {
    TextRecordType kind;
    std::string text;
    std::string expected;
  };
  // Each expectation reads 01 2E, the kind, four hash bytes, the length, then the text. The hash
  // is written in two's complement with the high byte first, so -1756872259 for "a" appears as 97
  // 48 41 BD and not as its CRC E8 B7 BE 43.
  const Case cases[] = {
      // kind 2: 4-byte length
      {TextRecordTypeSql, "abc", "01 2E 02 35 24 41 C2 00 00 00 03 61 62 63"},
      // kind 9: 1-byte length
      {TextRecordTypeUserId, "a", "01 2E 09 97 48 41 BD 01 61"},
      // kind 5: 2-byte length
      {TextRecordTypeTxcall, "abc", "01 2E 05 35 24 41 C2 00 03 61 62 63"},
      {TextRecordTypeMethod, "abc", "01 2E 01 35 24 41 C2 00 03 61 62 63"},
      {TextRecordTypeCount, "abc", "01 2E 0C 35 24 41 C2 00 03 61 62 63"},
      // kinds without a name keep their value and take a 2-byte length
      {0, "a", "01 2E 00 97 48 41 BD 00 01 61"},
      {200, "a", "01 2E C8 97 48 41 BD 00 01 61"},
      // empty text: hash 0, length 0, no text bytes
      {TextRecordTypeSql, "", "01 2E 02 00 00 00 00 00 00 00 00"},
      {TextRecordTypeUserId, "", "01 2E 09 00 00 00 00 00"},
      {TextRecordTypeEventDetailMsg, "", "01 2E 03 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Written(Make(c.kind, c.text)), Hex(c.expected))
        << "kind " << int{c.kind} << " text " << c.text;
  }
}

TEST(TextRecordTest, ReportsTheRecordCode) {
  EXPECT_EQ(Make(TextRecordTypeSql, "x").Code(), wire::TypeCode::kRecord);
}

TEST(TextRecordTest, MaxTextLengthFollowsTheLengthField) {
  EXPECT_EQ(MaxTextLength(TextRecordTypeSql), 0xFFFFFFFFu);
  EXPECT_EQ(MaxTextLength(TextRecordTypeUserId), 255u);
  EXPECT_EQ(MaxTextLength(TextRecordTypeMethod), 65535u);
  EXPECT_EQ(MaxTextLength(TextRecordTypeEventDetailMsg), 65535u);
  // 255 stands for a kind without a name here, which falls back to the limit of a 2-byte length.
  EXPECT_EQ(MaxTextLength(255), 65535u);
}

// Texts at and beyond the limit of their length field: the length written is
// always the number of bytes that follow, and the hash is that of the whole
// text.
TEST(TextRecordTest, CutsATextLongerThanItsLengthField) {
  struct Case {
    TextRecordType kind;
    size_t length;
    std::string length_field;  // expected bytes after the hash
    size_t written;            // text bytes that follow
  };
  const Case cases[] = {
      {TextRecordTypeUserId, 255, "FF", 255},
      {TextRecordTypeUserId, 256, "FF", 255},
      {TextRecordTypeUserId, 300, "FF", 255},
      {TextRecordTypeEventDetailMsg, 65535, "FF FF", 65535},
      {TextRecordTypeEventDetailMsg, 65536, "FF FF", 65535},
      {TextRecordTypeEventDetailMsg, 70000, "FF FF", 65535},
      {TextRecordTypeSql, 70000, "00 01 11 70", 70000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << int{c.kind} << " length " << c.length);
    std::string text;
    // A repeating alphabet rather than one letter, so that text bytes taken from the wrong place
    // would show up in the comparison.
    for (size_t i = 0; i < c.length; ++i) text.push_back(static_cast<char>('a' + i % 26));
    const TextRecord record = Make(c.kind, text);

    std::vector<uint8_t> expected = Hex("01 2E");
    expected.push_back(c.kind);
    const auto hash = static_cast<uint32_t>(TextHash(text));
    // The shifts 24, 16, 8, 0 emit the high byte first; the unsigned copy made above keeps the bit
    // pattern of a negative hash.
    for (int shift = 24; shift >= 0; shift -= 8) expected.push_back(uint8_t(hash >> shift));
    const std::vector<uint8_t> length_field = Hex(c.length_field);
    expected.insert(expected.end(), length_field.begin(), length_field.end());
    expected = Concat(expected, std::string_view(text).substr(0, c.written));

    EXPECT_EQ(Written(record), expected);
    EXPECT_EQ(record.Text, text);  // writing does not change the record
  }
}

TEST(TextRecordTest, TextRecordSizeIsWhatWriteAppends) {
  struct Case {
    TextRecordType kind;
    size_t length;
  };
  const Case cases[] = {
      {TextRecordTypeSql, 0},        {TextRecordTypeSql, 70000},    {TextRecordTypeUserId, 0},
      {TextRecordTypeUserId, 255},   {TextRecordTypeUserId, 300},   {TextRecordTypeMethod, 10},
      {TextRecordTypeMethod, 65535}, {TextRecordTypeMethod, 70000}, {200, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << int{c.kind} << ", " << c.length << " bytes");
    wire::ByteBuffer out;
    Make(c.kind, std::string(c.length, 'q')).Write(out);
    // The size is asked for with the uncut length, so TextRecordSize must apply the same limit as
    // Write. For kind 9 and 300 bytes that is 2 + 1 + 4 + 1 + 255 = 263.
    EXPECT_EQ(TextRecordSize(c.kind, c.length), out.Size());
  }
}

}  // namespace
}  // namespace halvoren::records
