// The requests of one "end_transaction" command, built without I/O into a
// request batch: the profile's SQL text records (as they are met), the
// profile data record (kind 7) and the transaction record (kind 6), in that
// order. The command's handler (EndTransaction, vocabulary.h) builds with it
// and hands the batch on; tests, benchmarks and the fuzz target call it
// directly.
#pragma once

#include <simdjson.h>

#include "agent/command/one_pass_decoding.h"
#include "agent/layer.h"
#include "protocol/request_batch.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/text_storage.h"
#include "utils/json_parse.h"
#include "utils/log_throttle.h"

namespace halvoren::agent::command {

// What was made of one parameter.
struct EndTransactionBuilt {
  // Whether the parameter was valid JSON (when it was not, the records are
  // built from zero values).
  bool valid_json = false;
  // Whether the transaction record fitted into a request (it then counts
  // as one transaction of the batch).
  bool transaction_appended = false;
};

// Parses `param` once with `parser`, decodes the profile into `scratch`
// (cleared before returning; its buffers are kept for the next call),
// registers the profile's texts in `texts` and appends the records to
// `batch`. A profile entry that cannot be decoded throws its Failure: the
// text records appended before it stay appended, the profile and the
// transaction are not. Its text is logged (through `failure_log` when
// given).
EndTransactionBuilt BuildEndTransaction(simdjson::dom::parser& parser, utils::JsonText param,
                                        profile::Data& scratch, records::TextStorage& texts,
                                        protocol::RequestBatch& batch,
                                        utils::LogThrottle* failure_log = nullptr);

// The same, reading `param` once with `reader` when it takes the document
// (OnePassReader::Read), and otherwise as BuildEndTransaction does: the batch,
// `texts` and what is logged are byte for byte what BuildEndTransaction
// makes of any parameter. Nothing is registered or appended before the
// reader has taken the whole document, so a document it refuses part-way
// leaves nothing to undo.
EndTransactionBuilt BuildEndTransactionOnce(OnePassReader& reader, simdjson::dom::parser& parser,
                                            utils::JsonText param, profile::Data& scratch,
                                            records::TextStorage& texts,
                                            protocol::RequestBatch& batch,
                                            utils::LogThrottle* failure_log = nullptr);

}  // namespace halvoren::agent::command
