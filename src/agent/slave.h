// Slave: one connected Python worker process: its socket and its life cycle.
// Its task (serve) feeds what the socket brings to the link decoder
// (slave_link.h), checks the handshake and then reads one command after
// another, each parameter within the parameter budget and the body's
// deadline: while the master has no confirmed data server session (and no
// spool) each command is read and discarded; otherwise routeCommand hands it
// to its handler in the command layer (command/vocabulary.h). It also keeps
// the outbox of commands to the slave.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/command/slave_state.h"
#include "agent/command/vocabulary.h"
#include "agent/layer.h"
#include "agent/slave_host.h"
#include "agent/slave_limits.h"
#include "agent/slave_link.h"
#include "agent/slave_registry.h"
#include "protocol/types/active_services.h"
#include "protocol/types/db_connection.h"
#include "utils/buffered_reader.h"
#include "utils/json_parse.h"
#include "utils/result.h"

namespace halvoren::protocol {
class TavixProtocol;
}

namespace halvoren::agent {

class Slave : public std::enable_shared_from_this<Slave> {
 public:
  using Socket = asio::local::stream_protocol::socket;

  // `NewSlave`. The slave is not in the registry until Enter is called.
  // REQUIRES: `master` outlives the slave's task.
  Slave(SlaveHost& master, Socket conn);

  // Enters the slave into the master's registry (at the end).
  void Enter();

  // Starts the slave's task: the handshake, then the commands as they come.
  // While the slave is idle no coroutine of it exists, only a wait for its
  // next bytes. When its link ends (or it breaks the protocol) it leaves the
  // registry and its connection is closed.
  void Start();
  // Whether the slave's task has ended for good.
  bool Ended() const { return ended_; }

  // The process id from the handshake; 0 before it.
  int32_t pid() const { return state_.pid; }

  // The transactions the slave last reported as running.
  const std::vector<records::ActiveService>& activeServices() const {
    return state_.active_services;
  }
  // Replaces the whole list at once, so readers see either list whole.
  void ReplaceActiveServices(std::vector<records::ActiveService> services) {
    state_.active_services = std::move(services);
  }

  // The database connection counts the slave last reported (`dbConnections`).
  const records::DBConnection& dbConnections() const { return state_.db_connections; }

  // Sends "active_detail" {"txid","request_id"} to this slave. Queued and
  // written whole after any earlier command; a broken link loses it
  // silently. The slave's answer is forwarded to the data server only for a
  // request id asked this way (the last kMaxPendingDetails are remembered).
  void RequestActiveServiceDetail(int64_t txid, uint32_t request_id);

 private:
  // Why a parameter was not read; each ends the slave's link.
  enum class ParamError : uint8_t { kLinkClosed, kTooLong, kTimedOut, kTooSlow };
  using ParamRead = utils::Result<void, ParamError>;

  // Serves the slave until it is idle (then waits for it through
  // awaitCommands and returns) or its link ends (then ends it); `greet`
  // first reads its handshake.
  asio::awaitable<void> serve(bool greet);
  // Waits for the idle slave's next bytes, then serves it again.
  void awaitCommands();
  // The slave's exit: leaves the registry and closes the connection.
  void end();
  // Reads and checks the handshake; fails with why it was refused.
  asio::awaitable<utils::Status> handshake();

  // Reads what the decoder needs up to its next event; kNeedMore when the
  // link ended first (a parameter left unfinished included).
  asio::awaitable<SlaveLinkDecoder::Event> nextEvent();

  // What the next command's name stands for.
  struct CommandName {
    bool empty = true;  // the link failed, or the name length was 0
    command::Command command = command::kUnknownCommand;
  };
  asio::awaitable<CommandName> readCmd();
  // Carries out one command while a session is confirmed (or, with the
  // spool on, without one: `conn` is then null): reads its parameter, then
  // calls its handler (slave_dispatch.cc); false ends the task. A failure of
  // the command is logged and ends the task (a failure of the data server
  // link never reaches the slave).
  asio::awaitable<bool> routeCommand(CommandName name,
                                     std::shared_ptr<protocol::TavixProtocol> conn);
  // Reads the command's parameter into param_; throws Failure when it cannot
  // be read whole (see ParamError).
  asio::awaitable<void> readCommandParam();

