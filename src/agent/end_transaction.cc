// "end_transaction": a finished transaction and its call profile. Its
// records are built without I/O (BuildEndTransaction: the parameter is parsed
// once; the profile's text records, the profile data record and the
// transaction record are appended in that order); the slave's command puts
// them into its batch and sends them in one write.
#include "agent/end_transaction.h"

#include <exception>

#include "agent/slave.h"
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

asio::awaitable<void> Slave::endTransaction() {
  // Everything is built before anything suspends, so no other slave touches
  // the shared parser's document or the master's profile record meanwhile.
  std::exception_ptr failure;
  // The transaction record is the last request built: whether it fitted.
  bool last_fitted = false;
  try {
    const bool valid = BuildEndTransaction(
        master_.json_parser(), paramText(), master_.profile_data(),
        [this](records::TextRecordType kind, std::string_view text) {
          return RecordText(kind, text);
        },
        [this, &last_fitted](protocol::CommandMethod method, protocol::RequestValue value) {
          last_fitted = appendRequest(method, value);
        },
        &master_.slaveLogs().profile_failures);
    if (!valid) countDecodeFailure();
  } catch (...) {
    failure = std::current_exception();
  }
  uint32_t transactions = 0;
  if (failure) {
    ++master_.counters().transactions_failed;
  } else if (!last_fitted) {
    ++master_.counters().transactions_oversized;
  } else {
    transactions = 1;  // from here the writer counts it: sent, dropped or abandoned
  }
  transaction_counted_ = true;
  // After a failure the text records registered before the failing entry
  // still go out; the profile and the transaction do not.
  co_await flushRequests(transactions);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace halvoren::agent
