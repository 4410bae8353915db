// The context a slave's command is carried out in: its parameter, the shared
// state it builds with (JSON parser, text storage, profile record, request
// batch), the counters, the slave's own state and the little it may ask of
// the slave that sent it. A handler sees nothing else: no socket, no
// registry, no master. Everything here is used between two suspension
// points: a handler never suspends.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/command/one_pass_decoding.h"
#include "agent/command/slave_state.h"
#include "agent/counters.h"
#include "agent/layer.h"
#include "protocol/request_batch.h"
#include "protocol/types/profile/abstract.h"
#include "protocol/types/text_storage.h"
#include "utils/json_fields.h"
#include "utils/log_throttle.h"

namespace halvoren::agent::command {

// What a command asks of the slave that sent it (and through it, of the
// master).
class Host {
 public:
  // Hands the context's batch on. Each request left out for being over the
  // frame limit is counted and logged first (the command went on without
  // it). The batch is then queued on the confirmed connection, to leave with
  // the other commands of this wake-up; without a connection, or while the
  // spool comes first, it goes to the spool instead. An `answer` (to the
  // data server's question) always goes to its connection.
  virtual void Send(bool answer) = 0;
  // Counts one transaction arrival ("start_transaction").
  virtual void CountArrival() = 0;
  // The instance id the slave's database counts carry.
  virtual int16_t instanceId() const = 0;

 protected:
  ~Host() = default;
};

struct Context {
  // The parameter, padded for simdjson; read once by the handler.
  utils::JsonText param;
  simdjson::dom::parser& parser;
  // Reads an "end_transaction" parameter once where it can (the DOM parser
  // takes the rest).
  OnePassReader& reader;
  records::TextStorage& texts;
  protocol::RequestBatch& batch;
  // The profile record "end_transaction" decodes into, reused.
  profile::Data& profile;
  GatewayCounters& counters;
  // "profile entry N ...", "unknown profile type: N"
  utils::LogThrottle& profile_failures;
  SlaveState& slave;
  Host& host;
  // Set once the "end_transaction" being carried out has its place in the
  // transaction ledger (sent, lost or refused).
  bool transaction_counted = false;
};

// The one way a command decodes its parameter: into `record` by `fields`.
// A parameter that is not valid JSON leaves `record` value-initialised and
// is counted in decode_failures; the command goes on with it. Returns
// whether it was valid JSON. The parameter's memory is the slave's, which
// lets it go after the command: decoding never frees it.
template <typename Record, typename Fields>
bool DecodeParam(Context& ctx, const Fields& fields, Record& record) {
  if (utils::DecodeJson(ctx.parser, ctx.param, fields, record)) return true;
  ++ctx.counters.decode_failures;
  return false;
}

// Counts `cut` elements of `list` beyond `limit` (and logs them once per
// slave).
void CountCut(Context& ctx, std::string_view list, size_t cut, size_t limit);

}  // namespace halvoren::agent::command
