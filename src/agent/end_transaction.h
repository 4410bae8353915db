// The requests of one "end_transaction" command, built without I/O: the
// profile's SQL text records (through `record_text`, as they are met), the
// profile data record (kind 7) and the transaction record (kind 6), each
// handed to `append` in that order. The slave sends what was appended in one
// write; the benchmarks call it directly.
#pragma once

#include <simdjson.h>

#include "agent/layer.h"
#include "protocol/command_codes.h"
#include "protocol/request_value.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/profile/new_data.h"
#include "utils/function_ref.h"
#include "utils/json_parse.h"
#include "utils/log_throttle.h"

namespace halvoren::agent {

// Appends one request of category 722 with the given method.
using AppendRecordFunc = utils::FunctionRef<void(protocol::CommandMethod, protocol::RequestValue)>;

// Parses `param` once with `parser`, decodes the profile into `scratch`
// (cleared before returning; its buffers are kept for the next call) and
// appends the records. Returns whether `param` was valid JSON (when it was
// not, the records are built from zero values). A profile entry that cannot be decoded throws its
// Failure: the text records appended before it stay appended, the profile
// and the transaction are not. Its text is logged (through `failure_log`
// when given).
bool BuildEndTransaction(simdjson::dom::parser& parser, utils::JsonText param,
                         profile::Data& scratch, profile::RecordTextFunc record_text,
                         AppendRecordFunc append, utils::LogThrottle* failure_log = nullptr);

}  // namespace halvoren::agent
