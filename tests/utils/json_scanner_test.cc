// JsonScanner against simdjson's DOM parser: every value the scanner takes
// reads as the DOM reads it, and the tokens it refuses are those the DOM
// refuses or leaves to the repair of the slave link (numbers beyond 64 bits
// or double range, lone surrogates), plus the few it leaves to the DOM on
// purpose (numbers that round to a subnormal or to zero). The bytes after a
// text are never taken as part of it.
#include "utils/json_scanner.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::utils {
namespace {

// A scanner over a text followed by `after` (the bytes it must never take)
// and enough padding for its loads, with a room for the text's strings.
class Scanning {
 public:
  explicit Scanning(std::string_view text, std::string_view after = {})
      : bytes_(Padded(text, after)), scanner_({bytes_.data(), text.size()}, room_) {
    room_.Reset(text.size());
  }
  JsonScanner& scanner() { return scanner_; }
  const JsonStringRoom& room() const { return room_; }

 private:
  static std::string Padded(std::string_view text, std::string_view after) {
    std::string bytes(text);
    bytes.append(after);
    bytes.append(JsonScanner::kPadding, ' ');
    return bytes;
  }

  const std::string bytes_;
  JsonStringRoom room_;
  JsonScanner scanner_;
};

// The DOM's reading of `json`, or nullopt when it refuses it.
std::optional<simdjson::dom::element> Dom(simdjson::dom::parser& parser, std::string_view json) {
  simdjson::dom::element root;
  if (parser.parse(json.data(), json.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
  return root;
}

struct ScannedNumber {
  bool taken = false;
  JsonNumber number;
  bool at_end = false;
};

ScannedNumber ScanNumber(std::string_view token, std::string_view after = {}) {
  Scanning scanning(token, after);
  JsonScanner& scanner = scanning.scanner();
  ScannedNumber scanned;
  scanned.taken = scanner.Number(scanned.number);
  scanned.at_end = scanner.AtEnd();
  return scanned;
}

// Expects the scanner to read `token` as the DOM does.
void ExpectNumberAsDom(std::string_view token) {
  SCOPED_TRACE(token);
  simdjson::dom::parser parser;
  const auto dom = Dom(parser, token);
  ASSERT_TRUE(dom.has_value()) << "the DOM refuses it";
  // Followed by a structural byte, as inside a document, and alone.
  for (const std::string_view after : {std::string_view(","), std::string_view()}) {
    const std::string text = std::string(token) + std::string(after);
    const ScannedNumber scanned = ScanNumber(text);
    ASSERT_TRUE(scanned.taken);
    switch (dom->type()) {
      case simdjson::dom::element_type::INT64:
        ASSERT_EQ(scanned.number.kind, JsonNumber::Kind::kInt64);
        EXPECT_EQ(scanned.number.int64, int64_t(*dom));
        break;
      case simdjson::dom::element_type::UINT64:
        ASSERT_EQ(scanned.number.kind, JsonNumber::Kind::kUint64);
        EXPECT_EQ(scanned.number.uint64, uint64_t(*dom));
        break;
      case simdjson::dom::element_type::DOUBLE: {
        ASSERT_EQ(scanned.number.kind, JsonNumber::Kind::kDouble);
        const double want = double(*dom);
        EXPECT_EQ(std::memcmp(&scanned.number.real, &want, sizeof want), 0)
            << scanned.number.real << " != " << want;
        break;
      }
      default:
        FAIL() << "not a number";
    }
  }
}

TEST(JsonScannerTest, NumbersReadAsTheDomReadsThem) {
  for (const std::string_view token : {
           "0",
           "-0",
           "7",
           "-7",
           "42",
           "1234567",
           "12345678",
           "-87654321",
           "123456789",
           "1718000000003",
           "171800000000",
           "1234567890123456",
           "12345678901234567",
           "999999999999999999",
           "-999999999999999999",
           "1000000000000000000",
           "9223372036854775807",
           "-9223372036854775808",
           "9223372036854775808",
           "10000000000000000000",
           "18446744073709551615",
           "1.5",
           "-2.5e3",
           "1E2",
           "1e+2",
           "1e-2",
           "0.1",
           "-0.0",
           "0e10",
           "1718000000.25",
           "1234567.8",
           "12345678e1",
           "3.14159265358979323846264338327950288",
           "24.133100000000000005428571432",
           "1.7976931348623157e308",
           "2.2250738585072014e-308",
       }) {
    ExpectNumberAsDom(token);
  }
}

// Tokens the DOM refuses, and numbers the scanner leaves to the DOM path
// (beyond 64 bits or double range, which the slave link repairs; rounding
// to a subnormal or to zero).
TEST(JsonScannerTest, RefusesNumbersItCannotReadAsTheDom) {
  for (const std::string_view token : {"",
                                       "-",
                                       "+1",
                                       "--1",
                                       "01",
                                       "-01",
                                       "00",
                                       "1.",
                                       ".5",
                                       "1.e5",
                                       "1e",
                                       "1e+",
                                       "0x10",
                                       "-a",
                                       "18446744073709551616",
                                       "-9223372036854775809",
                                       "123456789012345678901234567890",
                                       "1e400",
                                       "-1e400",
                                       "1e-400",
                                       "4.9e-324",
                                       "1e-310",
                                       "\"1\"",
                                       "true"}) {
    // Read whole: a number that stops early ("0" of "0x10") leaves the
    // rest to the caller, which finds no separator there.
    const ScannedNumber scanned = ScanNumber(token);
    EXPECT_FALSE(scanned.taken && scanned.at_end) << token;
  }
}

// The bytes after a text are never read as part of it, whatever they hold.
TEST(JsonScannerTest, NumberStopsAtTheEndOfTheText) {
  for (const std::string_view token : {"1", "12", "-5", "1234567", "12345678", "123456789012"}) {
    for (const std::string_view after : {"0", "12345678901234567890", ".5", "e7"}) {
      const ScannedNumber scanned = ScanNumber(token, after);
      ASSERT_TRUE(scanned.taken) << token << " + " << after;
      EXPECT_EQ(scanned.number.kind, JsonNumber::Kind::kInt64);
      EXPECT_EQ(scanned.number.int64, std::stoll(std::string(token))) << token << " + " << after;
      EXPECT_TRUE(scanned.at_end);
    }
  }
}

struct ScannedString {
  bool taken = false;
  std::string value;
};

ScannedString ScanString(std::string_view token, std::string_view after = {}) {
  Scanning scanning(token, after);
  JsonScanner& scanner = scanning.scanner();
  ScannedString scanned;
  std::string_view value;
  scanned.taken = scanner.String(value) && scanner.AtEnd();
  scanned.value = std::string(value);
  return scanned;
}

TEST(JsonScannerTest, StringsReadAsTheDomReadsThem) {
  const std::string long_text(200, 'x');
  for (const std::string& token : std::vector<std::string>{
           R"("")",
           R"("abc")",
           R"(" padded ")",
           "\"" + long_text + "\"",
           "\"" + long_text + "\\n" + long_text + "\"",
           R"("SELECT a FROM t WHERE b = 'c'")",
           R"("with \" quote")",
           R"("\n\t\\\/\b\f\r")",
           R"("\u00e9 \u00E9")",
           R"("\ud83d\ude00")",
           R"("\u0000 nul")",
           R"("\u20ac")",
           "\"caf\xc3\xa9\"",
           "\"\xf0\x9f\x98\x80 and \\n\"",
           R"("fifteen bytes!\"")",
       }) {
    SCOPED_TRACE(token);
    simdjson::dom::parser parser;
    const auto dom = Dom(parser, token);
    ASSERT_TRUE(dom.has_value());
    const ScannedString scanned = ScanString(token);
    ASSERT_TRUE(scanned.taken);
    EXPECT_EQ(scanned.value, std::string_view(*dom));
  }
}

TEST(JsonScannerTest, RefusesStringsItCannotReadAsTheDom) {
  for (const std::string_view token : {
           R"("open)",
           R"("escaped end\")",
           R"("\x")",
           R"("\u12")",
           R"("\u12G4")",
           R"("\ud800")",
           R"("\ud800\u0041")",
           R"("\udc00")",
           R"("\ud800\ud800")",
           "\"a\tb\"",
           "\"a\nb\"",
           "\"\x01\"",
           "\"\xff\"",
           "\"\xc3\"",
           "\"\xed\xa0\x80\"",
           "\"\xc0\xaf\"",
           "'single'",
       }) {
    EXPECT_FALSE(ScanString(token).taken) << token;
  }
}

