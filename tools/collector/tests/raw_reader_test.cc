// Tests of the collector's strict reader of raw value forms: size prefixes,
// sign extension, elements and Pack bodies.
#include "collector/raw_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "collector/tests/test_util.h"

namespace halvoren::collector {
namespace {

using testing::Bytes;
using testing::FromHex;

// Reads hand-written bytes through the layers of the raw form: a size prefix, the element it
// measures, the signed number inside, and a pack of elements with a count in front. Readers move
// forward through their input, so the order of calls matters, and bad input is reported by
// throwing DecodeError.
TEST(CollectorRawReaderTest, SizePrefixes) {
  struct Case {
    std::string_view hex;
    uint64_t size;
  };
  // Up to 7f the byte is the size itself. In the longer forms the first byte, taken as signed and
  // negated, tells how many big-endian size bytes follow: fd is -3, so the three bytes 00 9c 40
  // give 40000.
  const Case cases[] = {
      {"00", 0},
      {"05", 5},
      {"7f", 127},
      {"fe 00 80", 128},
      {"fe 7f ff", 32767},
      {"fd 00 80 00", 32768},
      {"fd 00 9c 40", 40000},
      {"fc 01 00 00 00", 16777216},
      {"f8 00 00 00 01 00 00 00 00", 4294967296},
  };
  for (const auto &c : cases) {
    Bytes bytes = FromHex(c.hex);
    RawReader reader(bytes);
    EXPECT_EQ(reader.SizePrefix(), c.size) << c.hex;
    EXPECT_TRUE(reader.AtEnd()) << c.hex;
  }
}

TEST(CollectorRawReaderTest, BadOrShortSizePrefixesThrow) {
  struct Case {
    std::string_view hex;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "truncated: need 1 bytes, 0 left"},
      {"80", "bad size prefix 0x80"},
      {"f7", "bad size prefix 0xf7"},
      {"ff", "bad size prefix 0xff"},
      {"fe 00", "truncated: need 2 bytes, 1 left"},
      {"f8 00 00 00", "truncated: need 8 bytes, 3 left"},
  };
  for (const auto &c : cases) {
    Bytes bytes = FromHex(c.hex);
    RawReader reader(bytes);
    try {
      reader.SizePrefix();
      // Reached when nothing was thrown; without it such a case would pass unnoticed.
      ADD_FAILURE() << "no error for " << c.hex;
    } catch (const DecodeError &e) {
      EXPECT_EQ(std::string_view(e.what()), c.error) << c.hex;
    }
  }
}

TEST(CollectorRawReaderTest, ElementLongerThanItsInputThrows) {
  Bytes bytes = FromHex("05 01 02");
  RawReader reader(bytes);
  EXPECT_THROW(reader.Element(), DecodeError);
}

TEST(CollectorRawReaderTest, SignExtendsOneToEightBytes) {
  struct Case {
    std::string_view hex;
    int64_t value;
  };
  // The top bit of the first byte is the sign, so 128 needs a leading zero (00 80).
  const Case cases[] = {
      {"00", 0},
      {"7f", 127},
      {"ff", -1},
      {"00 80", 128},
      {"ff 80", -128},
      {"fc 18", -1000},
      {"01 8b cf e5 68 00", 1700000000000},
      {"7f ff ff ff ff ff ff ff", INT64_MAX},
      {"80 00 00 00 00 00 00 00", INT64_MIN},
  };
  for (const auto &c : cases) EXPECT_EQ(SignExtend(FromHex(c.hex)), c.value) << c.hex;
  EXPECT_THROW(SignExtend(Bytes{}), DecodeError);
  EXPECT_THROW(SignExtend(Bytes(9, 0)), DecodeError);
}

TEST(CollectorRawReaderTest, PackReaderChecksCountAndLeftovers) {
  Bytes good = FromHex("02 01 05 00");  // a Byte 5 and an absent element
  PackReader pack{RawReader(good)};
  ASSERT_EQ(pack.Count(), 2u);
  EXPECT_EQ(pack.Next().Rest()[0], 5);
  EXPECT_TRUE(pack.Next().AtEnd());
  EXPECT_NO_THROW(pack.Finish());
  EXPECT_THROW(pack.Next(), DecodeError);

  // The count claims 8388607 elements with one byte left. An element takes at least its prefix
  // byte, so the constructor can refuse the count before a caller relies on it.
  Bytes huge_count = FromHex("fd 7f ff ff 00");
  EXPECT_THROW(PackReader{RawReader(huge_count)}, DecodeError);

  // The empty element 00 satisfies the count of 1, so the stray 99 comes to light in Finish().
  Bytes leftover = FromHex("01 00 99");
  PackReader short_pack{RawReader(leftover)};
  short_pack.Next();
  EXPECT_THROW(short_pack.Finish(), DecodeError);
}

}  // namespace
}  // namespace halvoren::collector
