// The records of the "record_text" and "record_metric" commands (and the
// text records of a profile), built into a request batch without I/O: the
// command's handler decodes its parameter, builds with these and hands the
// batch on.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "agent/layer.h"
#include "protocol/request_batch.h"
#include "protocol/types/text_record.h"
#include "protocol/types/text_storage.h"

namespace halvoren::agent::command {

// Registers `text` of `kind` in `texts`, appends its text record (722/1)
// to `batch` and returns the text's hash. Also the text callback of profile
// decoding.
int32_t AppendTextRecord(records::TextStorage& texts, records::TextRecordType kind,
                         std::string_view text, protocol::RequestBatch& batch);

// Appends the garbage-collection records (722/2): the total time, the count
// and the time per generation, named "Generation 0", "Generation 1", ... by
// position.
void AppendGCRecords(int64_t gc_time, int64_t gc_count, std::span<const int64_t> generation_times,
                     protocol::RequestBatch& batch);

}  // namespace halvoren::agent::command
