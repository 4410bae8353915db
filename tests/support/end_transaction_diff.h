// Runs one "end_transaction" parameter through both builders, the one-pass
// (BuildEndTransactionOnce) and the DOM path (BuildEndTransaction), each with
// its own text storage, batch and stream ids, and gives what each made: the
// batch's bytes and counts, the text storage's state and the outcome. The
// differential tests and the fuzz target compare the two.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/command/end_transaction.h"
#include "agent/command/one_pass_decoding.h"
#include "protocol/request_batch.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/text_storage.h"
#include "support/stream_ids.h"
#include "utils/failure.h"
#include "utils/json_parse.h"

namespace halvoren::testing {

// What one builder made of one parameter.
struct EndTransactionOutcome {
  std::vector<uint8_t> bytes;
  uint64_t frames = 0;
  uint32_t transactions = 0;
  size_t refused = 0;
  uint32_t last_stream_id = 0;
  bool valid_json = false;
  bool transaction_appended = false;
  std::string failure;  // the Failure's text, when it threw
  size_t texts_stored = 0;
  size_t text_bytes = 0;
  uint64_t texts_evicted = 0;

  bool operator==(const EndTransactionOutcome&) const = default;
};

// One builder's state, kept from one parameter to the next as the gateway
// keeps it (text storage, profile record, parsers); small text limits so
// that eviction happens.
class EndTransactionRig {
 public:
  explicit EndTransactionRig(bool one_pass)
      : one_pass_(one_pass), texts_({.max_record_size = 4096, .max_bytes = 1024}) {}

  EndTransactionOutcome Build(std::string_view json) {
    // Padded as the slave link holds a parameter.
    const simdjson::padded_string padded(json);
    const utils::JsonText text = utils::JsonText::Padded({padded.data(), json.size()});
    protocol::RequestBatch batch(ids_);
    EndTransactionOutcome out;
    try {
      const agent::command::EndTransactionBuilt built =
          one_pass_ ? agent::command::BuildEndTransactionOnce(reader_, parser_, text, scratch_,
                                                              texts_, batch)
                    : agent::command::BuildEndTransaction(parser_, text, scratch_, texts_, batch);
      out.valid_json = built.valid_json;
      out.transaction_appended = built.transaction_appended;
    } catch (const Failure& e) {
      out.failure = e.what();
    }
    out.bytes = batch.Bytes().Bytes();
    out.frames = batch.Frames();
    out.transactions = batch.Transactions();
    out.refused = batch.Refused().size();
    out.last_stream_id = ids_.Last();
    out.texts_stored = texts_.Size();
    out.text_bytes = texts_.Bytes();
    out.texts_evicted = texts_.Evicted();
    return out;
  }

 private:
  bool one_pass_;
  simdjson::dom::parser parser_;
  agent::command::OnePassReader reader_;
  profile::Data scratch_;
  records::TextStorage texts_;
  CountingStreamIds ids_;
};

}  // namespace halvoren::testing
