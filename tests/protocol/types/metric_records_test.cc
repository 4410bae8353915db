// Golden bytes of the metric and resource records: real-time metrics (103),
// CPU shares (12), database connections (206) and garbage collection
// (17, 18, 19).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/scalars.h"
#include "protocol/types/cpu_time.h"
#include "protocol/types/db_connection.h"
#include "protocol/types/gc.h"
#include "protocol/types/realtime_metric.h"
#include "support/record_samples.h"
#include "support/wire_values.h"

namespace halvoren::records {
namespace {

using ::halvoren::testing::GCCountOf;
using ::halvoren::testing::GCTimeOf;
using ::halvoren::testing::HexOf;

// The typed form, through Write. In the goldens below it opens with the record's type as two
// bytes, such as 00 67 for 103.
template <typename T>
std::string Typed(const T& value) {
  wire::ByteBuffer out;
  value.Write(out);
  return HexOf(out.Bytes());
}

// The raw form, through WriteRaw. Here the record's type takes four bytes, such as 00 00 00 0C for
// 12.
template <typename T>
std::string Raw(const T& value) {
  wire::ByteBuffer out;
  value.WriteRaw(out);
  return HexOf(out.Bytes());
}

// The oid is 65536 plus the signed instance id, so a negative id lands below 65536: -1 gives 65535
// and -32768 gives 32768.
TEST(RealTimeMetricTest, OidIsInstanceIdAbove65536) {
  struct Case {
    int16_t inst;
    int32_t oid;
  };
  for (const Case& c :
       {Case{0, 65536}, Case{7, 65543}, Case{-1, 65535}, Case{32767, 98303}, Case{-32768, 32768}}) {
    EXPECT_EQ(NewRealTimeMetric(c.inst).oid, c.oid) << c.inst;
  }
}

TEST(RealTimeMetricTest, NewMetricIsStampedNowAndEmpty) {
  const auto ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Two clock readings bracket the call, since the millisecond may change while the metric is
  // made.
  const int64_t before = ms();
  RealTimeMetric metric = NewRealTimeMetric(0);
  const int64_t after = ms();
  EXPECT_GE(metric.now, before);
  EXPECT_LE(metric.now, after);
  EXPECT_EQ(metric.size, 0);
  EXPECT_EQ(metric.dataBuffer.Size(), 0u);
}

// The 17 bytes are the type (2), now (8), a byte 01, the oid (4) and the entry count (2), which is
// written even when it is zero.
TEST(RealTimeMetricTest, EmptyMetricWrites17Bytes) {
  RealTimeMetric metric;
  metric.oid = 65536;
  metric.now = 0x0102030405060708;
  EXPECT_EQ(Typed(metric), "00 67 01 02 03 04 05 06 07 08 01 00 01 00 00 00 00");
}

// An entry takes seven bytes: a two-byte key, the float's type code 05 and four bytes of IEEE 754,
// most significant first, so 1.5 is 3F C0 00 00. AppendFloat and Append of a wire::Float give the
// same shape, and both raise the count written ahead of the entries.
TEST(RealTimeMetricTest, EntriesAreKeyThenTypedFloat) {
  RealTimeMetric metric;
  metric.oid = 65543;
  metric.now = 1;
  metric.AppendFloat(RealTimeMetricProcCPU, 1.5f);
  metric.Append(RealTimeMetricSYSCpu, wire::Float(-2.0f));
  EXPECT_EQ(metric.size, 2);
  EXPECT_EQ(Typed(metric),
            "00 67 00 00 00 00 00 00 00 01 01 00 01 00 07 00 02 "
            "01 91 05 3F C0 00 00 "
            "01 92 05 C0 00 00 00");
}

// Writing must not drain or alter the buffered entries; one is appended so that a change would
// show.
TEST(RealTimeMetricTest, WritingTwiceWritesTheSameBytes) {
  RealTimeMetric metric;
  metric.AppendFloat(RealTimeMetricArrivalRate, 3.0f);
  EXPECT_EQ(Typed(metric), Typed(metric));
}

// The count has only two bytes on the wire, and 65537 - 65536 leaves 1.
TEST(RealTimeMetricTest, SizeWrapsAt65536) {
  RealTimeMetric metric;
  for (int i = 0; i < 65537; ++i) metric.AppendFloat(RealTimeMetricProcCPU, 0);
  EXPECT_EQ(metric.size, 1);
}

// Each float is a length byte 04 and its four bytes. The four values differ, so two swapped fields
// would change the golden bytes.
TEST(CPUTimeTest, FourFloatsInOrder) {
  CPUTime cpu;
  cpu.IoWait = 0.5f;
  cpu.Nice = 0;
  cpu.User = 1.5f;
  cpu.System = -2.0f;
  EXPECT_EQ(Raw(cpu), "00 00 00 0C 04 04 3F 00 00 00 04 00 00 00 00 04 3F C0 00 00 04 C0 00 00 00");
}

// InstanceId keeps all 32 bits behind type code 03, while Total and then Active follow code 07
// with three bytes each. A count loses its top byte: 0x01020304 is written as 02 03 04.
TEST(DBConnectionTest, InstanceIdAsIntCountsAsInt24) {
  struct Case {
    const char* what;
    int32_t instance, total, active;
    const char* hex;
  };
  const Case cases[] = {
      {"small", 7, 3, 1, "00 CE 03 00 00 00 07 07 00 00 03 07 00 00 01"},
      {"negative instance", -1, 0, 0, "00 CE 03 FF FF FF FF 07 00 00 00 07 00 00 00"},
      {"only the low 24 bits of a count", 0, 0x01020304, -1,
       "00 CE 03 00 00 00 00 07 02 03 04 07 FF FF FF"},
  };
  for (const Case& c : cases) {
    DBConnection record;
    record.InstanceId = c.instance;
    record.Total = c.total;
    record.Active = c.active;
    EXPECT_EQ(Typed(record), c.hex) << c.what;
  }
}

// The number follows the type with no length byte of its own, in as few bytes as its magnitude
// allows: 300 is 01 2C, and 2^40 takes six bytes.
TEST(GCRecordsTest, TimeAndCountAreNumberContents) {
  struct Case {
    const char* what;
    std::string hex;
    const char* expected;
  };
  const Case cases[] = {
      {"time 0", Raw(GCTimeOf(0)), "00 00 00 11 00"},
      {"time 300", Raw(GCTimeOf(300)), "00 00 00 11 01 2C"},
      {"time -1", Raw(GCTimeOf(-1)), "00 00 00 11 FF"},
      {"count 5", Raw(GCCountOf(5)), "00 00 00 12 05"},
      {"count 2^40", Raw(GCCountOf(int64_t{1} << 40)), "00 00 00 12 01 00 00 00 00 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.hex, c.expected) << c.what;
}

// After the type comes a count byte, then one pack per generation. Its size 10 (16) covers the
// element count 02, the name's length 0C, the 12 letters and the number 01 05: 1 + 1 + 12 + 2.
TEST(GCRecordsTest, GenerationTimes) {
  GCGenerationTime empty = NewGCGenerationTime();
  EXPECT_EQ(Raw(empty), "00 00 00 13 00");

  GCGenerationTime gens = NewGCGenerationTime();
  gens.Append("Generation 0", 5);
  gens.Append("Generation 1", 7);
  EXPECT_EQ(Raw(gens),
            "00 00 00 13 02 "
            "10 02 0C 47 65 6E 65 72 61 74 69 6F 6E 20 30 01 05 "
            "10 02 0C 47 65 6E 65 72 61 74 69 6F 6E 20 31 01 07");
}

TEST(GCRecordsTest, AppendingANameAgainKeepsTheLastTime) {
  GCGenerationTime gens = NewGCGenerationTime();
  gens.Append("Generation 0", 5);
  gens.Append("Generation 0", 9);
  // An assertion that stops the test, because the next line reads element 0.
  ASSERT_EQ(gens.GenTimes().size(), 1u);
  EXPECT_EQ(gens.GenTimes()[0].second, 9);
}

}  // namespace
}  // namespace halvoren::records
