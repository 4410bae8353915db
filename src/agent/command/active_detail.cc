// "active_detail": the slave's answer to the data server's question about
// one running transaction. Only an answer to a question this slave was asked
// goes out, as the 15-entry map the data server expects.
#include <fmt/format.h>

#include <string_view>

#include "agent/command/context.h"
#include "agent/command/vocabulary.h"
#include "agent/slave_limits.h"
#include "protocol/frame.h"
#include "protocol/types/base/layout.h"
#include "protocol/types/base/type.h"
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
std::string_view DetailText(std::string_view text, uint64_t& cut) {
  if (text.size() <= kMaxDetailTextLength) return text;
  ++cut;
  return text.substr(0, kMaxDetailTextLength);
}

// The 15-entry map the data server expects for a running transaction,
// written through its layout straight from the parameter. Each text is cut
// to kMaxDetailTextLength; `cut` counts the texts cut. REQUIRES: `p` (and
// the parameter its texts point into) outlives the answer.
class ActiveDetailAnswer final : public wire::Type {
 public:
  ActiveDetailAnswer(const ActiveDetailParam& p, uint64_t& cut)
      : p_(p),
        thread_name_(p.thread_id),
        service_name_(DetailText(p.service_name, cut)),
        method_(DetailText(p.method, cut)),
        query_(DetailText(p.query, cut)),
        stack_(DetailText(p.stack, cut)) {}

  template <typename Sink>
  void Layout(Sink& s) const {
    s.Map(15, [&] {
      s.Key("threadName");
      s.TypedString(std::string_view(thread_name_.data(), thread_name_.size()));
      s.Key("serviceName");
      s.TypedString(service_name_);
      s.Key("elapsed");
      s.TypedInt(p_.elapsed);
      s.Key("httpMethod");
      s.TypedString(method_);
      s.Key("httpQuery");
      s.TypedString(query_);
      s.Key("txid");
      s.TypedInt64(p_.txid);
      s.Key("sqlCount");
      s.TypedInt(p_.sql_count);
      s.Key("sqlTime");
      s.TypedInt(p_.sql_time);
      s.Key("txcallCount");
      s.TypedInt(p_.tx_count);
      s.Key("txcallTime");
      s.TypedInt(p_.tx_time);
      s.Key("fetchCount");
      s.TypedInt(p_.fetch_count);
      s.Key("stack");
      s.TypedString(stack_);
      s.Key("cpuTime");
      s.TypedInt(p_.cpu_time);
      s.Key("threadSuspended");
      s.TypedByte(0);
      s.Key("agentStartTime");
      s.TypedInt64(p_.start_time);
    });
  }
  wire::TypeCode Code() const override { return wire::TypeCode::kMap; }
  void Write(wire::ByteBuffer& out) const override {
    wire::WriteLayout(out, [this](auto& s) { Layout(s); });
  }

 private:
  const ActiveDetailParam& p_;
  fmt::format_int thread_name_;
  std::string_view service_name_;
  std::string_view method_;
  std::string_view query_;
  std::string_view stack_;
};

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
  const ActiveDetailAnswer answer(param, cut);
  if (cut > 0) {
    ctx.counters.detail_texts_cut += cut;
    slave.LogBoundOnce(SlaveState::kDetailCut,
                       fmt::format("slave(pid: {}) answered active detail request {} with "
                                   "texts over {} bytes: cut",
                                   slave.pid, param.request_id, kMaxDetailTextLength));
  }
  ctx.batch.AppendResponse(param.request_id, protocol::ResponseStatusOk, answer);
  ctx.host.Send(/*answer=*/true);
}

}  // namespace halvoren::agent::command
