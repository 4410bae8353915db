// The records of one "end_transaction", built without I/O: the parameter is
// parsed once; the profile's text records, the profile data record and the
// transaction record are appended in that order.
#include "agent/end_transaction.h"

#include "protocol/types/transaction.h"
#include "utils/json_fields.h"

namespace halvoren::agent {
namespace {

using records::Transaction;
constexpr auto kTransactionFields = utils::JsonFields<Transaction>(
    utils::JsonField<&Transaction::Id>("txid"), utils::JsonField<&Transaction::Elapsed>("elapsed"),
    utils::JsonField<&Transaction::ElapsedCpu>("elapsed_cpu"),
    utils::JsonField<&Transaction::EndTime>("end_time"),
    utils::JsonField<&Transaction::SqlCount>("sql_count"),
    utils::JsonField<&Transaction::SqlTime>("sql_time"),
    utils::JsonField<&Transaction::FetchCount>("fetch_count"),
    utils::JsonField<&Transaction::FetchTime>("fetch_time"),
    utils::JsonField<&Transaction::ExternalCallCount>("external_call_count"),
    utils::JsonField<&Transaction::ExternalCallTime>("external_call_time"),
    utils::JsonField<&Transaction::ClientAddress>("client_address"),
    utils::JsonField<&Transaction::Wmonid>("wmonid"),
    utils::JsonField<&Transaction::UserHash>("user_hash"),
    utils::JsonField<&Transaction::ServiceHash>("service_hash"),
    utils::JsonField<&Transaction::Guid>("guid"),
    utils::JsonField<&Transaction::BrowserInfoHash>("browser_info_hash"),
    utils::JsonField<&Transaction::ErrorCode>("error_code"));

struct ProfilerParam {
  int64_t txid = 0;
  int32_t service_hash = 0;
  std::optional<simdjson::dom::array> profiles;
};
constexpr auto kProfilerFields =
    utils::JsonFields<ProfilerParam>(utils::JsonField<&ProfilerParam::txid>("txid"),
                                     utils::JsonField<&ProfilerParam::service_hash>("service_hash"),
                                     utils::JsonField<&ProfilerParam::profiles>("profiles"));

// Both parts point into the shared parser's document, which stays as it is
// until the command's records are built (nothing parses in between).
struct EndTransactionParam {
  Transaction transaction;
  ProfilerParam profiler;
};
constexpr auto kEndTransactionFields = utils::JsonFields<EndTransactionParam>(
    utils::JsonField<&EndTransactionParam::transaction, utils::JsonNested<kTransactionFields>>(
        "transaction"),
    utils::JsonField<&EndTransactionParam::profiler, utils::JsonNested<kProfilerFields>>(
        "profiler"));

}  // namespace

bool BuildEndTransaction(simdjson::dom::parser& parser, utils::JsonText param,
                         profile::Data& scratch, profile::RecordTextFunc record_text,
                         AppendRecordFunc append, utils::LogThrottle* failure_log) {
  EndTransactionParam decoded;
  const bool valid = utils::DecodeJson(parser, param, kEndTransactionFields, decoded);
  struct ClearOnExit {
    profile::Data& data;
    ~ClearOnExit() { data.Clear(); }
  } clear{scratch};
  profile::NewData(decoded.profiler.txid, decoded.profiler.service_hash, decoded.profiler.profiles,
                   record_text, scratch, failure_log);
  append(protocol::CommandMethodPutRawRecord, &scratch);
  append(protocol::CommandMethodPutRawRecord, &decoded.transaction);
  return valid;
}

}  // namespace halvoren::agent
