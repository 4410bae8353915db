// Tests of the collector's own writer of frames and typed values: the code
// and width of each kind, against bytes written out by hand, and what it
// writes read back by the collector's reader.
#include "collector/typed_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "collector/json_writer.h"
#include "collector/tests/test_util.h"
#include "collector/value_printer.h"

namespace halvoren::collector {
namespace {

using testing::Bytes;
using testing::EnvelopeValueJson;

// Builds values with the chained TypedWriter calls and compares them with hex worked out by hand,
// so an error shared by writer and reader cannot hide. A separate test does the same for the
// big-endian append functions underneath. The last test sends a written map through the
// collector's own reader, to show that the two sides agree.
TEST(CollectorTypedWriterTest, EachKindHasItsCodeAndWidth) {
  struct Case {
    std::string_view name;
    Bytes bytes;
    std::string_view hex;
  };
  // Numbers are a code byte followed by big-endian two's complement: Int16 of -2 is 02 ff fe. A
  // small string has a 2-byte length after its code, while a map key has a 1-byte length and no
  // code, so key "a" with Byte 1 is 01 61 01 01.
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

// The bytes count upwards across the calls, so a wrong width or a swapped order shows at its exact
// place. AppendBytes adds the bytes alone, with no length before them.
TEST(CollectorTypedWriterTest, BigEndianAppends) {
  Bytes out;
  AppendU8(out, 0x01);
  AppendU16(out, 0x0203);
  AppendU32(out, 0x04050607);
  AppendU64(out, 0x08090a0b0c0d0e0fULL);
  AppendBytes(out, Bytes{0xaa});
  EXPECT_EQ(HexOf(out), "0102030405060708090a0b0c0d0e0faa");
}

TEST(CollectorTypedWriterTest, WhatItWritesReadsBack) {
  // MapHeader is told the count before any entry is written, so the 5 must equal the number of
  // MapKey calls. The entries include an empty key and the lowest Int16, -32768.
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
  // The first piece is an ordinary literal because \xc3 and \xa9 would not be turned into bytes
  // inside a raw string. Being valid UTF-8, they come out unchanged.
  EXPECT_EQ(EnvelopeValueJson(bytes),
            "{\"value\":{\"Map\":{\"s\":{\"SmallString\":\"caf\xc3\xa9\"},\"n\":null,"
            R"("i":{"Int":-70000},"w":{"Int16":-32768},"":{"Int64":-1}}}})");
}

}  // namespace
}  // namespace halvoren::collector
