// "record_metric": the slave's garbage collection figures, sent as three
// records, and its database connection counts, kept for the next report.
#include <fmt/format.h>

#include <vector>

#include "agent/command/command_records.h"
#include "agent/command/context.h"
#include "agent/command/vocabulary.h"
#include "agent/slave_limits.h"
#include "utils/failure.h"
#include "utils/json_fields.h"

namespace halvoren::agent::command {
namespace {

// Elements of "db_connection" after the first two are ignored, so they are
// not decoded either.
struct RecordMetricParam {
  int64_t gc_time = 0;
  int64_t gc_count = 0;
  utils::CappedArray<int64_t, kMaxGCGenerations> gc_gen_time;
  utils::CappedArray<int32_t, 2> db_connection;
};
constexpr auto kRecordMetricFields = utils::JsonFields<RecordMetricParam>(
    utils::JsonField<&RecordMetricParam::gc_time>("gc_time"),
    utils::JsonField<&RecordMetricParam::gc_count>("gc_count"),
    utils::JsonField<&RecordMetricParam::gc_gen_time,
                     utils::JsonCappedArray<int64_t, kMaxGCGenerations>>("gc_gen_time"),
    utils::JsonField<&RecordMetricParam::db_connection, utils::JsonCappedArray<int32_t, 2>>(
        "db_connection"));

}  // namespace

void RecordMetric(Context& ctx) {
  RecordMetricParam param;
  DecodeParam(ctx, kRecordMetricFields, param);
  CountCut(ctx, "gc_gen_time", param.gc_gen_time.cut, kMaxGCGenerations);
  AppendGCRecords(param.gc_time, param.gc_count, param.gc_gen_time.items, ctx.batch);
  ctx.host.Send(/*answer=*/false);

  // The records are sent before the counts are checked: a slave without
  // them still has its garbage collection figures reported.
  const std::vector<int32_t>& db = param.db_connection.items;
  if (db.size() < 2) {
    throw Failure(fmt::format("db_connection holds {} numbers, two are needed", db.size()));
  }
  records::DBConnection& counts = ctx.slave.db_connections;
  counts.InstanceId = ctx.host.instanceId();
  counts.Total = db[0];
  counts.Active = db[1];
}

}  // namespace halvoren::agent::command
