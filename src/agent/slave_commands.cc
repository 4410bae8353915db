// The commands of a slave while a data server session is confirmed: the
// dispatcher with its catch-all, and "record_text", "start_transaction",
// "active_detail", "active_service" and "record_metric". Each command reads
// its parameter once, builds its requests into one batch and sends the batch
// in one write at its end.
#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "agent/command_records.h"
#include "agent/slave.h"
#include "protocol/frame.h"
#include "protocol/protocol.h"
#include "protocol/types/base/base.h"
#include "utils/failure.h"
#include "utils/logger.h"

namespace halvoren::agent {

using protocol::TavixProtocol;
using enum GatewayCounters::Command;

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

std::string DetailText(std::string_view text, uint64_t& cut);

// The 15-entry map the data server expects for a running transaction. Each
// text is cut to kMaxDetailTextLength; `cut` counts the texts cut.
wire::Map ActiveDetailMap(const ActiveDetailParam& p, uint64_t& cut) {
  wire::Map map;
  map.Set("threadName", std::make_unique<wire::String>(fmt::format("{}", p.thread_id)));
  map.Set("serviceName", std::make_unique<wire::String>(DetailText(p.service_name, cut)));
  map.Set("elapsed", std::make_unique<wire::Int>(p.elapsed));
  map.Set("httpMethod", std::make_unique<wire::String>(DetailText(p.method, cut)));
  map.Set("httpQuery", std::make_unique<wire::String>(DetailText(p.query, cut)));
  map.Set("txid", std::make_unique<wire::Int64>(p.txid));
  map.Set("sqlCount", std::make_unique<wire::Int>(p.sql_count));
  map.Set("sqlTime", std::make_unique<wire::Int>(p.sql_time));
  map.Set("txcallCount", std::make_unique<wire::Int>(p.tx_count));
  map.Set("txcallTime", std::make_unique<wire::Int>(p.tx_time));
  map.Set("fetchCount", std::make_unique<wire::Int>(p.fetch_count));
  map.Set("stack", std::make_unique<wire::String>(DetailText(p.stack, cut)));
  map.Set("cpuTime", std::make_unique<wire::Int>(p.cpu_time));
  map.Set("threadSuspended", std::make_unique<wire::Byte>(0));
  map.Set("agentStartTime", std::make_unique<wire::Int64>(p.start_time));
  return map;
}

using records::ActiveService;

// A client address is kept as it came unless it is longer than any dotted
// IPv4 text; then it is kept in the form it is sent in (the four numbers it
// encodes, or nothing), so the slave's list holds no more than a few bytes
// per address and the record on the wire is the same.
std::string ClientAddressAsSent(std::string_view text) {
  if (text.size() <= kMaxClientAddressLength) return std::string(text);
  wire::ByteBuffer encoded;
  wire::Ipv4::WriteContent(text, encoded);
  const std::span<const uint8_t> b = encoded.Bytes();
  if (b.size() != 4) return std::string();
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

void ReadClientAddress(simdjson::dom::element value, std::string& out) {
  std::string_view text;
  if (value.get(text) != simdjson::SUCCESS) return;
  out = ClientAddressAsSent(text);
}

constexpr auto kActiveServiceFields = utils::JsonFields<ActiveService>(
    utils::JsonField<&ActiveService::ServiceHash>("service_hash"),
    utils::JsonField<&ActiveService::Id>("txid"),
    utils::JsonField<&ActiveService::Wmonid>("wmonid"),
    // Declared under the field's own name; "elapsed" fills it through the
    // case-insensitive match like any other spelling.
    utils::JsonField<&ActiveService::ElapsedTime>("Elapsed"),
    utils::JsonField<&ActiveService::ThreadHash>("thread_id"),
    utils::JsonField<&ActiveService::ClientAddress, ReadClientAddress>("client_address"),
    utils::JsonField<&ActiveService::CpuTime>("elapsed_cpu"),
    utils::JsonField<&ActiveService::SqlCount>("sql_count"),
    utils::JsonField<&ActiveService::FetchCount>("fetch_count"),
    utils::JsonField<&ActiveService::StatusCode>("status_code"),
    utils::JsonField<&ActiveService::StartTime>("start_time"),
    utils::JsonField<&ActiveService::RunningMode>("running_mode"),
    utils::JsonField<&ActiveService::RunningHash>("running_hash"),
    utils::JsonField<&ActiveService::RunningTime>("running_time"));

// At most what one report can carry; further elements are never decoded.
struct ActiveServiceParam {
  utils::CappedArray<ActiveService, kMaxActiveServices> active_services;
};
constexpr auto kActiveServiceParamFields = utils::JsonFields<ActiveServiceParam>(
    utils::JsonField<&ActiveServiceParam::active_services,
                     utils::JsonNestedCappedArray<kActiveServiceFields, kMaxActiveServices>>(
        "active_services"));

// Elements of "db_connection" after the first two are ignored, so they are
// not decoded either.
struct RecordMetricParam {
  int64_t gc_time = 0;
  int64_t gc_count = 0;
  utils::CappedArray<int64_t, kMaxGCGenerations> gc_gen_time;
  utils::CappedArray<int32_t, 2> db_connection;
};
constexpr auto kRecordMetricFields = utils::JsonFields<RecordMetricParam>(
    utils::JsonField<&RecordMetricParam::gc_time>("gc_time"),
    utils::JsonField<&RecordMetricParam::gc_count>("gc_count"),
    utils::JsonField<&RecordMetricParam::gc_gen_time,
                     utils::JsonCappedArray<int64_t, kMaxGCGenerations>>("gc_gen_time"),
    utils::JsonField<&RecordMetricParam::db_connection, utils::JsonCappedArray<int32_t, 2>>(
        "db_connection"));

// Cuts `text` to the most an "active_detail" answer may carry; counts a cut.
std::string DetailText(std::string_view text, uint64_t& cut) {
  if (text.size() > kMaxDetailTextLength) {
    ++cut;
    text = text.substr(0, kMaxDetailTextLength);
  }
  return std::string(text);
}

}  // namespace

std::span<const SlaveCommandInfo, kSlaveCommandKinds> SlaveCommands() {
  // Indexed by SlaveCommand; the order of the counters line and the metrics.
  static constexpr SlaveCommandInfo kCommands[kSlaveCommandKinds] = {
      {"record_text", "record_text", &Slave::recordText},
      {"start_transaction", "start_transaction", &Slave::startTransaction},
      {"active_detail", "active_detail", &Slave::activeDetail},
      {"active_service", "active_service", &Slave::activeService},
      {"record_metric", "record_metric", &Slave::recordMetric},
      {"end_transaction", "end_transaction", &Slave::endTransaction},
      {"", "unknown", nullptr},
  };
  static_assert(std::ranges::all_of(kCommands, [](const SlaveCommandInfo& c) {
    return c.name.size() <= SlaveLinkDecoder::kLongestName;
  }));
  return kCommands;
}

asio::awaitable<bool> Slave::routeCommand(CommandName name, std::shared_ptr<TavixProtocol> conn) {
  if (name.empty) {
    utils::Logf("slave disconnected(pid: {})", pid_);
    co_return false;
  }
  const SlaveCommand command = name.command;
  ++master_.counters().commands[command];
  if (command == kUnknownCommand) {
    // The parameter is not read: the connection closes.
    utils::Logf("error to decode command type from slave(pid: {})", pid_);
    co_return false;
  }

  command_conn_ = conn;
  transaction_counted_ = false;
  records::TextStorage& texts = master_.text_storage();
  std::exception_ptr failure;
  try {
    co_await readCommandParam();
    // From here to the end of the command nothing suspends: the batch, the
    // parser and the text storage are the master's, shared by every slave.
    if (conn) {
      batch().Reset(*conn);
    } else {
      batch().Reset(master_.spoolIds());
    }
    const uint64_t evicted = texts.Evicted();
    struct CountEvicted {
      GatewayCounters& counters;
      const records::TextStorage& texts;
      uint64_t before;
      ~CountEvicted() { counters.texts_evicted += texts.Evicted() - before; }
    } count_evicted{master_.counters(), texts, evicted};
    (this->*SlaveCommands()[command].handler)();
  } catch (...) {
    failure = std::current_exception();
  }
  command_conn_.reset();
  batch().Clear();  // what a failed command built never leaves
  releaseBigParam();
  if (!failure) co_return true;
  // A transaction that failed before it reached the writer (its parameter
  // cut short, its profile rejected) still has its place in the ledger.
  if (command == kEndTransaction && !transaction_counted_) {
    ++master_.counters().transactions_failed;
  }

  // A coroutine cannot suspend inside a catch block: the failure is handled
  // here, after it.
  master_.slaveLogs().failed_commands.Log(
      fmt::format("error to router slave request: {}", FailureText(failure)));
  co_return false;
}

void Slave::sendBatch(bool answer) {
  protocol::RequestBatch& requests = batch();
  for (const protocol::RefusedRequest& refused : requests.Refused()) {
    // One request too big for a frame costs that request, not the slave.
    ++master_.counters().requests_oversized;
    master_.slaveLogs().dropped_requests.Log(fmt::format("{}: slave(pid: {}) request {}/{} dropped",
                                                         protocol::kOversizedRequest, pid_,
                                                         refused.category, refused.method));
  }
  if (requests.Empty()) return;
  // An answer belongs to the connection that asked (a command without one
  // never gets here); everything else keeps its order behind the spool.
  if (!answer && (!command_conn_ || master_.spoolFirst())) {
    master_.toSpool(requests.Take());
    return;
  }
  command_conn_->Send(requests);
}

void Slave::recordText() {
  RecordTextParam param;
  decodeParam(kRecordTextFields, param);
  AppendTextRecord(master_.text_storage(), param.type, param.text, batch());
  sendBatch();
}

void Slave::startTransaction() {
  utils::EmptyJsonRecord ignored;
  decodeParam(utils::kEmptyJsonFields, ignored);
  master_.recordActiveServiceCount();
}

void Slave::activeDetail() {
  ActiveDetailParam param;
  decodeParam(kActiveDetailFields, param);
  if (param.request_id == 0) return;
  if (!takeDetail(param.request_id)) {
    // Only an answer to a question the data server asked this slave goes
    // out; anything else would be a response nobody waits for.
    ++master_.counters().details_unasked;
    logBoundOnce(kUnasked, fmt::format("slave(pid: {}) answered active detail request {}, which "
                                       "it was not asked: not forwarded",
                                       pid_, param.request_id));
    return;
  }
  uint64_t cut = 0;
  const wire::Map map = ActiveDetailMap(param, cut);
  if (cut > 0) {
    master_.counters().detail_texts_cut += cut;
    logBoundOnce(kDetailCut, fmt::format("slave(pid: {}) answered active detail request {} with "
                                         "texts over {} bytes: cut",
                                         pid_, param.request_id, kMaxDetailTextLength));
  }
  batch().AppendResponse(param.request_id, protocol::ResponseStatusOk, map);
  sendBatch(/*answer=*/true);
}

void Slave::activeService() {
  ActiveServiceParam param;
  decodeParam(kActiveServiceParamFields, param);
  countCut("active_services", param.active_services.cut, kMaxActiveServices);
  // The list is built first and replaces the old one whole.
  ReplaceActiveServices(std::move(param.active_services.items));
}

void Slave::recordMetric() {
  RecordMetricParam param;
  decodeParam(kRecordMetricFields, param);
  countCut("gc_gen_time", param.gc_gen_time.cut, kMaxGCGenerations);
  AppendGCRecords(param.gc_time, param.gc_count, param.gc_gen_time.items, batch());
  sendBatch();

  const std::vector<int32_t>& db = param.db_connection.items;
  if (db.size() < 2) {
    throw Failure(fmt::format("db_connection holds {} numbers, two are needed", db.size()));
  }
  dbConnections_.InstanceId = master_.instanceId();
  dbConnections_.Total = db[0];
  dbConnections_.Active = db[1];
}

void Slave::countCut(std::string_view list, size_t cut, size_t limit) {
  if (cut == 0) return;
  master_.counters().elements_cut += cut;
  logBoundOnce(kElementsCut, fmt::format("slave(pid: {}) sent {} elements of {} beyond the limit "
                                         "of {}: ignored",
                                         pid_, cut, list, limit));
}

}  // namespace halvoren::agent
