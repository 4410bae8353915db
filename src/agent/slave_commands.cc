// The commands of a slave while a data server session is confirmed: the
// dispatcher with its catch-all, and "record_text", "start_transaction",
// "active_detail", "active_service" and "record_metric". Each command reads
// its parameter once, builds its requests into one batch and sends the batch
// in one write at its end.
#include <fmt/format.h>

#include <exception>

#include "agent/slave.h"
#include "protocol/protocol.h"
#include "protocol/types/base/base.h"
#include "protocol/types/gc.h"
#include "utils/failure.h"
#include "utils/logger.h"

namespace halvoren::agent {

using protocol::TavixProtocol;

namespace {

struct RecordTextParam {
  records::TextRecordType type = 0;
  std::string_view text;
};
constexpr auto kRecordTextFields =
    utils::JsonFields<RecordTextParam>(utils::JsonField<&RecordTextParam::type>("type"),
                                       utils::JsonField<&RecordTextParam::text>("text"));

// The slave's details of one running transaction, answering the data
// server's request `request_id`.
struct ActiveDetailParam {
  int64_t thread_id = 0;
  std::string_view service_name;
  int32_t elapsed = 0;
  std::string_view method;
  std::string_view query;
  int64_t txid = 0;
  int32_t sql_count = 0;
  int32_t sql_time = 0;
  int32_t tx_count = 0;
  int32_t tx_time = 0;
  int32_t fetch_count = 0;
  std::string_view stack;
  int32_t cpu_time = 0;
  int64_t start_time = 0;
  uint32_t request_id = 0;
};
constexpr auto kActiveDetailFields = utils::JsonFields<ActiveDetailParam>(
    utils::JsonField<&ActiveDetailParam::thread_id>("thread_id"),
    utils::JsonField<&ActiveDetailParam::service_name>("service_name"),
    utils::JsonField<&ActiveDetailParam::elapsed>("elapsed"),
    utils::JsonField<&ActiveDetailParam::method>("method"),
    utils::JsonField<&ActiveDetailParam::query>("query"),
    utils::JsonField<&ActiveDetailParam::txid>("txid"),
    utils::JsonField<&ActiveDetailParam::sql_count>("sql_count"),
    utils::JsonField<&ActiveDetailParam::sql_time>("sql_time"),
    utils::JsonField<&ActiveDetailParam::tx_count>("tx_count"),
    utils::JsonField<&ActiveDetailParam::tx_time>("tx_time"),
    utils::JsonField<&ActiveDetailParam::fetch_count>("fetch_count"),
    utils::JsonField<&ActiveDetailParam::stack>("stack"),
    utils::JsonField<&ActiveDetailParam::cpu_time>("cpu_time"),
    utils::JsonField<&ActiveDetailParam::start_time>("start_time"),
    utils::JsonField<&ActiveDetailParam::request_id>("request_id"));

// The 15-entry map the data server expects for a running transaction.
wire::Map ActiveDetailMap(const ActiveDetailParam& p) {
  wire::Map map;
  map.Set("threadName", std::make_unique<wire::String>(fmt::format("{}", p.thread_id)));
  map.Set("serviceName", std::make_unique<wire::String>(std::string(p.service_name)));
  map.Set("elapsed", std::make_unique<wire::Int>(p.elapsed));
  map.Set("httpMethod", std::make_unique<wire::String>(std::string(p.method)));
  map.Set("httpQuery", std::make_unique<wire::String>(std::string(p.query)));
  map.Set("txid", std::make_unique<wire::Int64>(p.txid));
  map.Set("sqlCount", std::make_unique<wire::Int>(p.sql_count));
  map.Set("sqlTime", std::make_unique<wire::Int>(p.sql_time));
  map.Set("txcallCount", std::make_unique<wire::Int>(p.tx_count));
  map.Set("txcallTime", std::make_unique<wire::Int>(p.tx_time));
  map.Set("fetchCount", std::make_unique<wire::Int>(p.fetch_count));
  map.Set("stack", std::make_unique<wire::String>(std::string(p.stack)));
  map.Set("cpuTime", std::make_unique<wire::Int>(p.cpu_time));
  map.Set("threadSuspended", std::make_unique<wire::Byte>(0));
  map.Set("agentStartTime", std::make_unique<wire::Int64>(p.start_time));
  return map;
}

using records::ActiveService;
constexpr auto kActiveServiceFields = utils::JsonFields<ActiveService>(
    utils::JsonField<&ActiveService::ServiceHash>("service_hash"),
    utils::JsonField<&ActiveService::Id>("txid"),
    utils::JsonField<&ActiveService::Wmonid>("wmonid"),
    // Declared under the field's own name; "elapsed" fills it through the
    // case-insensitive match like any other spelling.
    utils::JsonField<&ActiveService::ElapsedTime>("Elapsed"),
    utils::JsonField<&ActiveService::ThreadHash>("thread_id"),
    utils::JsonField<&ActiveService::ClientAddress>("client_address"),
    utils::JsonField<&ActiveService::CpuTime>("elapsed_cpu"),
    utils::JsonField<&ActiveService::SqlCount>("sql_count"),
    utils::JsonField<&ActiveService::FetchCount>("fetch_count"),
    utils::JsonField<&ActiveService::StatusCode>("status_code"),
    utils::JsonField<&ActiveService::StartTime>("start_time"),
    utils::JsonField<&ActiveService::RunningMode>("running_mode"),
    utils::JsonField<&ActiveService::RunningHash>("running_hash"),
    utils::JsonField<&ActiveService::RunningTime>("running_time"));

struct ActiveServiceParam {
  std::vector<ActiveService> active_services;
};
constexpr auto kActiveServiceParamFields = utils::JsonFields<ActiveServiceParam>(
    utils::JsonField<&ActiveServiceParam::active_services,
                     utils::JsonNestedArray<kActiveServiceFields>>("active_services"));

struct RecordMetricParam {
  int64_t gc_time = 0;
  int64_t gc_count = 0;
  std::vector<int64_t> gc_gen_time;
  std::vector<int32_t> db_connection;
};
constexpr auto kRecordMetricFields = utils::JsonFields<RecordMetricParam>(
    utils::JsonField<&RecordMetricParam::gc_time>("gc_time"),
    utils::JsonField<&RecordMetricParam::gc_count>("gc_count"),
    utils::JsonField<&RecordMetricParam::gc_gen_time>("gc_gen_time"),
    utils::JsonField<&RecordMetricParam::db_connection>("db_connection"));

}  // namespace

Slave::Command Slave::CommandOf(std::string_view name) {
  // By length first, then the text, exactly (letter case counts).
  switch (name.size()) {
    case 11:
      if (name == "record_text") return Command::kRecordText;
      break;
    case 13:
      if (name == "active_detail") return Command::kActiveDetail;
      if (name == "record_metric") return Command::kRecordMetric;
      break;
    case 14:
      if (name == "active_service") return Command::kActiveService;
      break;
    case 15:
      if (name == "end_transaction") return Command::kEndTransaction;
      break;
    case 17:
      if (name == "start_transaction") return Command::kStartTransaction;
      break;
  }
  return Command::kUnknown;
}

asio::awaitable<bool> Slave::routeCommand(const CommandName& name,
                                          std::shared_ptr<TavixProtocol> conn) {
  if (name.empty) {
    utils::Logf("slave disconnected(pid: {})", pid_);
    co_return false;
  }
  const Command command = name.command;
  ++master_.counters().commands[static_cast<size_t>(command)];
  if (command == Command::kUnknown) {
    // The parameter is not read: the connection closes.
    utils::Logf("error to decode command type from slave(pid: {})", pid_);
    co_return false;
  }

  command_conn_ = conn;
  command_batch_.Clear();
  transaction_counted_ = false;
  std::exception_ptr failure;
  bool link_failure = false;
  try {
    co_await readCommandParam();
    co_await runCommand(command);
  } catch (const LinkFailure&) {
    failure = std::current_exception();
    link_failure = true;
  } catch (...) {
    failure = std::current_exception();
  }
  command_conn_.reset();
  command_batch_.Clear();
  releaseBigParam();
  if (!failure) co_return true;
  // A transaction that failed before it reached the writer (its parameter
  // cut short, its profile rejected) still has its place in the ledger.
  if (command == Command::kEndTransaction && !transaction_counted_) {
    ++master_.counters().transactions_failed;
  }

  // A coroutine cannot suspend inside a catch block: the failure is handled
  // here, after it.
  const std::string text = FailureText(failure);
  // The link supervisor replaces a broken link; this slave goes on with its
  // next command at once (discarded until a session is confirmed again).
  if (link_failure) master_.ReportBroken(conn);
  utils::Logf("error to router slave request: {}", text);
  co_return link_failure;
}

asio::awaitable<void> Slave::runCommand(Command command) {
  switch (command) {
    case Command::kRecordText:
      co_await recordText();
      break;
    case Command::kStartTransaction:
      startTransaction();
      break;
    case Command::kActiveDetail:
      co_await activeDetail();
      break;
    case Command::kActiveService:
      activeService();
      break;
    case Command::kRecordMetric:
      co_await recordMetric();
      break;
    case Command::kEndTransaction:
      co_await endTransaction();
      break;
    case Command::kUnknown:
      break;
  }
}

bool Slave::appendRequest(protocol::CommandMethod method, protocol::RequestValue value) {
  try {
    command_conn_->AppendRequest(command_batch_, protocol::CommandAgentData, method, value);
    return true;
  } catch (const Failure& e) {
    // One request too big for a frame costs that request, not the slave.
    ++master_.counters().requests_oversized;
    utils::Logf("{}: slave(pid: {}) request {}/{} dropped", e.what(), pid_,
                protocol::CommandAgentData, method);
    return false;
  }
}

asio::awaitable<void> Slave::flushRequests(uint32_t transactions) {
  if (command_batch_.Remaining() == 0) co_return;
  std::shared_ptr<TavixProtocol> conn = command_conn_;
  co_await conn->Write(std::move(command_batch_), transactions);
  command_batch_.Clear();
}

int32_t Slave::RecordText(records::TextRecordType kind, std::string_view text) {
  records::TextRecordPtr record = master_.text_storage().GetTextRecord(kind, text);
  appendRequest(protocol::CommandMethodPutRecord, record.get());
  return record->Hash;
}

asio::awaitable<void> Slave::recordText() {
  RecordTextParam param;
  decodeParam(kRecordTextFields, param);
  RecordText(param.type, param.text);
  co_await flushRequests();
}

void Slave::startTransaction() {
  utils::EmptyJsonRecord ignored;
  decodeParam(utils::kEmptyJsonFields, ignored);
  master_.recordActiveServiceCount();
}

asio::awaitable<void> Slave::activeDetail() {
  ActiveDetailParam param;
  decodeParam(kActiveDetailFields, param);
  if (param.request_id == 0) co_return;
  const wire::Map map = ActiveDetailMap(param);
  std::shared_ptr<TavixProtocol> conn = command_conn_;
  co_await conn->Response(param.request_id, protocol::ResponseStatusOk, map);
}

void Slave::activeService() {
  ActiveServiceParam param;
  decodeParam(kActiveServiceParamFields, param);
  // The list is built first and replaces the old one whole.
  ReplaceActiveServices(std::move(param.active_services));
}

asio::awaitable<void> Slave::recordMetric() {
  RecordMetricParam param;
  decodeParam(kRecordMetricFields, param);
  records::GCTime gc_time;
  gc_time.Time = param.gc_time;
  records::GCCount gc_count;
  gc_count.Count = param.gc_count;
  records::GCGenerationTime generations = records::NewGCGenerationTime();
  for (size_t i = 0; i < param.gc_gen_time.size(); ++i) {
    generations.Append(fmt::format("Generation {}", i), param.gc_gen_time[i]);
  }
  appendRequest(protocol::CommandMethodPutRawRecord, &gc_time);
  appendRequest(protocol::CommandMethodPutRawRecord, &gc_count);
  appendRequest(protocol::CommandMethodPutRawRecord, &generations);
  co_await flushRequests();

  if (param.db_connection.size() < 2) {
    throw Failure(
        fmt::format("db_connection holds {} numbers, two are needed", param.db_connection.size()));
  }
  dbConnections_.InstanceId = master_.instanceId();
  dbConnections_.Total = param.db_connection[0];
  dbConnections_.Active = param.db_connection[1];
}

}  // namespace halvoren::agent
