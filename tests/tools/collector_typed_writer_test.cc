// Tests of the collector's own typed-value writer, and of its strict reader
// on what that writer and the gateway's encoder produce, on deep nesting and
// on counts that announce far more than the input holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "collector/json_writer.h"
#include "collector/raw_reader.h"
#include "collector/typed_writer.h"
#include "collector/value_printer.h"

namespace halvoren::collector {
namespace {

using Bytes = std::vector<uint8_t>;

// A string that does not parse marks the test failed but does not stop it, because gtest's ASSERT
// macros cannot be used in a function that returns a value. The caller then goes on with whatever
// out holds.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  EXPECT_TRUE(ParseHex(hex, out)) << hex;
  return out;
}

std::string ValueJson(const Bytes& bytes) {
  JsonWriter json;
  // WriteEnvelopeValue adds members, "value" and on failure also "error" and "hex", so it needs an
  // object already open around it.
  json.BeginObject();
  WriteEnvelopeValue(bytes, json);
  json.EndObject();
  return json.Take();
}

TEST(CollectorTypedWriterTest, EachKindHasItsCodeAndWidth) {
  struct Case {
    std::string_view name;
    Bytes bytes;
    std::string_view hex;
  };
  // Numbers are big-endian two's complement, so Int16(-2) gives 02 then fffe. In "map", 32 is the
  // code, 00000001 the count, 01 61 the key "a" with a one-byte length, and 01 01 the byte value.
  // A small string's length takes two bytes instead.
  const Case cases[] = {
      {"null", TypedWriter().Null().Take(), "00"},
      {"byte", TypedWriter().Byte(0xfe).Take(), "01fe"},
      {"int16", TypedWriter().Int16(-2).Take(), "02fffe"},
      {"int16 max", TypedWriter().Int16(std::numeric_limits<int16_t>::max()).Take(), "027fff"},
      {"int", TypedWriter().Int(-2).Take(), "03fffffffe"},
      {"int64", TypedWriter().Int64(256).Take(), "040000000000000100"},
      {"int64 min", TypedWriter().Int64(std::numeric_limits<int64_t>::min()).Take(),
       "048000000000000000"},
      {"small string", TypedWriter().SmallString("hi").Take(), "1200026869"},
      {"empty small string", TypedWriter().SmallString("").Take(), "120000"},
      {"empty map", TypedWriter().MapHeader(0).Take(), "3200000000"},
      {"map", TypedWriter().MapHeader(1).MapKey("a").Byte(1).Take(), "320000000101610101"},
      {"txid map", TypedWriter().MapHeader(1).MapKey("txid").Int64(42).Take(),
       "3200000001047478696404000000000000002a"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexOf(c.bytes), c.hex) << c.name;
}

TEST(CollectorTypedWriterTest, BigEndianAppends) {
  Bytes out;
  // No byte value repeats, so a swapped order or a wrong width changes the expected text.
  AppendU8(out, 0x01);
  AppendU16(out, 0x0203);
  AppendU32(out, 0x04050607);
  AppendU64(out, 0x08090a0b0c0d0e0fULL);
  AppendBytes(out, Bytes{0xaa});
  EXPECT_EQ(HexOf(out), "0102030405060708090a0b0c0d0e0faa");
}

TEST(CollectorTypedWriterTest, WhatItWritesReadsBack) {
  // The count is given before the pairs and must match the five keys that follow. -70000 does not
  // fit in 16 bits, -32768 is the lowest value that does, and the last key is empty.
  Bytes bytes = TypedWriter()
                    .MapHeader(5)
                    .MapKey("s")
                    .SmallString("caf\xc3\xa9")
                    .MapKey("n")
                    .Null()
                    .MapKey("i")
                    .Int(-70000)
                    .MapKey("w")
                    .Int16(-32768)
                    .MapKey("")
                    .Int64(-1)
                    .Take();
  // The first piece is an ordinary literal because a raw one would keep \xc3\xa9 as typed
  // characters.
  EXPECT_EQ(ValueJson(bytes),
            "{\"value\":{\"Map\":{\"s\":{\"SmallString\":\"caf\xc3\xa9\"},\"n\":null,"
            R"("i":{"Int":-70000},"w":{"Int16":-32768},"":{"Int64":-1}}}})");
}

// Lists nested `depth` deep, the innermost empty.
Bytes NestedLists(int depth) {
  Bytes out;
  for (int i = 0; i < depth; ++i) {
    AppendU8(out, 0x31);
    // Each list but the last announces one element, the list after it. Depth 2 gives 31 00000001
    // 31 00000000.
    AppendU32(out, i + 1 < depth ? 1 : 0);
  }
  return out;
}

// What an envelope value that cannot be read prints.
std::string RefusedJson(std::string_view error, const Bytes& bytes) {
  return std::string(R"({"value":null,"error":")") + std::string(error) + R"(","hex":")" +
         HexOf(bytes) + R"("})";
}

