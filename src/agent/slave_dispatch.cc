// The dispatch of a slave's commands while a session is confirmed (or the
// spool is on): routeCommand reads the command's parameter, then calls its
// handler from the command vocabulary in a context of its own. A handler
// builds its requests into the master's batch without suspending and hands
// it on through the Host below, which queues it on the connection (or puts
// it in the spool); the frames leave with the other commands of the slave's
// turn.
#include <fmt/format.h>

#include <exception>
#include <memory>
#include <utility>

#include "agent/command/context.h"
#include "agent/command/vocabulary.h"
#include "agent/slave.h"
#include "protocol/frame.h"
#include "protocol/protocol.h"
#include "utils/failure.h"
#include "utils/logger.h"

namespace halvoren::agent {
namespace {

using protocol::TavixProtocol;

// What one command may ask of the gateway: where its batch goes, the
// arrival count and the instance id.
class CommandRoad final : public command::Host {
 public:
  // `conn`: the confirmed connection, null without one; the caller holds it
  // for the command's length.
  CommandRoad(SlaveHost& master, TavixProtocol* conn, int32_t pid)
      : master_(master), conn_(conn), pid_(pid) {}

  void Send(bool answer) override {
    protocol::RequestBatch& requests = master_.request_batch();
    for (const protocol::RefusedRequest& refused : requests.Refused()) {
      // One request too big for a frame costs that request, not the slave.
      ++master_.counters().requests_oversized;
      master_.slaveLogs().dropped_requests.Log(
          fmt::format("{}: slave(pid: {}) request {}/{} dropped", protocol::kOversizedRequest, pid_,
                      refused.category, refused.method));
    }
    if (requests.Empty()) return;
    // An answer belongs to the connection that asked (a command without one
    // never gets here); everything else keeps its order behind the spool.
    if (!answer && (!conn_ || master_.spoolFirst())) {
      master_.toSpool(requests.Take());
      return;
    }
    // Queued: the frames are written with the rest of the turn's.
    conn_->Send(requests);
  }

  void CountArrival() override { master_.recordActiveServiceCount(); }
  int16_t instanceId() const override { return master_.instanceId(); }

 private:
  SlaveHost& master_;
  TavixProtocol* conn_;
  int32_t pid_;
};

}  // namespace

asio::awaitable<bool> Slave::routeCommand(CommandName name, std::shared_ptr<TavixProtocol> conn) {
  if (name.empty) {
    utils::Logf("slave disconnected(pid: {})", state_.pid);
    co_return false;
  }
  const command::Command kind = name.command;
  ++master_.counters().commands[kind];
  if (kind == command::kUnknownCommand) {
    // The parameter is not read: the connection closes.
    utils::Logf("error to decode command type from slave(pid: {})", state_.pid);
    co_return false;
  }

  protocol::RequestBatch& batch = master_.request_batch();
  records::TextStorage& texts = master_.text_storage();
  CommandRoad road(master_, conn.get(), state_.pid);
  command::Context ctx{.param = utils::JsonText::Unpadded({}),  // read below
                       .parser = master_.json_parser(),
                       .reader = master_.one_pass_reader(),
                       .texts = texts,
                       .batch = batch,
                       .profile = master_.profile_data(),
                       .counters = master_.counters(),
                       .profile_failures = master_.slaveLogs().profile_failures,
                       .slave = state_,
                       .host = road};
  std::exception_ptr failure;
  try {
    co_await readCommandParam();
    ctx.param = paramText();
    // From here to the end of the command nothing suspends: the batch, the
    // parser and the text storage are the master's, shared by every slave.
    if (conn) {
      batch.Reset(*conn);
    } else {
      batch.Reset(master_.spoolIds());
    }
    struct CountEvicted {
      GatewayCounters& counters;
      const records::TextStorage& texts;
      uint64_t before;
      ~CountEvicted() { counters.texts_evicted += texts.Evicted() - before; }
    } count_evicted{master_.counters(), texts, texts.Evicted()};
    command::kCommands[kind].handler(ctx);
  } catch (...) {
    failure = std::current_exception();
  }
  batch.Clear();  // what a failed command built never leaves
  releaseBigParam();
  if (!failure) co_return true;
  // A transaction that failed before it reached the writer (its parameter
  // cut short, its profile rejected) still has its place in the ledger.
  if (kind == command::kEndTransaction && !ctx.transaction_counted) {
    ++master_.counters().transactions_failed;
  }

  // A coroutine cannot suspend inside a catch block: the failure is handled
  // here, after it.
  master_.slaveLogs().failed_commands.Log(
      fmt::format("error to router slave request: {}", FailureText(failure)));
  co_return false;
}

}  // namespace halvoren::agent
