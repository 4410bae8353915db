// Slave: one connected Python worker process: its socket and its life cycle.
// Its task (handle) feeds what the socket brings to the link decoder
// (slave_link.h), checks the handshake and then reads one command after
// another: while the master has no confirmed data server session each
// command is read and discarded; once there is one, each is handed to
// routeCommand, which carries it out by the command table.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/counters.h"
#include "agent/layer.h"
#include "agent/slave_host.h"
#include "agent/slave_limits.h"
#include "agent/slave_link.h"
#include "agent/slave_registry.h"
#include "protocol/command_codes.h"
#include "protocol/request_batch.h"
#include "protocol/types/active_services.h"
#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/db_connection.h"
#include "protocol/types/text_record.h"
#include "utils/buffered_reader.h"
#include "utils/json_fields.h"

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
  int32_t pid() const { return pid_; }

  // The transactions the slave last reported as running.
  const std::vector<records::ActiveService>& activeServices() const { return activeServices_; }
  // Replaces the whole list at once, so readers see either list whole.
  void ReplaceActiveServices(std::vector<records::ActiveService> services) {
    activeServices_ = std::move(services);
  }

  // The database connection counts the slave last reported (`dbConnections`).
  const records::DBConnection& dbConnections() const { return dbConnections_; }

  // Sends "active_detail" {"txid","request_id"} to this slave. Queued and
  // written whole after any earlier command; a broken link loses it
  // silently. The slave's answer is forwarded to the data server only for a
  // request id asked this way (the last kMaxPendingDetails are remembered).
  void RequestActiveServiceDetail(int64_t txid, uint32_t request_id);

 private:
  enum class ParamStatus { kOk, kLinkClosed, kTooLong, kTimedOut, kTooSlow };

  // Serves the slave until it is idle (then waits for it through
  // awaitCommands and returns) or its link ends (then ends it); `greet`
  // first reads its handshake.
  asio::awaitable<void> serve(bool greet);
  // Waits for the idle slave's next bytes, then serves it again.
  void awaitCommands();
  // The slave's exit: leaves the registry and closes the connection.
  void end();
  // Returns the error text, or an empty string on success.
  asio::awaitable<std::string> handshake();

  // --- commands (slave_commands.cc, end_transaction.cc) ---
  // The handlers of the command table. Each reads its parameter from param_
  // (already read), builds its requests into batch() without suspending,
  // sends them, and throws Failure.
  friend std::span<const SlaveCommandInfo, kSlaveCommandKinds> SlaveCommands();
  void recordText();
  void startTransaction();
  void activeDetail();
  void activeService();
  void recordMetric();
  void endTransaction();

  // The batch of the command being carried out (the master's, shared).
  protocol::RequestBatch& batch() { return master_.request_batch(); }
  // Sends the command's batch (every request it built): it leaves with the
  // other commands of this wake-up. Each request it left out for being over
  // the frame limit is counted and logged first; the command went on
  // without it. Without a connection, or while the spool comes first, the
  // batch goes to the spool instead; an `answer` (to the data server's
  // question) always goes to its connection.
  void sendBatch(bool answer = false);

  // Reads the command's parameter into param_; throws Failure when its
  // length cannot be read or is over the limit.
  asio::awaitable<void> readCommandParam();
  // The current parameter as padded JSON text.
  utils::JsonText paramText() const;
  // Decodes the current parameter into `record` by `fields`; a parameter
  // that is not valid JSON leaves it zero and is counted.
  template <typename Record, typename Fields>
  void decodeParam(const Fields& fields, Record& record) {
    if (!utils::DecodeJson(jsonParser(), paramText(), fields, record)) countDecodeFailure();
  }
  simdjson::dom::parser& jsonParser();
  void countDecodeFailure();
  // Takes the memory of a parameter of `length` bytes (`needed` with its
  // padding) before it is read: from the budget, else from its reserve when
  // the body is here whole, else waiting for the budget.
  asio::awaitable<void> takeParamMemory(uint32_t length, size_t needed);
  // Whether the whole body of a parameter of `length` bytes has arrived
  // (buffered or in the socket), so reading it cannot wait.
  bool bodyHereWhole(uint32_t length);
  // Releases the parameter buffer after a command that made it big or took
  // the reserve.
  void releaseBigParam();
  // Releases it whatever its size (before the slave waits idle).
  void releaseParam();

  // Reads what the decoder needs up to its next event; kNeedMore when the
  // link ended first (a parameter left unfinished included).
  asio::awaitable<SlaveLinkDecoder::Event> nextEvent();

  // What the next command's name stands for.
  struct CommandName {
    bool empty = true;  // the link failed, or the name length was 0
    SlaveCommand command = GatewayCounters::kUnknownCommand;
  };
  asio::awaitable<CommandName> readCmd();
  // Carries out one command while a session is confirmed (or, with the
  // spool on, without one: `conn` is then null); false ends the
  // task. A failure of the command is logged and ends the task (a failure of
  // the data server link never reaches the slave).
  asio::awaitable<bool> routeCommand(CommandName name,
                                     std::shared_ptr<protocol::TavixProtocol> conn);
  // Reads the parameter length; refuses (and logs) one over the decoder's
  // limit (kMaxHandshakeParamLength for the handshake, else
  // kMaxParamLength).
  struct ParamLength {
    ParamStatus status;
    uint32_t length;  // valid when status is kOk
  };
  asio::awaitable<ParamLength> readParamLength();
  // Reads one parameter into param_ (empty when the body ends early). Waits
  // first until the parameter budget has room for it; a body that takes
  // longer than the host's param_body_timeout ends the link (kTimedOut), and
  // so does one that arrives under the host's param_min_rate (kTooSlow).
  asio::awaitable<ParamStatus> readParamBody();
  // The parameter's `length` bytes are in param_: the decoder moves on to
  // the next message.
  void paramArrived(uint32_t length);
  // Moves the decoder past a parameter of `length` bytes taken from the
  // stream without it.
  void paramTaken(uint32_t length);
  // Starts a new turn (see kTurnCommands): the slave is about to give the
  // thread up.
  void endTurn() {
    turn_commands_ = 0;
    turn_bytes_ = 0;
  }
  // Reads `length` body bytes into param_: what is buffered, then straight
  // from the socket; gives up when the body does not arrive whole within the
  // host's param_body_timeout of the first wait for it, or when, past the
  // rate's grace, it has arrived at less than the host's minimum rate on
  // average since that first wait.
  asio::awaitable<ParamStatus> readBodyInTime(uint32_t length);
  // Sets a body's deadline on `timer` to `at` (a later call moves it) and
  // stops it; once expired it sets body_deadline_expired_ and cancels the
  // socket's wait, and the body's loop looks at the clock again.
  void armBodyDeadline(asio::steady_timer& timer, asio::steady_timer::time_point at);
  void disarmBodyDeadline(asio::steady_timer& timer);
  // Decodes the parameter read last into `record` by `fields`, then lets a
  // big parameter's memory go.
  template <typename Record, typename Fields>
  void decodeParam(Record& record, const Fields& fields);
  // Reads one parameter and discards it.
  asio::awaitable<ParamStatus> dropParam();

  // Queues bytes for the slave and starts the writer when idle. A message
  // equal to one still queued is not queued twice; beyond kMaxOutboxMessages
  // queued messages it is dropped. Returns whether the message is queued
  // (or was already).
  bool requestSlaveAgent(std::string message);
  asio::awaitable<void> drainOutbox();

  // The data server's "active_detail" questions not answered yet.
  void rememberDetail(uint32_t request_id);
  // Forgets `request_id` and returns whether it was asked.
  bool takeDetail(uint32_t request_id);

  // Logs `text` the first time a slave meets the bound `bound`, so that a
  // slave that keeps crossing a bound costs one line, not one per command.
  enum Bound : uint8_t { kElementsCut = 1, kUnasked = 2, kDetailCut = 4 };
  void logBoundOnce(Bound bound, const std::string& text);
  // Counts (and logs once) `cut` elements of `list` beyond `limit`.
  void countCut(std::string_view list, size_t cut, size_t limit);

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
  int32_t pid_ = 0;
  std::vector<records::ActiveService> activeServices_;
  records::DBConnection dbConnections_;

  // The connection of the command being carried out.
  std::shared_ptr<protocol::TavixProtocol> command_conn_;
  // Whether the "end_transaction" being carried out has been counted in the
  // transaction ledger (sent, lost or refused).
  bool transaction_counted_ = false;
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

  // Request ids of "active_detail" questions, 0 for a free slot; a ring once
  // it holds kMaxPendingDetails.
  std::vector<uint32_t> pending_details_;
  size_t pending_next_ = 0;
  uint8_t bounds_logged_ = 0;
};

}  // namespace halvoren::agent
