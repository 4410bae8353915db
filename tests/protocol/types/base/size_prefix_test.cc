// Size prefixes, integer widths and the back-filled SizePrefixScope.
#include "protocol/types/base/size_prefix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/wire_values.h"

namespace halvoren::wire {
namespace {

using ::halvoren::testing::HexOf;

// The one int64_t whose magnitude, 2^63, has no positive int64_t counterpart, so code that negates
// a value to measure it must treat it apart.
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

// A size up to 127 is its own single byte. A larger one gets a marker byte, the negated count of
// the bytes that follow, then the size with its most significant byte first and its top bit clear.
// So 200 gives FE (-2) and 00 C8, while 32768, whose two bytes 80 00 would have the top bit set,
// takes three: FD 00 80 00.
TEST(WireSizePrefix, WriteSizeByteExamples) {
  struct Case {
    uint64_t size;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {0, "00"},
      {5, "05"},
      {127, "7F"},
      {128, "FE 00 80"},
      {200, "FE 00 C8"},
      {255, "FE 00 FF"},
      {32767, "FE 7F FF"},
      {32768, "FD 00 80 00"},
      {40000, "FD 00 9C 40"},
      {8388607, "FD 7F FF FF"},
      {8388608, "FC 00 80 00 00"},
      {2147483648ULL, "FB 00 80 00 00 00"},
      {(1ULL << 39), "FA 00 80 00 00 00 00"},
      {(1ULL << 47), "F9 00 80 00 00 00 00 00"},
      {(1ULL << 55), "F8 00 80 00 00 00 00 00 00"},
      {static_cast<uint64_t>(kMax64), "F8 7F FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ByteBuffer out;
    WriteSizeByte(c.size, out);
    EXPECT_EQ(HexOf(out), c.expected);
    // Left uninitialised: only the n bytes that EncodeSizePrefix reports are compared. The longest
    // case here fills nine, a marker and eight size bytes.
    uint8_t buf[kMaxSizePrefixLength];
    size_t n = EncodeSizePrefix(c.size, buf);
    EXPECT_EQ(HexOf(buf, n), c.expected);
  }
}

TEST(WireSizePrefix, WriteSizeByteOnlyAppends) {
  ByteBuffer out;
  out.AppendU8(0xAA);
  WriteSizeByte(200, out);
  EXPECT_EQ(HexOf(out), "AA FE 00 C8");
}

// The width is the smallest n with |v| below 2^(8n-1), capped at 8 for kMin64. Zero still takes
// one byte. -128 would fit one two's complement byte, but its magnitude is 128, so it takes two
// just as 128 does.
TEST(WireSizePrefix, IntegerWidthAtEveryBoundary) {
  struct Case {
    int64_t v;
    int width;
  };
  const std::vector<Case> cases = {
      {0, 1},
      {1, 1},
      {-1, 1},
      {127, 1},
      {-127, 1},
      {128, 2},
      {-128, 2},  // width depends on the magnitude only
      {-129, 2},
      {32767, 2},
      {-32767, 2},
      {32768, 3},
      {-32768, 3},
      {8388607, 3},
      {8388608, 4},
      {2147483647, 4},
      {-2147483647, 4},
      {2147483648LL, 5},
      {-2147483648LL, 5},
      {(1LL << 39) - 1, 5},
      {(1LL << 39), 6},
      {(1LL << 47) - 1, 6},
      {(1LL << 47), 7},
      {(1LL << 55) - 1, 7},
      {-((1LL << 55) - 1), 7},
      {(1LL << 55), 8},
      {-(1LL << 55), 8},
      {kMax64, 8},
      {-kMax64, 8},
      {kMin64, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(IntegerWidth(c.v), c.width);
  }
}

// The width is taken as given, not checked against the value: at width 3 the upper five bytes of
// 0x0102030405060708 are dropped and 06 07 08 remain. Negative values come out in two's
// complement, so -2 at width 4 is FF FF FF FE.
TEST(WireSizePrefix, AppendLowBytesTakesTheLowBytesMostSignificantFirst) {
  struct Case {
    int64_t v;
    int width;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {0x0102030405060708LL, 8, "01 02 03 04 05 06 07 08"},
      {0x0102030405060708LL, 3, "06 07 08"},
      {-2, 1, "FE"},
      {-2, 4, "FF FF FF FE"},
      {kMin64, 8, "80 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ByteBuffer out;
    AppendLowBytes(c.v, c.width, out);
    EXPECT_EQ(HexOf(out), c.expected);
  }
}

// The wide store puts the bytes of PutLowBytes, for every width and sign,
// returns their end and writes nothing past its eight bytes.
TEST(WireSizePrefix, WideStoreMatchesPutLowBytes) {
  const uint64_t values[] = {0, 0x0102030405060708ULL, static_cast<uint64_t>(-2),
                             static_cast<uint64_t>(kMin64)};
  for (const uint64_t v : values) {
    for (int width = 1; width <= 8; ++width) {
      SCOPED_TRACE(::testing::Message() << std::hex << v << " width " << width);
      uint8_t expected[8] = {};
      PutLowBytes(expected, v, width);
      // Eight bytes the store may touch and a ninth as a guard. Bytes from width up to index 7 go
      // unchecked, because a wide store may overwrite them: a caller needs eight bytes of room
      // even at width 1.
      uint8_t room[9];
      std::fill(std::begin(room), std::end(room), uint8_t{0xAA});
      EXPECT_EQ(PutLowBytesWide(room, v, width), room + width);
      EXPECT_TRUE(std::equal(expected, expected + width, room));
      EXPECT_EQ(room[8], 0xAA);
    }
  }
}

// The reference the scope must match: the size prefix of a separately built
// body, then the body.
std::vector<uint8_t> Prefixed(const std::vector<uint8_t>& body) {
  // The body is complete here, so its size is known before the prefix is written and nothing has
  // to move.
  ByteBuffer out;
  WriteSizeByte(body.size(), out);
  out.Append(body);
  return out.Bytes();
}

// Neighbouring bytes differ by 7 and the sequence repeats only after 256 bytes, so a body moved by
// the wrong few bytes compares unequal. Seed 3 gives 3, 10, 17.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> body(n);
  for (size_t i = 0; i < n; ++i) body[i] = static_cast<uint8_t>(seed + i * 7);
  return body;
}

TEST(WireSizePrefix, ScopeBackFillsThePrefix) {
  struct Case {
    size_t body;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {0, "00"},
      {1, "01"},
      {127, "7F"},
      {128, "FE 00 80"},
      {129, "FE 00 81"},
      {32767, "FE 7F FF"},
      {32768, "FD 00 80 00"},
      {40000, "FD 00 9C 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto body = Pattern(c.body, 3);
    ByteBuffer out;
    out.Append(std::string_view("xy"));  // the scope starts mid-buffer
    SizePrefixScope scope(out);
    out.Append(body);
    // Finish fixes the length, so it has to come after the last byte of the body.
    scope.Finish();

    std::vector<uint8_t> expected = {'x', 'y'};
    auto prefixed = Prefixed(body);
    expected.insert(expected.end(), prefixed.begin(), prefixed.end());
    ASSERT_EQ(out.Bytes(), expected);
    // For a body of 128 the prefixed form has 131 bytes, which leaves a prefix of 3, read just
    // after the two lead bytes.
    size_t prefix_length = prefixed.size() - body.size();
    EXPECT_EQ(HexOf(out.Data() + 2, prefix_length), c.prefix);
  }
}

// An inner scope that grows its prefix shifts bytes inside the outer body;
// the outer prefix must count them.
TEST(WireSizePrefix, NestedScopesMatchScratchBuffers) {
  // The sizes lie around the step from 127 to 128 for both scopes. With nothing before and 125
  // inside, the inner prefix stays one byte but the outer body is 1 + 125 + 3 = 129, so only the
  // outer prefix widens. With 128 inside, both do.
  const size_t sizes[] = {0, 1, 120, 125, 126, 127, 128, 200, 40000};
  for (size_t before : sizes) {
    for (size_t inner : sizes) {
      SCOPED_TRACE(std::to_string(before) + " then inner " + std::to_string(inner));
      auto head = Pattern(before, 1);
      auto inner_body = Pattern(inner, 2);
      auto tail = Pattern(3, 9);

      ByteBuffer out;
      SizePrefixScope outer(out);
      out.Append(head);
      SizePrefixScope nested(out);
      out.Append(inner_body);
      // The inner scope finishes before the tail is added, or the tail would count as inner body,
      // and before the outer one, whose length must include the final inner prefix.
      nested.Finish();
      out.Append(tail);
      outer.Finish();

      std::vector<uint8_t> outer_body = head;
      auto inner_prefixed = Prefixed(inner_body);
      outer_body.insert(outer_body.end(), inner_prefixed.begin(), inner_prefixed.end());
      outer_body.insert(outer_body.end(), tail.begin(), tail.end());
      ASSERT_EQ(out.Bytes(), Prefixed(outer_body));
    }
  }
}

TEST(WireSizePrefix, SiblingScopes) {
  ByteBuffer out;
  for (size_t n : {130u, 2u}) {
    // The first body, 130 bytes, needs the prefix FE 00 82, so the second scope must open at
    // offset 133, after the widened record.
    SizePrefixScope scope(out);
    out.Append(Pattern(n, 0));
    scope.Finish();
  }
  auto expected = Prefixed(Pattern(130, 0));
  auto second = Prefixed(Pattern(2, 0));
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(out.Bytes(), expected);
}

}  // namespace
}  // namespace halvoren::wire
