// Tests of the collector's JSON writer: escaping of wire texts, commas and
// keys, non-finite floats, and the hex parser of its commands.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "collector/json_writer.h"
#include "collector/tests/test_util.h"

namespace halvoren::collector {
namespace {

using testing::Bytes;

// Feeds values to the JSON writer and compares the text it produces, and runs the hex parser on
// good and bad input. This helper appends to an empty string, so the expected texts include the
// quotes that AppendJsonString adds.
std::string JsonOfString(std::string_view bytes) {
  std::string out;
  AppendJsonString(out, bytes);
  return out;
}

TEST(CollectorJsonTest, StringsEscapeControlAndInvalidUtf8Bytes) {
  struct Case {
    std::string_view bytes;
    std::string_view json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", R"("\u00ff")"},
      {"a\x80z", R"("a\u0080z")"},                            // lone continuation byte
      {"\xc0\x80", R"("\u00c0\u0080")"},                      // overlong NUL
      {"\xe0\x80\xaf", R"("\u00e0\u0080\u00af")"},            // overlong three-byte form
      {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},  // above U+10FFFF
      {"\xe2\x82", R"("\u00e2\u0082")"},                      // cut short at the end
      {"\xc3(", R"("\u00c3(")"},                              // lead byte without continuation
  };
  for (const auto &c : cases) {
    EXPECT_EQ(JsonOfString(c.bytes), c.json)
        << HexOf({reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size()});
  }
}

TEST(CollectorJsonTest, WriterPlacesCommasAndKeys) {
  JsonWriter json;
  json.BeginObject().Key("a").Int(-1).Key("b").BeginArray().UInt(1).Null().Bool(true);
  // 0.1f must print as 0.1, not with the longer digits it shows once widened to double.
  json.BeginObject().EndObject().EndArray().Key("c").Float(1.5f).Key("d").Float(0.1f);
  json.Key("e").Hex(Bytes{0x0a, 0xff}).Key("f").Raw(R"({"x":1})").EndObject();
  EXPECT_EQ(json.Text(), R"({"a":-1,"b":[1,null,true,{}],"c":1.5,"d":0.1,"e":"0aff","f":{"x":1}})");
}

// JSON has no number form for NaN or infinity, so they go out as quoted strings.
TEST(CollectorJsonTest, NonFiniteFloatsBecomeStrings) {
  JsonWriter json;
  json.BeginArray().Float(std::numeric_limits<float>::quiet_NaN());
  json.Float(std::numeric_limits<float>::infinity()).Float(-std::numeric_limits<float>::infinity());
  json.EndArray();
  EXPECT_EQ(json.Text(), R"(["NaN","Infinity","-Infinity"])");
}

TEST(CollectorJsonTest, ParseHexAcceptsPairsAndRejectsTheRest) {
  Bytes out;
  EXPECT_TRUE(ParseHex("00 0a FF", out));
  EXPECT_EQ(out, (Bytes{0x00, 0x0a, 0xff}));
  // Spaces may stand between pairs but not inside one: "0 0" has an even number of digits and is
  // still refused.
  for (std::string_view bad : {"0", "0g", "0 0", "xyz"}) {
    Bytes ignored;
    EXPECT_FALSE(ParseHex(bad, ignored)) << bad;
  }
}

}  // namespace
}  // namespace halvoren::collector
