// Tests of the collector's strict reader of typed values: the JSON of each
// kind; values cut short, unknown or repeated, which fall back to hex; deep
// nesting, counts far beyond the input, and the reader's position after a
// failure.
#include "collector/value_printer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "collector/json_writer.h"
#include "collector/raw_reader.h"
#include "collector/tests/test_util.h"
#include "collector/typed_writer.h"

namespace halvoren::collector {
namespace {

using testing::Bytes;
using testing::EnvelopeValueJson;
using testing::FromHex;

// Checks how typed values are turned into JSON, mostly through WriteEnvelopeValue, which prints a
// value or else null with an error and the hex of the input. The tables cover well-formed and
// malformed values, and later tests build their input to probe truncation, depth and huge counts.
// The last test calls WriteTypedValue directly, where a failure is an exception and the reader
// must not have moved.
TEST(CollectorValueTest, EachTypedKindPrintsAsOneKeyObject) {
  struct Case {
    std::string_view hex;
    std::string_view json;
  };
  // Empty input and code 00 both print as null. Codes 11, 12 and 13 are strings with lengths of 1,
  // 2 and 4 bytes. Code 2c holds bare strings with 2-byte lengths and a 2-byte count, while 31 and
  // 32 have 4-byte counts and nest other typed values. Int24 0f 42 40 is 1000000.
  const Case cases[] = {
      {"", R"({"value":null})"},
      {"00", R"({"value":null})"},
      {"01 2a", R"({"value":{"Byte":42}})"},
      {"01 ff", R"({"value":{"Byte":255}})"},
      {"02 ff fe", R"({"value":{"Int16":-2}})"},
      {"03 ff ff ff fe", R"({"value":{"Int":-2}})"},
      {"04 00 00 00 00 00 00 01 00", R"({"value":{"Int64":256}})"},
      {"04 80 00 00 00 00 00 00 00", R"({"value":{"Int64":-9223372036854775808}})"},
      {"05 3f c0 00 00", R"({"value":{"Float":1.5}})"},
      {"07 0f 42 40", R"({"value":{"Int24":1000000}})"},
      {"07 ff ff ff", R"({"value":{"Int24":-1}})"},
      {"11 02 68 69", R"({"value":{"TinyString":"hi"}})"},
      {"12 00 02 68 69", R"({"value":{"SmallString":"hi"}})"},
      {"13 00 00 00 02 68 69", R"({"value":{"String":"hi"}})"},
      {"13 00 00 00 02 ff 0a", R"({"value":{"String":"\u00ff\n"}})"},
      {"2c 00 00", R"({"value":{"Strings":[]}})"},
      {"2c 00 02 00 01 61 00 00", R"({"value":{"Strings":["a",""]}})"},
      {"31 00 00 00 02 03 00 00 00 01 00", R"({"value":[{"Int":1},null]})"},
      {"31 00 00 00 01 31 00 00 00 00", R"({"value":[[]]})"},
      {"32 00 00 00 00", R"({"value":{"Map":{}}})"},
      {"32 00 00 00 01 04 74 78 69 64 04 00 00 00 00 00 00 00 2a",
       R"({"value":{"Map":{"txid":{"Int64":42}}}})"},
      {"32 00 00 00 02 01 61 00 01 62 32 00 00 00 01 01 63 2c 00 00",
       R"({"value":{"Map":{"a":null,"b":{"Map":{"c":{"Strings":[]}}}}}})"},
  };
  for (const auto &c : cases) EXPECT_EQ(EnvelopeValueJson(c.hex), c.json) << c.hex;
}

// The original bytes are kept as hex whenever a value is refused, so nothing of the input is lost.
TEST(CollectorValueTest, MalformedValuesFallBackToHex) {
  struct Case {
    std::string_view hex;
    std::string_view json;
  };
  // Cut strings, integers and maps share one message with repeated keys, whereas Float and Int24
  // report the bytes needed and left. The last case is no failure: Byte takes 01 02, and the
  // unused 03 is shown beside the value.
  const Case cases[] = {
      // declared length beyond the payload: the lenient decoding would pad it
      {"13 00 00 00 05 61 62",
       R"j({"value":null,"error":"value cut short or not in canonical form (duplicate map key?)","hex":"13000000056162"})j"},
      {"02 ff",
       R"j({"value":null,"error":"value cut short or not in canonical form (duplicate map key?)","hex":"02ff"})j"},
      {"32 00 00 00 02 01 61 01 01 01 61 01 02",
       R"j({"value":null,"error":"value cut short or not in canonical form (duplicate map key?)","hex":"32000000020161010101610102"})j"},
      {"06",
       R"j({"value":null,"error":"error to decode tavix protocol packet (type: 6)","hex":"06"})j"},
      {"ff",
       R"j({"value":null,"error":"error to decode tavix protocol packet (type: 255)","hex":"ff"})j"},
      {"05 3f", R"({"value":null,"error":"truncated: need 4 bytes, 1 left","hex":"053f"})"},
      {"07 00 01", R"({"value":null,"error":"truncated: need 3 bytes, 2 left","hex":"070001"})"},
      {"01 02 03", R"({"value":{"Byte":2},"trailing_hex":"03"})"},
  };
  for (const auto &c : cases) EXPECT_EQ(EnvelopeValueJson(c.hex), c.json) << c.hex;
}

// Cuts one nested value at each position, so the end falls inside codes, lengths, keys and
// contents in turn.
TEST(CollectorValueTest, EveryTruncationOfAValueIsReportedNotPadded) {
  // A map of txid to Int64 42 and of l to a list, which holds the small string "a" and the string
  // array ["b"].
  Bytes whole = FromHex(
      "32 00 00 00 02 04 74 78 69 64 04 00 00 00 00 00 00 00 2a"
      "01 6c 31 00 00 00 02 12 00 01 61 2c 00 01 00 01 62");
  // Starts at 1 because an input of no bytes is a valid null, and stops before the full size,
  // which would be read successfully.
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    JsonWriter json;
    json.BeginObject();
    WriteEnvelopeValue(std::span<const uint8_t>(whole).first(cut), json);
    json.EndObject();
    // Only the start is compared, since the hex differs with each cut. It also proves that no part
    // of the map was written before the failure was noticed.
    EXPECT_TRUE(json.Text().starts_with(R"({"value":null,"error":")")) << cut << " " << json.Text();
  }
}

// Lists nested `depth` deep, the innermost empty.
Bytes NestedLists(int depth) {
  Bytes out;
  // Each list but the last announces one element, which is the next list. Depth 2 gives 31 00 00
  // 00 01 31 00 00 00 00.
  for (int i = 0; i < depth; ++i) {
    AppendU8(out, 0x31);
    AppendU32(out, i + 1 < depth ? 1 : 0);
  }
  return out;
}

// What an envelope value that cannot be read prints.
std::string RefusedJson(std::string_view error, const Bytes &bytes) {
  // The error is inserted without escaping, so it must not contain quotes or backslashes.
  return std::string(R"({"value":null,"error":")") + std::string(error) + R"(","hex":")" +
         HexOf(bytes) + R"("})";
}

