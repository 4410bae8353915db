// Data server session management of the Master: ConnectServer with its
// retries, the session handler, and the handlers of the data server's
// requests.
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>

#include "agent/config.h"
#include "agent/master.h"
#include "agent/slave.h"
#include "protocol/types/base/base.h"
#include "protocol/types/session.h"
#include "utils/failure.h"
#include "utils/logger.h"
#include "utils/peer_text.h"
#include "utils/processors.h"
#include "utils/task.h"

namespace halvoren::agent {

using protocol::TavixProtocol;

asio::awaitable<std::shared_ptr<TavixProtocol>> Master::ConnectServer(MasterContext context) {
  protocol::ConnectionOptions options;
  options.keep_alive_period = timings_.keep_alive_period;
  options.counters = &counters_.link;
  options.connect_timeout = timings_.connect_timeout;
  options.dead_peer_timeout = timings_.dead_peer_timeout;
  options.tls = context.tls;
  options.unsupported_requests_log = &unsupported_requests_log_;
  if (spool_) {
    // What would overflow the stall queue goes to the spool; from then on
    // new batches follow it there (spoolFirst).
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
    options.overflow = [this](const protocol::FrameBatch& batch) {
      if (!spool_) return false;
      toSpool(batch);
      return true;
    };
  }
  // A plain callback, not a coroutine: clang-tidy takes a lambda inside a
  // coroutine for one.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
  options.on_link_failure = [this](const std::shared_ptr<TavixProtocol>& failed) {
    link_.ReportBroken(failed);
  };
  std::shared_ptr<TavixProtocol> conn = co_await TavixProtocol::New(
      executor_, context.dataServerHost, context.dataServerPort, options);
  link_.Opened(conn);
  registerRequestHandlers(*conn);
  utils::Log("data server connected");
  records::Session session =
      records::NewSession(context.sid, context.instId, context.instName, "amd64", "linux",
                          context.agentVersion, conn->LocalAddr().address().to_string(),
                          context.configPath, utils::AvailableProcessors(), context.instName);
  // Named, not a temporary inside the co_await expression: g++ 12 may
  // destroy such temporaries twice.
  protocol::TavixHandler on_session = [this, context](std::shared_ptr<TavixProtocol> c, uint32_t,
                                                      wire::TypePtr value) {
    return onSessionResponse(context, std::move(c), std::move(value));
  };
  co_await conn->Connect(session, std::move(on_session));
  asio::co_spawn(executor_, conn->ProcessServerMessage(),
                 utils::LogUnexpectedEnd("data server reader"));
  co_return conn;
}

asio::awaitable<void> Master::onSessionResponse(MasterContext context,
                                                std::shared_ptr<TavixProtocol> conn,
                                                wire::TypePtr value) {
  // Any answer but an acceptance leaves the link without a session and
  // starts no new attempt.
  struct RefuseUnlessConfirmed {
    LinkSupervisor& link;
    const std::shared_ptr<TavixProtocol>& conn;
    bool confirmed = false;
    ~RefuseUnlessConfirmed() {
      if (!confirmed) link.SessionRefused(conn);
    }
  } outcome{link_, conn};
  const auto* map = wire::As<wire::Map>(value);
  if (!map) throw Failure("session response is not a map");

  if (map->Contains("assignedInstanceId")) {
    const auto* assigned = wire::As<wire::Int16>(map->Get("assignedInstanceId"));
    if (!assigned) throw Failure("session response: assignedInstanceId is not an Int16");
    // Takes effect at the next start; this process keeps its instance id.
    if (context.cfg) context.cfg->SaveInstanceId(assigned->Data);
  }

  const auto* result = wire::As<wire::SmallString>(map->Get("result"));
  if (!result) throw Failure("session response: result is missing or not a SmallString");
  if (result->Data == "FAIL") {
    const auto* reason = wire::As<wire::SmallString>(map->Get("reason"));
    if (!reason) throw Failure("session response: reason is missing or not a SmallString");
    LogAndThrow("failed to create session: " + utils::PeerText(reason->Data));
  }
  outcome.confirmed = true;
  link_.SessionConfirmed(conn);
  if (link_.confirmed() == conn) {
    utils::Log("data server session created");
    // After the carried frames, which the link supervisor has handed over.
    StartReplay();
  }
  co_return;
}

namespace {

// A handler that answers every request with the same status-1 value.
template <typename MakeValue>
protocol::TavixHandler FixedAnswer(MakeValue make_value) {
  return [make_value](std::shared_ptr<TavixProtocol> conn, uint32_t request_id,
                      wire::TypePtr) -> asio::awaitable<void> {
    auto value = make_value();
    co_await conn->Response(request_id, protocol::ResponseStatusOk, value);
  };
}

}  // namespace

// Not a coroutine: it only stores handlers (coroutine lambdas that take
// their parameters by value) on `conn`.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
void Master::registerRequestHandlers(TavixProtocol& conn) {
  using namespace protocol;
  auto empty_strings = FixedAnswer([] { return wire::EmptyStrings(); });
  conn.SetRequestHandler(CommandAgentConfig, CommandMethodSetPendingAdvanceConfig, empty_strings);
  conn.SetRequestHandler(CommandAgentConfig,
                         CommandMethodSetApplyPendingTargetGuidExtractionSetting, empty_strings);
  conn.SetRequestHandler(CommandAgentConfig,
                         CommandMethodSetApplyPendingTargetUserIdExtractionSetting, empty_strings);
  conn.SetRequestHandler(CommandAgentConfig, CommandMethodSetAdvancedConfig, empty_strings);
  conn.SetRequestHandler(CommandAgentConfig, CommandMethodGetAgentOwnConf,
                         FixedAnswer([] { return wire::EmptyMap(); }));
  conn.SetRequestHandler(CommandAgentInfo, CommandMethodIsPendingAdvancedAgentOptions,
                         FixedAnswer([] { return wire::Byte(0); }));
  conn.SetRequestHandler(CommandAgentTextControl, CommandMethodResetTextRecord,
                         [this](std::shared_ptr<TavixProtocol> c, uint32_t request_id,
                                wire::TypePtr) -> asio::awaitable<void> {
                           text_storage_.ResetTextStorage();
                           const wire::Null answer;
                           co_await c->Response(request_id, ResponseStatusOk, answer);
                         });
  conn.SetRequestHandler(CommandActiveService, CommandMethodDetail,
                         [this](std::shared_ptr<TavixProtocol>, uint32_t request_id,
                                wire::TypePtr value) -> asio::awaitable<void> {
                           ActiveServiceDetail(request_id, value.get());
                           co_return;
                         });
}

void Master::ActiveServiceDetail(uint32_t request_id, const wire::Type* value) {
  const auto* map = wire::As<wire::Map>(value);
  if (!map) return;
  const auto* txid = wire::As<wire::Int64>(map->Get("txid"));
  if (!txid) return;
  uint64_t id = static_cast<uint64_t>(txid->Data);
  // Collect first, write after. A slave is asked once however many of its
  // services match: the same question twice would only be merged in its
  // outbox.
  std::vector<std::shared_ptr<Slave>> targets;
  for (const auto& slave : registry_) {
    for (const auto& service : slave->activeServices()) {
      if (service.Id == id) {
        targets.push_back(slave);
        break;
      }
    }
  }
  for (const auto& slave : targets) slave->RequestActiveServiceDetail(txid->Data, request_id);
}

}  // namespace halvoren::agent
