// Encoding the records a gateway writes besides the profile: the transaction
// summary (once per finished transaction), the text records (one per text a
// transaction registers), the active services (every second, one entry per
// running transaction), the GC generation times, the CPU shares and the
// metrics of the system metrics loop. Each writes into a reused buffer, as
// the senders do.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "protocol/types/active_services.h"
#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/cpu_time.h"
#include "protocol/types/db_connection.h"
#include "protocol/types/gc.h"
#include "protocol/types/realtime_metric.h"
#include "protocol/types/text_storage.h"
#include "protocol/types/transaction.h"

namespace halvoren::records {
namespace {

Transaction SampleTransaction() {
  Transaction t;
  t.Id = 0x1234567890ABCDEFULL;
  t.Elapsed = 1534;
  t.ElapsedCpu = 870;
  t.EndTime = 1765432100123;
  t.SqlCount = 8;
  t.SqlTime = 410;
  t.FetchCount = 3;
  t.FetchTime = 12;
  t.ExternalCallCount = 1;
  t.ExternalCallTime = 95;
  t.ClientAddress = "192.168.10.77";
  t.Wmonid = 4411223344;
  t.UserHash = -1288812;
  t.ServiceHash = 891568578;
  t.Guid = "6f1c2a9e-53b4-4d8e-9a57-1c0b7e2f4d31";
  t.BrowserInfoHash = 77123;
  t.ErrorCode = 200;
  return t;
}

ActiveServices SampleActiveServices(int count) {
  ActiveServices services = NewActiveServices();
  for (int i = 0; i < count; ++i) {
    ActiveService s;
    s.ServiceHash = 891568578 + i;
    s.ElapsedTime = 2500 + i;
    s.Id = 0x1234567890ABCDEFULL + static_cast<uint64_t>(i);
    s.Wmonid = 4411223344;
    s.ThreadHash = 140234 + i;
    s.ClientAddress = "10.0.3.21";
    s.CpuTime = 310;
    s.SqlCount = 4;
    s.FetchCount = 2;
    s.StatusCode = 200;
    s.StartTime = 1765432100123;
    s.RunningDataSourceName = "orders-db";
    s.RunningConnectionName = "pool-3";
    s.RunningMode = 2;
    s.RunningHash = -99123;
    s.RunningTime = 40;
    services.Append(std::move(s));
  }
  return services;
}

void BM_TransactionRecord(benchmark::State& state) {
  const Transaction t = SampleTransaction();
  wire::ByteBuffer out;
  for (auto _ : state) {
    out.Clear();
    t.Write(out);
    benchmark::DoNotOptimize(out.Bytes().data());
  }
  state.counters["bytes"] = static_cast<double>(out.Size());
}
BENCHMARK(BM_TransactionRecord);

void BM_ActiveServicesRecord(benchmark::State& state) {
  const ActiveServices services = SampleActiveServices(static_cast<int>(state.range(0)));
  wire::ByteBuffer out;
  for (auto _ : state) {
    out.Clear();
    services.WriteRaw(out);
    benchmark::DoNotOptimize(out.Bytes().data());
  }
  state.counters["bytes"] = static_cast<double>(out.Size());
}
BENCHMARK(BM_ActiveServicesRecord)->Arg(1)->Arg(50);

void BM_GCAndCpuRecords(benchmark::State& state) {
  GCGenerationTime generations = NewGCGenerationTime();
  generations.Append("gen0", 120);
  generations.Append("gen1", 48);
  generations.Append("gen2", 9);
  GCTime time;
  time.Time = 177;
  GCCount count;
  count.Count = 3;
  CPUTime cpu;
  cpu.IoWait = 0.01f;
  cpu.Nice = 0.0f;
  cpu.User = 0.42f;
  cpu.System = 0.08f;
  wire::ByteBuffer out;
  for (auto _ : state) {
    out.Clear();
    generations.WriteRaw(out);
    time.WriteRaw(out);
    count.WriteRaw(out);
    cpu.WriteRaw(out);
    benchmark::DoNotOptimize(out.Bytes().data());
  }
  state.counters["bytes"] = static_cast<double>(out.Size());
}
BENCHMARK(BM_GCAndCpuRecords);

// The texts one transaction registers: a method, an SQL statement, a user.
void BM_TextRecords(benchmark::State& state) {
  const TextRecord method = newTextStorage(TextRecordTypeMethod, "app.views.orders.OrderList.get");
  const TextRecord sql = newTextStorage(
      TextRecordTypeSql,
      "SELECT o.id, o.total, c.name FROM orders o JOIN customers c ON c.id = o.customer_id "
      "WHERE o.created_at > ? AND c.region = ? ORDER BY o.created_at DESC LIMIT 50");
  const TextRecord user = newTextStorage(TextRecordTypeUserId, "user-4411");
  wire::ByteBuffer out;
  for (auto _ : state) {
    out.Clear();
    method.Write(out);
    sql.Write(out);
    user.Write(out);
    benchmark::DoNotOptimize(out.Bytes().data());
  }
  state.counters["bytes"] = static_cast<double>(out.Size());
}
BENCHMARK(BM_TextRecords);

// What the system metrics loop writes once a second: six metric entries,
// the metric record and the database connection record.
void BM_MetricRecords(benchmark::State& state) {
  DBConnection db;
  db.InstanceId = 7;
  db.Total = 12;
  db.Active = 3;
  wire::ByteBuffer out;
  for (auto _ : state) {
    out.Clear();
    RealTimeMetric metric;
    metric.oid = 65543;
    metric.now = 1765432100123;
    for (RealTimeMetricKey key :
         {RealTimeMetricProcCPU, RealTimeMetricSYSCpu, RealTimeMetricProcMem, RealTimeMetricSysMem,
          RealTimeMetricSysMemRate, RealTimeMetricArrivalRate}) {
      metric.AppendFloat(key, 0.25f);
    }
    metric.Write(out);
    db.Write(out);
    benchmark::DoNotOptimize(out.Bytes().data());
  }
  state.counters["bytes"] = static_cast<double>(out.Size());
}
BENCHMARK(BM_MetricRecords);

}  // namespace
}  // namespace halvoren::records