// A closing quote that lies after the text is not taken, at every length
// around the scanner's 16-byte steps.
TEST(JsonScannerTest, StringStopsAtTheEndOfTheText) {
  for (size_t length = 0; length < 40; ++length) {
    const std::string open = "\"" + std::string(length, 'a');
    EXPECT_FALSE(ScanString(open, "\"").taken) << length;
    EXPECT_FALSE(ScanString(open + "\\", "\"\"").taken) << length;
    EXPECT_TRUE(ScanString(open + "\"", "\"").taken) << length;
  }
}

TEST(JsonScannerTest, KeysTakenOnlyWhenWrittenExactly) {
  constexpr JsonScanner::Key kType = JsonScanner::MakeKey("type");
  struct Case {
    std::string_view text;
    std::string_view after;
    bool taken;
  };
  for (const Case& c : {
           Case{R"("type":1)", "", true},
           Case{R"(  "type":1)", "", true},
           Case{R"("type" :1)", "", false},
           Case{R"("types":1)", "", false},
           Case{R"("typ":1)", "", false},
           Case{R"("Type":1)", "", false},
           Case{R"("type")", ":", false},
           Case{R"("type)", "\":", false},
       }) {
    Scanning scanning(c.text, c.after);
    EXPECT_EQ(scanning.scanner().TakeKey(kType), c.taken) << c.text;
  }
}

