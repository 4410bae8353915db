// Tests of the collector's printer of typed records (method 1): texts,
// real-time metrics and database connections, and malformed ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "collector/tests/test_util.h"
#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/scalars.h"

namespace halvoren::collector {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::TypedRecordJson;

// Feeds hand-written record bytes to the typed record printer and compares the whole JSON text. A
// record opens with a big-endian 2-byte kind that selects the layout of the rest: 302 for texts,
// 103 for metrics, 206 for database connections. A record that does not fit its layout exactly is
// printed as "unknown" with an error and its complete hex, never as a partly filled object.
TEST(CollectorRecordTest, TextRecordsByLengthFieldOfTheirKind) {
  struct Case {
    std::string_view hex;
    std::string_view json;
  };
  const Case cases[] = {
      {"01 2e 02 35 24 41 c2 00 00 00 03 61 62 63",
       R"({"record":"text","type":2,"hash":891568578,"text":"abc"})"},
      {"01 2e 09 97 48 41 bd 01 61", R"({"record":"text","type":9,"hash":-1756872259,"text":"a"})"},
      {"01 2e 05 00 00 00 00 00 02 68 69", R"({"record":"text","type":5,"hash":0,"text":"hi"})"},
      {"01 2e 05 00 00 00 00 00 00", R"({"record":"text","type":5,"hash":0,"text":""})"},
      {"01 2e 02 00 00 00 00 00 00 00 00", R"({"record":"text","type":2,"hash":0,"text":""})"},
      {"01 2e 63 00 00 00 01 00 01 ff", R"({"record":"text","type":99,"hash":1,"text":"\u00ff"})"},
  };
  for (const auto &c : cases) EXPECT_EQ(TypedRecordJson(FromHex(c.hex)), c.json) << c.hex;
}

// Covers a length beyond the input, bytes left over, a missing kind and an unknown kind. The kind
// appears in the output only when both of its bytes were there.
TEST(CollectorRecordTest, MalformedTextRecordsAreShownAsHex) {
  struct Case {
    std::string_view hex;
    std::string_view json;
  };
  // In the first case the four bytes after the hash, 03 61 62 63, are taken as the length, which
  // is 56713827 with nothing left to read. In the second, length 2 covers "ab" and leaves one
  // byte.
  const Case cases[] = {
      // a kind 2 length is 4 bytes: read as 1-byte it would leave bytes over
      {"01 2e 02 00 00 00 00 03 61 62 63",
       R"({"record":"unknown","kind":302,"error":"truncated: need 56713827 bytes, 0 left","hex":"012e020000000003616263"})"},
      {"01 2e 09 00 00 00 00 02 61 62 63",
       R"({"record":"unknown","kind":302,"error":"1 trailing bytes after text","hex":"012e090000000002616263"})"},
      {"01", R"({"record":"unknown","error":"no record kind","hex":"01"})"},
      {"00 63 00",
       R"({"record":"unknown","kind":99,"error":"unknown record kind","hex":"006300"})"},
  };
  for (const auto &c : cases) EXPECT_EQ(TypedRecordJson(FromHex(c.hex)), c.json) << c.hex;
}

// Metric records have fixed-width fields followed by pairs of id and typed value; connection
// records consist of typed values whose codes are checked.
TEST(CollectorRecordTest, RealTimeMetricAndDbConnection) {
  wire::ByteBuffer metric;
  metric.AppendU16(103);
  metric.AppendU64(1700000000000);
  metric.AppendU8(1);
  metric.AppendU32(65543);
  // This count has to match the pairs appended below, since the reader takes the number of entries
  // from it.
  metric.AppendU16(2);
  metric.AppendU16(401);
  // WriteTyped puts the type code before the value, which is how the printer knows to write
  // "Float". 1.5 and 0.25 are exact in binary, so their text is exact too.
  wire::Float::WriteTyped(1.5f, metric);
  metric.AppendU16(601);
  wire::Float::WriteTyped(0.25f, metric);
  EXPECT_EQ(TypedRecordJson(metric.Bytes()),
            R"({"record":"realtime_metric","now":1700000000000,"flag":1,"oid":65543,"count":2,)"
            R"("metrics":{"401":{"Float":1.5},"601":{"Float":0.25}}})");

  // After kind 206 come an Int of 7 (code 03) and two Int24 values (code 07). The bytes ff ff ff
  // must be sign-extended to give -1.
  EXPECT_EQ(TypedRecordJson(FromHex("00 ce 03 00 00 00 07 07 00 00 0a 07 ff ff ff")),
            R"({"record":"db_connection","instance_id":7,"total":10,"active":-1})");
  // The id 7 is sent as an Int16 here. The value would fit, but the code must be 03, so the whole
  // record is refused.
  EXPECT_EQ(
      TypedRecordJson(FromHex("00 ce 02 00 07 07 00 00 0a 07 00 00 01")),
      R"({"record":"unknown","kind":206,"error":"instance_id: type code 0x02, expected 0x03",)"
      R"("hex":"00ce0200070700000a07000001"})");
}

TEST(CollectorRecordTest, MetricWithFewerEntriesThanItsCountIsShownAsHex) {
  // The count is 2 but only entry 401 (01 91) with the float 1.5 follows. Entries are numbered
  // from 0, so the error names metric 1, which lacks even its 2-byte id.
  Bytes bytes = FromHex(
      "00 67 00 00 00 00 00 00 00 01 01 00 01 00 00 00 02 01 "
      "91 05 3f c0 00 00");
  EXPECT_EQ(TypedRecordJson(bytes),
            R"({"record":"unknown","kind":103,"error":"metric 1: truncated: need 2 bytes, 0 left",)"
            R"("hex":"00670000000000000001010001000000020191053fc00000"})");
}

}  // namespace
}  // namespace halvoren::collector