  // Reads the parameter length; refuses (and logs) one over the decoder's
  // limit (kMaxHandshakeParamLength for the handshake, else
  // kMaxParamLength).
  asio::awaitable<utils::Result<uint32_t, ParamError>> readParamLength();
  // Reads one parameter into param_ (empty when the body ends early). Waits
  // first until the parameter budget has room for it; a body that takes
  // longer than the host's param_body_timeout ends the link (kTimedOut), and
  // so does one that arrives under the host's param_min_rate (kTooSlow).
  asio::awaitable<ParamRead> readParamBody();
  // Reads `length` body bytes into param_: what is buffered, then straight
  // from the socket; gives up when the body does not arrive whole within the
  // host's param_body_timeout of the first wait for it, or when, past the
  // rate's grace, it has arrived at less than the host's minimum rate on
  // average since that first wait.
  asio::awaitable<ParamRead> readBodyInTime(uint32_t length);
  // Reads one parameter and discards it.
  asio::awaitable<ParamRead> dropParam();
  // The parameter's `length` bytes are in param_: the decoder moves on to
  // the next message.
  void paramArrived(uint32_t length);
  // Moves the decoder past a parameter of `length` bytes taken from the
  // stream without it.
  void paramTaken(uint32_t length);
  // The current parameter as padded JSON text.
  utils::JsonText paramText() const;

  // Takes the memory of a parameter of `length` bytes (`needed` with its
  // padding) before it is read: from the budget, else from its reserve when
  // the body is here whole, else waiting for the budget.
  asio::awaitable<void> takeParamMemory(uint32_t length, size_t needed);
  // Whether the whole body of a parameter of `length` bytes has arrived
  // (buffered or in the socket), so reading it cannot wait.
  bool bodyHereWhole(uint32_t length);
  // Lets the parameter's memory go after the handshake or a command that
  // made it big or took the reserve (and the shared parser's, after a big
  // document).
  void releaseBigParam();
  // Releases it whatever its size (before the slave waits idle).
  void releaseParam();

  // Sets a body's deadline on `timer` to `at` (a later call moves it) and
  // stops it; once expired it sets body_deadline_expired_ and cancels the
  // socket's wait, and the body's loop looks at the clock again.
  void armBodyDeadline(asio::steady_timer& timer, asio::steady_timer::time_point at);
  void disarmBodyDeadline(asio::steady_timer& timer);

  // Starts a new turn (see kTurnCommands): the slave is about to give the
  // thread up.
  void endTurn() {
    turn_commands_ = 0;
    turn_bytes_ = 0;
  }

  // Queues bytes for the slave and starts the writer when idle. A message
  // equal to one still queued is not queued twice; beyond kMaxOutboxMessages
  // queued messages it is dropped. Returns whether the message is queued
  // (or was already).
  bool requestSlaveAgent(std::string message);
  asio::awaitable<void> drainOutbox();

  SlaveHost& master_;
  Socket conn_;
  utils::BufferedReader<Socket> reader_;
  SlaveLinkDecoder decoder_{
      {.handshake_param = kMaxHandshakeParamLength, .command_param = kMaxParamLength}};
  SlaveRegistry::List::iterator position_;
  // The account of the slave's process in the parameter budget (by its peer
  // credentials, taken once at accept); null when they cannot be read.
  ParamBudget::Process* process_ = nullptr;
  bool in_registry_ = false;
  bool ended_ = false;
  // The deadline of a body that did not arrive whole at once: whether it
  // expired, and the number of its arming, so that a firing already under
  // way when its body arrived is told from the current one. (Both fill what
  // would be padding: an idle slave pays nothing for them.)
  bool body_deadline_expired_ = false;
  bool body_waiting_ = false;  // the body's loop waits for the socket
  uint16_t body_deadline_arming_ = 0;
  // Whether param_ holds the budget's reserve (see ParamBudget): then it is
  // released at the end of its command, whatever its size.
  bool param_from_reserve_ = false;
  // The slave's turn: commands handled and parameter bytes taken since it
  // last gave the thread up.
  uint8_t turn_commands_ = 0;
  uint32_t turn_bytes_ = 0;

  // The current parameter, with simdjson's padding after it so it is parsed
  // in place. Kept between commands while small; released after a big one.
  std::unique_ptr<char[]> param_;
  size_t param_capacity_ = 0;
  size_t param_length_ = 0;

  // Rarely more than one message: a vector, since an empty std::deque
  // already allocates and every idle slave would pay for it. Messages before
  // outbox_head_ have been taken by the writer.
  std::vector<std::string> outbox_;
  size_t outbox_head_ = 0;
  bool writing_ = false;

  // What the slave's commands read and change between them (its pid, its
  // reports, the questions it was asked, the bounds it was logged for).
  command::SlaveState state_;
};

}  // namespace halvoren::agent
