/*
 * Turns texts and garbage-collection figures into put-record requests on the caller's batch;
 * nothing is sent here, so the caller must hand the batch on.
 */
#include "agent/command/command_records.h"

#include <fmt/format.h>

#include "protocol/types/gc.h"

namespace halvoren::agent::command {

int32_t AppendTextRecord(records::TextStorage& texts, records::TextRecordType kind,
                         std::string_view text, protocol::RequestBatch& batch) {
  // Valid until the storage changes next: used at once.
  const records::TextRecord& record = texts.GetTextRecord(kind, text);
  batch.AppendRequest(protocol::CommandAgentData, protocol::CommandMethodPutRecord, &record);
  // Profile decoding stores this hash as an SQL entry's QueryHash, which ties the entry to its
  // text.
  return record.Hash;
}

void AppendGCRecords(int64_t gc_time, int64_t gc_count, std::span<const int64_t> generation_times,
                     protocol::RequestBatch& batch) {
  records::GCTime time;
  time.Time = gc_time;
  records::GCCount count;
  count.Count = gc_count;
  records::GCGenerationTime generations = records::NewGCGenerationTime();
  // Three times give "Generation 0" to "Generation 2"; an empty span adds no names, yet all three
  // records below are still appended.
  for (size_t i = 0; i < generation_times.size(); ++i) {
    // Names by position are distinct: nothing to look up.
    generations.AppendDistinct(fmt::format("Generation {}", i), generation_times[i]);
  }
  using protocol::CommandAgentData;
  using protocol::CommandMethodPutRawRecord;
  // The records are locals passed by address, so the batch must not need them after this function
  // returns.
  batch.AppendRequest(CommandAgentData, CommandMethodPutRawRecord, &time);
  batch.AppendRequest(CommandAgentData, CommandMethodPutRawRecord, &count);
  batch.AppendRequest(CommandAgentData, CommandMethodPutRawRecord, &generations);
}

}  // namespace halvoren::agent::command
