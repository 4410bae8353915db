// "end_transaction": a finished transaction and its call profile. Its
// records are built without I/O (BuildEndTransaction: the parameter is parsed
// once; the profile's text records, the profile data record and the
// transaction record are appended to the command's batch in that order);
// the handler then hands the batch on, to be queued for the data server.
#include "agent/command/end_transaction.h"

#include <exception>

#include "agent/command/command_records.h"
#include "agent/command/context.h"
#include "agent/command/profile_decoding.h"
#include "agent/command/vocabulary.h"
#include "protocol/types/transaction.h"
#include "utils/failure.h"
#include "utils/json_fields.h"
#include "utils/logger.h"

namespace halvoren::agent::command {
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

// Appends the profile and the transaction records after the profile's text
// records, and counts the transaction when it fitted.
EndTransactionBuilt AppendRecords(const profile::Data& data, const Transaction& transaction,
                                  protocol::RequestBatch& batch) {
  using protocol::CommandAgentData;
  using protocol::CommandMethodPutRawRecord;
  EndTransactionBuilt built;
  batch.AppendRequest(CommandAgentData, CommandMethodPutRawRecord, &data);
  built.transaction_appended =
      batch.AppendRequest(CommandAgentData, CommandMethodPutRawRecord, &transaction);
  // From here the writer counts it: sent, dropped or abandoned.
  if (built.transaction_appended) batch.AddTransactions(1);
  return built;
}

struct ClearOnExit {
  profile::Data& data;
  ~ClearOnExit() { data.Clear(); }
};

void LogFailure(const Failure& failure, utils::LogThrottle* failure_log) {
  if (failure_log != nullptr) {
    failure_log->Log(failure.what());
  } else {
    utils::Log(failure.what());
  }
}

}  // namespace

EndTransactionBuilt BuildEndTransaction(simdjson::dom::parser& parser, utils::JsonText param,
                                        profile::Data& scratch, records::TextStorage& texts,
                                        protocol::RequestBatch& batch,
                                        utils::LogThrottle* failure_log) {
  EndTransactionParam decoded;
  const bool valid_json = utils::DecodeJson(parser, param, kEndTransactionFields, decoded);
  const ClearOnExit clear{scratch};
  NewData(
      decoded.profiler.txid, decoded.profiler.service_hash, decoded.profiler.profiles,
      [&texts, &batch](records::TextRecordType kind, std::string_view text) {
        return AppendTextRecord(texts, kind, text, batch);
      },
      scratch, failure_log);
  EndTransactionBuilt built = AppendRecords(scratch, decoded.transaction, batch);
  built.valid_json = valid_json;
  return built;
}

EndTransactionBuilt BuildEndTransactionOnce(OnePassReader& reader, simdjson::dom::parser& parser,
                                            utils::JsonText param, profile::Data& scratch,
                                            records::TextStorage& texts,
                                            protocol::RequestBatch& batch,
                                            utils::LogThrottle* failure_log) {
  Transaction transaction;
  if (!reader.Read(param, transaction, scratch)) {
    // Only the reader's buffers and the profile record were touched; the
    // DOM path clears the record first.
    return BuildEndTransaction(parser, param, scratch, texts, batch, failure_log);
  }
  const ClearOnExit clear{scratch};
  try {
    // The texts in the order the DOM path registers them, entry by entry.
    reader.RegisterSqlTexts(scratch,
                            [&texts, &batch](records::TextRecordType kind, std::string_view text) {
                              return AppendTextRecord(texts, kind, text, batch);
                            });
  } catch (const Failure& e) {
    LogFailure(e, failure_log);  // as the DOM path logs a failure of its text callback
    throw;
  }
  EndTransactionBuilt built = AppendRecords(scratch, transaction, batch);
  built.valid_json = true;
  return built;
}

void EndTransaction(Context& ctx) {
  // Everything is built before anything suspends, so no other slave touches
  // the shared parser's document or the profile record meanwhile.
  std::exception_ptr failure;
  EndTransactionBuilt built;
  try {
    built = BuildEndTransactionOnce(ctx.reader, ctx.parser, ctx.param, ctx.profile, ctx.texts,
                                    ctx.batch, &ctx.profile_failures);
    if (!built.valid_json) ++ctx.counters.decode_failures;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    ++ctx.counters.transactions_failed;
  } else if (!built.transaction_appended) {
    ++ctx.counters.transactions_oversized;
  }
  ctx.transaction_counted = true;
  // After a failure the text records registered before the failing entry
  // still go out; the profile and the transaction do not.
  ctx.host.Send(/*answer=*/false);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace halvoren::agent::command
