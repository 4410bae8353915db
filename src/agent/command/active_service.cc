// "active_service": the transactions the slave is running now, replacing
// the list it reported last (read by the active service report and by the
// data server's "active_detail" questions).
#include <fmt/format.h>

#include <span>
#include <string>
#include <string_view>

#include "agent/command/context.h"
#include "agent/command/vocabulary.h"
#include "agent/slave_limits.h"
#include "protocol/types/base/base.h"
#include "utils/json_fields.h"

namespace halvoren::agent::command {
namespace {

// (The handler takes the command's name; the record is a Service here.)
using Service = records::ActiveService;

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

constexpr auto kActiveServiceFields = utils::JsonFields<Service>(
    utils::JsonField<&Service::ServiceHash>("service_hash"), utils::JsonField<&Service::Id>("txid"),
    utils::JsonField<&Service::Wmonid>("wmonid"),
    // Declared under the field's own name; "elapsed" fills it through the
    // case-insensitive match like any other spelling.
    utils::JsonField<&Service::ElapsedTime>("Elapsed"),
    utils::JsonField<&Service::ThreadHash>("thread_id"),
    utils::JsonField<&Service::ClientAddress, ReadClientAddress>("client_address"),
    utils::JsonField<&Service::CpuTime>("elapsed_cpu"),
    utils::JsonField<&Service::SqlCount>("sql_count"),
    utils::JsonField<&Service::FetchCount>("fetch_count"),
    utils::JsonField<&Service::StatusCode>("status_code"),
    utils::JsonField<&Service::StartTime>("start_time"),
    utils::JsonField<&Service::RunningMode>("running_mode"),
    utils::JsonField<&Service::RunningHash>("running_hash"),
    utils::JsonField<&Service::RunningTime>("running_time"));

// At most what one report can carry; further elements are never decoded.
struct ActiveServiceParam {
  utils::CappedArray<Service, kMaxActiveServices> active_services;
};
constexpr auto kActiveServiceParamFields = utils::JsonFields<ActiveServiceParam>(
    utils::JsonField<&ActiveServiceParam::active_services,
                     utils::JsonNestedCappedArray<kActiveServiceFields, kMaxActiveServices>>(
        "active_services"));

}  // namespace

void ActiveService(Context& ctx) {
  ActiveServiceParam param;
  DecodeParam(ctx, kActiveServiceParamFields, param);
  CountCut(ctx, "active_services", param.active_services.cut, kMaxActiveServices);
  // The list is built first and replaces the old one whole.
  ctx.slave.active_services = std::move(param.active_services.items);
}

}  // namespace halvoren::agent::command