constexpr std::string_view kCutShort =
    "value cut short or not in canonical form (duplicate map key?)";

// The limit is inclusive: kMaxValueDepth lists print as that many pairs of brackets, and one more
// is refused as a whole.
TEST(CollectorValueReaderTest, NestingIsBounded) {
  std::string ok = EnvelopeValueJson(NestedLists(kMaxValueDepth));
  EXPECT_EQ(ok, R"({"value":)" + std::string(kMaxValueDepth, '[') +
                    std::string(kMaxValueDepth, ']') + "}");
  Bytes deep = NestedLists(kMaxValueDepth + 1);
  EXPECT_EQ(EnvelopeValueJson(deep),
            RefusedJson("error to decode tavix protocol packet (nesting too deep)", deep));
}

// The first input yields two nulls and then runs out, the second one empty key with a null. Space
// reserved from the announced count alone would be gigabytes. Code 2c can announce at most 65535
// strings.
TEST(CollectorValueReaderTest, HugeCountsFailOnTheBytesAtHand) {
  // Counts of about four billion over a few bytes: refused as cut short,
  // after reading only what is there.
  for (std::string_view hex :
       {"31 ff ff ff ff 00 00", "32 ff ff ff ff 00 00", "2c ff ff 00 00", "13 ff ff ff ff 61"}) {
    Bytes bytes = FromHex(hex);
    EXPECT_EQ(EnvelopeValueJson(bytes), RefusedJson(kCutShort, bytes)) << hex;
  }
}

// The key "a" occurs twice before "b" arrives with the unknown code 06. The reader therefore has
// to go on past the repetition, and reports it only if nothing worse follows.
TEST(CollectorValueReaderTest, UnknownCodeAfterARepeatedKeyIsNamedFirst) {
  Bytes bytes = FromHex("32 00 00 00 03 01 61 00 01 61 00 01 62 06");
  EXPECT_EQ(EnvelopeValueJson(bytes),
            RefusedJson("error to decode tavix protocol packet (type: 6)", bytes));
}

// Codes 05 and 07 are accepted at the top level but count as unknown inside a list or map, even
// with all their bytes present.
TEST(CollectorValueReaderTest, FloatAndInt24AreReadOnlyAsAWholeValue) {
  for (std::string_view hex :
       {"31 00 00 00 01 05 3f c0 00 00", "32 00 00 00 01 01 61 07 00 00 01"}) {
    Bytes bytes = FromHex(hex);
    // Tells the two inputs apart by their text: only the list contains " 05 ", so the map expects
    // type 7.
    std::string code = hex.find(" 05 ") != std::string_view::npos ? "5" : "7";
    EXPECT_EQ(EnvelopeValueJson(bytes),
              RefusedJson("error to decode tavix protocol packet (type: " + code + ")", bytes))
        << hex;
  }
}

TEST(CollectorValueReaderTest, AFailedReadLeavesTheReaderWhereItWas) {
  // The string announces five bytes and has one, so the reader fails after it has already seen the
  // code and length.
  Bytes bytes = FromHex("12 00 05 61");
  RawReader in(bytes);
  JsonWriter json;
  EXPECT_THROW(WriteTypedValue(in, json), DecodeError);
  // A caller can still print the value from its first byte, because neither the position nor the
  // JSON has changed.
  EXPECT_EQ(in.Remaining(), bytes.size());
  EXPECT_TRUE(json.Text().empty());

  // The assignment replaces the bytes the first reader looked at, hence a second reader. The Float
  // takes five bytes and leaves three, the start of another value, untouched.
  bytes = FromHex("05 3f c0 00 00 02 00 07");
  RawReader two(bytes);
  WriteTypedValue(two, json);
  EXPECT_EQ(two.Remaining(), 3u);
  // The same writer is used again, so this also confirms that the failed read left nothing in it.
  EXPECT_EQ(json.Text(), R"({"Float":1.5})");
}

}  // namespace
}  // namespace halvoren::collector