// One message covers both truncated input and a repeated key, so matching it does not tell which
// was met.
constexpr std::string_view kCutShort =
    "value cut short or not in canonical form (duplicate map key?)";

TEST(CollectorValueReaderTest, NestingIsBounded) {
  std::string ok = ValueJson(NestedLists(kMaxValueDepth));
  EXPECT_EQ(ok, R"({"value":)" + std::string(kMaxValueDepth, '[') +
                    std::string(kMaxValueDepth, ']') + "}");
  // One level past the limit refuses the whole value: the outer lists are not printed in part.
  Bytes deep = NestedLists(kMaxValueDepth + 1);
  EXPECT_EQ(ValueJson(deep),
            RefusedJson("error to decode tavix protocol packet (nesting too deep)", deep));
}

TEST(CollectorValueReaderTest, HugeCountsFailOnTheBytesAtHand) {
  // Counts of about four billion over a few bytes: refused as cut short,
  // after reading only what is there.
  for (std::string_view hex :
       {"31 ff ff ff ff 00 00", "32 ff ff ff ff 00 00", "2c ff ff 00 00", "13 ff ff ff ff 61"}) {
    // In the first input the two 00 bytes read as null elements and the third element finds no
    // bytes.
    Bytes bytes = FromHex(hex);
    EXPECT_EQ(ValueJson(bytes), RefusedJson(kCutShort, bytes)) << hex;
  }
}

TEST(CollectorValueReaderTest, UnknownCodeAfterARepeatedKeyIsNamedFirst) {
  // The map repeats key "a", then gives "b" the unknown code 06. The repeat must not end the read,
  // or the error would not name type 6.
  Bytes bytes = FromHex("32 00 00 00 03 01 61 00 01 61 00 01 62 06");
  EXPECT_EQ(ValueJson(bytes),
            RefusedJson("error to decode tavix protocol packet (type: 6)", bytes));
}

TEST(CollectorValueReaderTest, FloatAndInt24AreReadOnlyAsAWholeValue) {
  for (std::string_view hex :
       {"31 00 00 00 01 05 3f c0 00 00", "32 00 00 00 01 01 61 07 00 00 01"}) {
    Bytes bytes = FromHex(hex);
    // The spaces in the hex text make the search match a whole byte. The first input has 05 as a
    // list element, the second 07 as a map value.
    std::string code = hex.find(" 05 ") != std::string_view::npos ? "5" : "7";
    EXPECT_EQ(ValueJson(bytes),
              RefusedJson("error to decode tavix protocol packet (type: " + code + ")", bytes))
        << hex;
  }
}

TEST(CollectorValueReaderTest, AFailedReadLeavesTheReaderWhereItWas) {
  // The string announces five bytes and has one. The code and length are readable, yet all four
  // bytes must remain afterwards and no JSON may be written.
  Bytes bytes = FromHex("12 00 05 61");
  RawReader in(bytes);
  JsonWriter json;
  EXPECT_THROW(WriteTypedValue(in, json), DecodeError);
  EXPECT_EQ(in.Remaining(), bytes.size());
  EXPECT_TRUE(json.Text().empty());

  bytes = FromHex("05 3f c0 00 00 02 00 07");
  RawReader two(bytes);
  // The same json is used again, so the exact text expected below also depends on the failed read
  // having written nothing.
  WriteTypedValue(two, json);
  // The float takes five of the eight bytes, its code and four more. The value after it, 02 00 07,
  // stays unread.
  EXPECT_EQ(two.Remaining(), 3u);
  EXPECT_EQ(json.Text(), R"({"Float":1.5})");
}

}  // namespace
}  // namespace halvoren::collector
