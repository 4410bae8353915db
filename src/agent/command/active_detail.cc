// "active_detail": the slave's answer to the data server's question about
// one running transaction. Only an answer to a question this slave was asked
// goes out, as the 15-entry map the data server expects.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "agent/command/context.h"
#include "agent/command/vocabulary.h"
#include "agent/slave_limits.h"
#include "protocol/frame.h"
#include "protocol/types/base/base.h"
#include "utils/json_fields.h"

namespace halvoren::agent::command {
namespace {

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

// Cuts `text` to the most an "active_detail" answer may carry; counts a cut.
std::string DetailText(std::string_view text, uint64_t& cut) {
  if (text.size() > kMaxDetailTextLength) {
    ++cut;
    text = text.substr(0, kMaxDetailTextLength);
  }
  return std::string(text);
}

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

}  // namespace

void ActiveDetail(Context& ctx) {
  ActiveDetailParam param;
  DecodeParam(ctx, kActiveDetailFields, param);
  if (param.request_id == 0) return;
  SlaveState& slave = ctx.slave;
  if (!slave.details.Take(param.request_id)) {
    // Only an answer to a question the data server asked this slave goes
    // out; anything else would be a response nobody waits for.
    ++ctx.counters.details_unasked;
    slave.LogBoundOnce(SlaveState::kUnasked,
                       fmt::format("slave(pid: {}) answered active detail request {}, which "
                                   "it was not asked: not forwarded",
                                   slave.pid, param.request_id));
    return;
  }
  uint64_t cut = 0;
  const wire::Map map = ActiveDetailMap(param, cut);
  if (cut > 0) {
    ctx.counters.detail_texts_cut += cut;
    slave.LogBoundOnce(SlaveState::kDetailCut,
                       fmt::format("slave(pid: {}) answered active detail request {} with "
                                   "texts over {} bytes: cut",
                                   slave.pid, param.request_id, kMaxDetailTextLength));
  }
  ctx.batch.AppendResponse(param.request_id, protocol::ResponseStatusOk, map);
  ctx.host.Send(/*answer=*/true);
}

}  // namespace halvoren::agent::command
