// Every record described by a layout, run by the three sinks on inputs from
// the empty to the widest: the measured length is the length written, and
// the values the description builds (counts checked as they are built) write
// the same bytes as the record after its kind. The typed records (session,
// database connections, texts, real-time metrics) likewise; those made of
// bare bytes have no values.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "protocol/types/active_services.h"
#include "protocol/types/base/layout.h"
#include "protocol/types/base/value_sink.h"
#include "protocol/types/cpu_time.h"
#include "protocol/types/db_connection.h"
#include "protocol/types/gc.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/realtime_metric.h"
#include "protocol/types/session.h"
#include "protocol/types/text_record.h"
#include "protocol/types/text_storage.h"
#include "protocol/types/transaction.h"
#include "support/record_samples.h"
#include "support/wire_values.h"

namespace halvoren::records {
namespace {

using ::halvoren::testing::GCCountOf;
using ::halvoren::testing::GCTimeOf;
using ::halvoren::testing::HexOf;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr size_t kKindSize = 4;

// What the three sinks make of one record.
struct Runs {
  size_t measured = 0;
  std::vector<uint8_t> written;
  std::string values;  // hex of the values' content forms
};

template <typename Record>
Runs RunSinks(const Record& record) {
  Runs runs;
  auto layout = [&](auto& s) { record.Layout(s); };
  runs.measured = wire::LayoutLength(layout);
  wire::ByteBuffer out;
  if constexpr (requires { record.WriteRaw(out); }) {
    record.WriteRaw(out);
  } else {
    record.Write(out);
  }
  runs.written = out.Bytes();
  wire::ValueSink values;
  layout(values);
  wire::ByteBuffer content;
  std::unique_ptr<wire::NullableRawType> value = values.Take();
  value->WriteRawContent(content);
  runs.values = HexOf(content);
  return runs;
}

Transaction WidestTransaction(const std::string& guid) {
  Transaction t;
  t.Id = std::numeric_limits<uint64_t>::max();
  t.Elapsed = kMax;
  t.ElapsedCpu = kMin;
  t.EndTime = kMax;
  t.SqlCount = kMin;
  t.SqlTime = kMax;
  t.FetchCount = kMin;
  t.FetchTime = kMax;
  t.ExternalCallCount = kMin;
  t.ExternalCallTime = kMax;
  t.ClientAddress = "255.255.255.255";
  t.Wmonid = kMin;
  t.UserHash = kMax;
  t.ServiceHash = std::numeric_limits<int32_t>::min();
  t.Guid = guid;
  t.BrowserInfoHash = kMin;
  t.ErrorCode = std::numeric_limits<int16_t>::min();
  return t;
}

ActiveService WidestService(const std::string& text) {
  ActiveService s;
  s.ServiceHash = std::numeric_limits<int32_t>::max();
  s.ElapsedTime = kMin;
  s.Id = std::numeric_limits<uint64_t>::max();
  s.Wmonid = kMax;
  s.ThreadHash = kMin;
  s.ClientAddress = "10.0.0.1";
  s.CpuTime = kMax;
  s.SqlCount = kMin;
  s.FetchCount = kMax;
  s.StatusCode = kMin;
  s.StartTime = std::numeric_limits<uint64_t>::max();
  s.RunningDataSourceName = text;
  s.RunningConnectionName = text;
  s.RunningDorvakOracleSequence = kMax;
  s.RunningDorvakOracleInstName = text;
  s.RunningMode = 0xFF;
  s.RunningHash = kMin;
  s.RunningTime = kMax;
  return s;
}

ActiveServices ServicesOf(size_t count, const ActiveService& service) {
  ActiveServices services = NewActiveServices();
  for (size_t i = 0; i < count; ++i) services.Append(service);
  return services;
}

GCGenerationTime GenerationsOf(const std::vector<std::pair<std::string, int64_t>>& entries) {
  GCGenerationTime generations = NewGCGenerationTime();
  for (const auto& [name, time] : entries) generations.Append(name, time);
  return generations;
}

CPUTime CpuOf(float io_wait, float nice, float user, float system) {
  CPUTime cpu;
  cpu.IoWait = io_wait;
  cpu.Nice = nice;
  cpu.User = user;
  cpu.System = system;
  return cpu;
}

TEST(RecordLayoutsTest, MeasuredLengthAndValuesAgreeWithTheBytesWritten) {
  const std::string guid(200, 'g');         // a two-byte-wide size prefix
  const std::string wide_text(40000, 't');  // a three-byte-wide size prefix
  const std::string not_an_address = "10.0.0";
  Transaction plain;
  plain.ClientAddress = not_an_address;  // no address bytes at all
  const ActiveService empty_service;
  const ActiveService widest_service = WidestService(wide_text);
  const profile::Data empty_profile;

  struct Case {
    std::string name;
    std::function<Runs()> run;
  };
  const std::vector<Case> cases = {
      {"transaction, all zero", [] { return RunSinks(Transaction()); }},
      {"transaction, no address", [&] { return RunSinks(plain); }},
      {"transaction, widest", [&] { return RunSinks(WidestTransaction(guid)); }},
      {"active services, none", [] { return RunSinks(NewActiveServices()); }},
      {"active services, one empty", [&] { return RunSinks(ServicesOf(1, empty_service)); }},
      {"active services, one widest", [&] { return RunSinks(ServicesOf(1, widest_service)); }},
      {"active services, 128", [&] { return RunSinks(ServicesOf(128, empty_service)); }},
      {"GC generations, none", [] { return RunSinks(NewGCGenerationTime()); }},
      {"GC generations, widest",
       [&] {
         return RunSinks(GenerationsOf({{"gen0", 0}, {guid, kMin}, {"", kMax}}));
       }},
      {"GC time 0", [] { return RunSinks(GCTimeOf(0)); }},
      {"GC time max", [] { return RunSinks(GCTimeOf(kMax)); }},
      {"GC time min", [] { return RunSinks(GCTimeOf(kMin)); }},
      {"GC count -1", [] { return RunSinks(GCCountOf(-1)); }},
      {"GC count max", [] { return RunSinks(GCCountOf(kMax)); }},
      {"CPU time, zero", [] { return RunSinks(CPUTime()); }},
      {"CPU time, extremes",
       [] {
         return RunSinks(CpuOf(std::numeric_limits<float>::max(), -0.0f,
                               std::numeric_limits<float>::infinity(), 1.0f));
       }},
      {"profile, no entries", [&] { return RunSinks(empty_profile); }},
  };
  for (const Case& c : cases) {
    const Runs runs = c.run();
    EXPECT_EQ(runs.measured, runs.written.size()) << c.name;
    ASSERT_GE(runs.written.size(), kKindSize) << c.name;
    EXPECT_EQ(runs.values, HexOf(runs.written.data() + kKindSize, runs.written.size() - kKindSize))
        << c.name;
  }
}

// The widest inputs do take the widest forms: an 8-byte number, a 3-byte
// size prefix for a wide text, a 2-byte one for a count of 128.
TEST(RecordLayoutsTest, WidestInputsTakeTheWidestForms) {
  const std::string wide_text(40000, 't');
  const Runs gc = RunSinks(GCTimeOf(kMin));
  EXPECT_EQ(HexOf(gc.written), "00 00 00 11 80 00 00 00 00 00 00 00");

  const Runs many = RunSinks(ServicesOf(128, ActiveService()));
  EXPECT_EQ(HexOf(many.written.data(), 7), "00 00 00 05 FE 00 80");

  const Runs wide = RunSinks(ServicesOf(1, WidestService(wide_text)));
  // The service's Pack is over 3 * 40000 bytes long: a header byte FD, then
  // three size bytes.
  EXPECT_EQ(HexOf(wide.written.data() + 5, 1), "FD");
}

// What Write appends, and what the layout measures of it.
template <typename Record>
std::pair<std::vector<uint8_t>, size_t> WrittenAndMeasured(const Record& record) {
  wire::ByteBuffer out;
  record.Write(out);
  return {out.Bytes(), wire::LayoutLength([&](auto& s) { record.Layout(s); })};
}

// The typed forms of the values that a typed record's layout stands for.
template <typename Record>
std::string TypedValuesHex(const Record& record) {
  wire::ValueSink values;
  record.Layout(values);
  wire::ByteBuffer out;
  for (const wire::TypePtr& value : values.TakeTyped()) value->Write(out);
  return HexOf(out);
}

Session SampleSession(const std::string& text) {
  Session s = NewSession(-1, 32767, text, "amd64", "linux", "5.3.0", text, text, -32768, "Python");
  s.hostName = text;
  return s;
}

DBConnection ConnectionsOf(int32_t instance, int32_t total, int32_t active) {
  DBConnection record;
  record.InstanceId = instance;
  record.Total = total;
  record.Active = active;
  return record;
}

RealTimeMetric MetricOf(int entries) {
  RealTimeMetric metric = NewRealTimeMetric(-1);
  for (int i = 0; i < entries; ++i) metric.AppendFloat(RealTimeMetricProcCPU, 0.5f * float(i));
  return metric;
}

TEST(RecordLayoutsTest, TypedRecordsMeasureWhatTheyWrite) {
  const std::string wide(70000, 'w');  // over every length field but a String's
  struct Case {
    std::string name;
    std::function<std::pair<std::vector<uint8_t>, size_t>()> run;
  };
  const std::vector<Case> cases = {
      {"session, empty texts", [] { return WrittenAndMeasured(SampleSession("")); }},
      {"session, wide texts", [&] { return WrittenAndMeasured(SampleSession(wide)); }},
      {"db connections", [] { return WrittenAndMeasured(ConnectionsOf(-1, 1 << 24, -1)); }},
      {"metric, no entries", [] { return WrittenAndMeasured(MetricOf(0)); }},
      {"metric, 40 entries", [] { return WrittenAndMeasured(MetricOf(40)); }},
      {"text, SQL wide",
       [&] { return WrittenAndMeasured(newTextStorage(TextRecordTypeSql, wide)); }},
      {"text, user id wide",
       [&] { return WrittenAndMeasured(newTextStorage(TextRecordTypeUserId, wide)); }},
      {"text, method empty",
       [] { return WrittenAndMeasured(newTextStorage(TextRecordTypeMethod, "")); }},
  };
  for (const Case& c : cases) {
    const auto [written, measured] = c.run();
    EXPECT_EQ(measured, written.size()) << c.name;
  }
}

// The session is one Map value; the database connection record is three
// typed values after its two-byte kind.
TEST(RecordLayoutsTest, TypedRecordValuesWriteTheRecordsBytes) {
  const std::string wide(300, 'w');  // a SmallString and Strings as long
  for (const Session& session : {SampleSession(""), SampleSession(wide)}) {
    wire::ByteBuffer out;
    session.Write(out);
    EXPECT_EQ(TypedValuesHex(session), HexOf(out));
  }
  for (const DBConnection& record :
       {ConnectionsOf(0, 0, 0), ConnectionsOf(7, 3, 1), ConnectionsOf(-1, 0x01020304, -1)}) {
    wire::ByteBuffer out;
    record.Write(out);
    ASSERT_EQ(out.Size(), 2 + 5 + 4 + 4);
    EXPECT_EQ(TypedValuesHex(record), HexOf(out.Data() + 2, out.Size() - 2));
  }
}

}  // namespace
}  // namespace halvoren::records