// SkipOneSpace takes the one space after a ',' or a key's ':' (as Python's
// json.dumps writes them) and nothing else, and never steps past the end of
// the text: a separator that ends the text leaves the scanner at its end,
// whatever bytes follow it.
TEST(JsonScannerTest, SkipOneSpaceStaysInTheText) {
  constexpr JsonScanner::Key kType = JsonScanner::MakeKey("type");
  JsonNumber n;
  {
    Scanning spaced(R"("type": 1)");
    EXPECT_TRUE(spaced.scanner().TakeKey(kType));
    spaced.scanner().SkipOneSpace();
    ASSERT_TRUE(spaced.scanner().Number(n));
    EXPECT_EQ(n.int64, 1);
    EXPECT_TRUE(spaced.scanner().AtEnd());
  }
  {
    Scanning cut(R"("type":)", " 1");
    EXPECT_TRUE(cut.scanner().TakeKey(kType));
    cut.scanner().SkipOneSpace();
    EXPECT_FALSE(cut.scanner().Number(n));
    EXPECT_TRUE(cut.scanner().AtEnd());
  }
  for (const std::string_view text : {"[1, 2]", "[1,2]", "[1 ,  2]", "[1,\n2]", "[1, \t2]"}) {
    Scanning list(text);
    JsonScanner& s = list.scanner();
    JsonNumber second;
    ASSERT_TRUE(s.Take('[') && s.Number(n) && s.Take(',')) << text;
    s.SkipOneSpace();
    EXPECT_TRUE(s.Number(second) && s.Take(']') && s.AtEnd()) << text;
    EXPECT_EQ(second.int64, 2) << text;
  }
  {
    Scanning cut("[1,", " ]");
    JsonScanner& s = cut.scanner();
    ASSERT_TRUE(s.Take('[') && s.Number(n) && s.Take(','));
    s.SkipOneSpace();
    EXPECT_FALSE(s.Take(']'));
    EXPECT_TRUE(s.AtEnd());
  }
}

// Whether SkipValue takes `json` whole.
bool Skips(std::string_view json) {
  Scanning scanning(json);
  return scanning.scanner().SkipValue() && scanning.scanner().AtEnd();
}

TEST(JsonScannerTest, SkipsWhatTheDomTakes) {
  for (const std::string_view json : {
           R"({})",
           R"([])",
           R"( { "a" : [ 1 , 2.5 , "x" , true , false , null , { } , [ ] ] } )",
           R"({"a":{"b":{"c":[[[["\u00e9"]]]]}}})",
           R"("text")",
           R"(-12)",
           R"(null)",
           "[1,\n2,\r3,\t4]",
       }) {
    simdjson::dom::parser parser;
    ASSERT_TRUE(Dom(parser, json).has_value()) << json;
    EXPECT_TRUE(Skips(json)) << json;
  }
}

TEST(JsonScannerTest, RefusesToSkipMalformedValues) {
  const std::string deep = std::string(JsonScanner::kMaxSkipDepth + 1, '[') +
                           std::string(JsonScanner::kMaxSkipDepth + 1, ']');
  for (const std::string_view json : std::vector<std::string_view>{
           R"({)", R"([1,])", R"({"a":1,})", R"({"a" 1})", R"({1:2})", R"([1 2])", R"(tru)",
           R"(nul)", R"(True)", R"([1}])", R"({"a":1])", R"([)", R"(,)", R"({"a":01})",
           std::string_view(deep)}) {
    EXPECT_FALSE(Skips(json)) << json;
  }
  const std::string shallow =
      std::string(JsonScanner::kMaxSkipDepth, '[') + std::string(JsonScanner::kMaxSkipDepth, ']');
  EXPECT_TRUE(Skips(shallow));
}

TEST(JsonScannerTest, UnescapedStringsStayWhereTheyWere) {
  // Several strings with escapes in one text: each keeps its own bytes in
  // the room while the next ones are read.
  const std::string_view text = R"(["a\nb","\u00e9","c\"d"])";
  Scanning scanning(text);
  JsonScanner& scanner = scanning.scanner();
  std::vector<std::string_view> values;
  ASSERT_TRUE(scanner.Take('['));
  do {
    ASSERT_TRUE(scanner.String(values.emplace_back()));
  } while (scanner.Take(','));
  ASSERT_TRUE(scanner.Take(']'));
  EXPECT_TRUE(scanner.AtEnd());
  EXPECT_EQ(values, (std::vector<std::string_view>{"a\nb", "\xc3\xa9", "c\"d"}));
  EXPECT_GE(scanning.room().Capacity(), text.size());
}

TEST(JsonScannerTest, RoomStaysEmptyWithoutEscapes) {
  Scanning scanning(R"(["plain","text"])");
  EXPECT_TRUE(scanning.scanner().SkipValue());
  EXPECT_EQ(scanning.room().Capacity(), 0u);
}

}  // namespace
}  // namespace halvoren::utils
