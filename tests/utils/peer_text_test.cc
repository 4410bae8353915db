// Tests of PeerText: what is escaped, what passes unchanged, and where long
// text is cut.
#include "utils/peer_text.h"

#include <gtest/gtest.h>

#include <string>

namespace halvoren::utils {
namespace {

struct EscapeCase {
  const char* name;
  std::string text;
  std::string want;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class PeerTextEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(PeerTextEscapeTest, Escapes) { EXPECT_EQ(PeerText(GetParam().text), GetParam().want); }

const EscapeCase kEscapeCases[] = {
    {"PlainAsciiUnchanged", "license expired", "license expired"},
    {"EmptyUnchanged", "", ""},
    {"BackslashAndQuotesUnchanged", R"(a\b "c" 'd')", R"(a\b "c" 'd')"},
    {"Utf8Unchanged", "Lizenz abgelaufen \xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80",
     "Lizenz abgelaufen \xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"ForgedLine", "x\n2026/12/16 15:10:02 agent stop", "x\\n2026/12/16 15:10:02 agent stop"},
    {"CarriageReturnAndTab", "a\rb\tc", "a\\rb\\tc"},
    {"Nul", std::string("a\0b", 3), "a\\0b"},
    {"EscapeSequence", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
    {"OtherControlsAndDel", "\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
    {"LoneContinuationByte", "a\x80z", "a\\x80z"},
    {"RawCsiByte",
     "\x9b"
     "31m",
     "\\x9b31m"},
    {"OverlongSlash", "\xC0\xAF", "\\xc0\\xaf"},
    {"Surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
    {"PastUnicode", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"TruncatedSequenceAtEnd", "ok\xE2\x82", "ok\\xe2\\x82"},
    {"C1Control",
     "\xC2\x9B"
     "31m",
     "\\u009b31m"},
    {"LineSeparators",
     "a\xE2\x80\xA8"
     "b\xE2\x80\xA9",
     "a\\u2028b\\u2029"},
    {"BidiOverrides",
     "\xE2\x80\xAE"
     "cba\xE2\x81\xA6",
     "\\u202ecba\\u2066"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PeerTextEscapeTest, ::testing::ValuesIn(kEscapeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PeerTextCutTest, TextThatFitsExactlyIsNotCut) {
  const std::string text(kMaxPeerTextBytes, 'a');
  EXPECT_EQ(PeerText(text), text);
}

TEST(PeerTextCutTest, LongTextIsCutAtTheBoundWithItsSize) {
  const std::string text(kMaxPeerTextBytes + 1, 'a');
  EXPECT_EQ(PeerText(text), std::string(kMaxPeerTextBytes, 'a') + "...(257 bytes)");

  const std::string huge(1 << 20, 'b');
  const std::string cut = PeerText(huge);
  EXPECT_EQ(cut, std::string(kMaxPeerTextBytes, 'b') + "...(1048576 bytes)");
}

TEST(PeerTextCutTest, TheBoundCountsEscapedBytes) {
  // Each NUL becomes two bytes: 5 of them fill 10, the sixth does not fit.
  EXPECT_EQ(PeerText(std::string(6, '\0'), 10), "\\0\\0\\0\\0\\0...(6 bytes)");
  // Every control byte becomes four bytes; the line stays bounded.
  const std::string escapes(10000, '\x1b');
  const std::string cut = PeerText(escapes);
  EXPECT_LE(cut.size(), kMaxPeerTextBytes + std::string("...(10000 bytes)").size());
  EXPECT_TRUE(cut.ends_with("\\x1b...(10000 bytes)")) << cut;
}

TEST(PeerTextCutTest, NeverCutsInsideAnEscapeOrAUtf8Character) {
  // "ab" then a 4-byte character: with room for 5 bytes it does not fit whole.
  EXPECT_EQ(PeerText("ab\xF0\x9F\x98\x80", 5), "ab...(6 bytes)");
  EXPECT_EQ(PeerText("ab\xF0\x9F\x98\x80", 6), "ab\xF0\x9F\x98\x80");
  // An escape of four bytes does not fit in three.
  EXPECT_EQ(PeerText("a\x1b", 4), "a...(2 bytes)");
}

}  // namespace
}  // namespace halvoren::utils
