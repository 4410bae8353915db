#include "agent/slave.h"

#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <optional>

#include "protocol/protocol.h"
#include "utils/failure.h"
#include "utils/json_fields.h"
#include "utils/logger.h"
#include "utils/task.h"

namespace halvoren::agent {

namespace {

// The handshake parameter.
struct Handshake {
  uint64_t version = 0;
  int32_t pid = 0;
};
constexpr auto kHandshakeFields = utils::JsonFields<Handshake>(
    utils::JsonField<&Handshake::version>("version"), utils::JsonField<&Handshake::pid>("pid"));

// A parameter buffer that grew beyond this is released after its command:
// thousands of slaves that each kept their last finished transaction would
// hold megabytes between commands. Small parameters (start_transaction,
// record_text, active_service) keep reusing theirs while the slave's commands
// follow one another; a slave that goes idle releases its buffer whatever
// its size. A typical profile costs one allocation per command.
constexpr size_t kKeptParamCapacity = size_t{4} * 1024;
// The shared JSON parser is replaced after a document larger than this.
constexpr size_t kKeptParserCapacity = size_t{1} << 20;
// A slave whose next commands are already here handles them in one turn, up
// to these bounds, before the other slaves, the loops and the signals get the
// thread. The frames of a turn leave in the same write, so a busy slave costs
// the data server link one write per turn rather than one per command; the
// bounds keep what one slave can hold the thread for to about a millisecond.
constexpr uint8_t kTurnCommands = 16;
constexpr uint32_t kTurnBytes = 64 * 1024;

}  // namespace

Slave::Slave(SlaveHost& master, Socket conn)
    : master_(master), conn_(std::move(conn)), reader_(conn_) {
  state_.db_connections.InstanceId = master_.instanceId();
  // The process at the other end, as the kernel knows it (not as the
  // handshake claims): its connections share one account of the parameter
  // budget. One system call per connection.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(conn_.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
      size == sizeof peer) {
    process_ = master_.param_budget().Join(peer.pid);
  }
}

void Slave::Enter() {
  position_ = master_.AddSlave(shared_from_this());
  in_registry_ = true;
}

void Slave::Start() {
  asio::co_spawn(conn_.get_executor(), serve(/*greet=*/true),
                 utils::LogUnexpectedEnd("slave task"));
}

asio::awaitable<void> Slave::serve(bool greet) {
  auto self = shared_from_this();
  try {
    bool greeted = !greet;
    if (greet) {
      const utils::Status greeting = co_await handshake();
      greeted = greeting.ok();
      if (greeted) {
        utils::Logf("slave connected(pid: {})\n", state_.pid);
      } else {
        ++master_.counters().handshakes_refused;
        utils::Log("slave occur error in handshake");
      }
    }
    while (greeted) {
      if (!reader_.ReadyNow()) {
        awaitCommands();
        co_return;
      }
      if (turn_commands_ >= kTurnCommands || turn_bytes_ >= kTurnBytes) {
        // The next command is here, but this turn is used up.
        endTurn();
        co_await asio::post(conn_.get_executor(), asio::use_awaitable);
      }
      ++turn_commands_;
      const CommandName name = co_await readCmd();
      std::shared_ptr<protocol::TavixProtocol> conn = master_.protocol();
      if (!conn && (!master_.spoolOn() || name.command == command::kActiveDetail)) {
        // No confirmed session and no spool (or an answer, which belongs to
        // the connection that asked): read the command whole and drop it.
        if (name.empty || !co_await dropParam()) {
          utils::Logf("slave disconnected(pid: {})", state_.pid);
          break;
        }
        ++master_.counters().dropped_no_session;
        if (name.command == command::kEndTransaction) {
          ++master_.counters().transactions_dropped_no_session;
        }
        continue;
      }
      if (!co_await routeCommand(name, std::move(conn))) break;
    }
  } catch (const std::exception& e) {
    // Nothing below throws on the slave's behalf; this keeps one bad slave
    // from taking the process down should that ever change.
    utils::Logf("slave(pid: {}) task failed: {}", state_.pid, e.what());
  }
  end();
}

void Slave::awaitCommands() {
  // An idle slave holds no coroutine frame, no read buffer and no parameter
  // buffer: only the wait below. Frames kept across the wait would be the
  // largest part of what each of thousands of idle slaves costs.
  releaseParam();
  endTurn();
  conn_.async_wait(Socket::wait_read, [self = shared_from_this()](std::error_code) {
    // A failed wait shows again as the read's own failure.
    asio::co_spawn(self->conn_.get_executor(), self->serve(/*greet=*/false),
                   utils::LogUnexpectedEnd("slave task"));
  });
}

void Slave::end() {
  // Give back the parameter memory, leave the registry, then close the
  // connection.
  releaseParam();
  if (process_ != nullptr) {
    master_.param_budget().Leave(process_);
    process_ = nullptr;
  }
  if (in_registry_) {
    master_.RemoveSlave(position_);
    in_registry_ = false;
  }
  ended_ = true;
  std::error_code ignored;
  conn_.shutdown(Socket::shutdown_both, ignored);
  conn_.close(ignored);
}

asio::awaitable<utils::Status> Slave::handshake() {
  const SlaveLinkDecoder::Event name = co_await nextEvent();
  if (name.kind != SlaveLinkDecoder::EventKind::kHandshake)
    co_return utils::Fail("failed to handshake");
  if (!co_await readParamBody()) co_return utils::Fail("failed to handshake");
  // Not a command: a parameter that is not valid JSON decodes as version 0
  // and is refused like any other version.
  Handshake hs{};
  utils::DecodeJson(master_.json_parser(), paramText(), kHandshakeFields, hs);
  releaseBigParam();
  if (hs.version != ProtocolVersion) co_return utils::Fail("un-supporting protocol version");
  state_.pid = hs.pid;
  co_return utils::Ok;
}

asio::awaitable<SlaveLinkDecoder::Event> Slave::nextEvent() {
  // A parameter cut short means the stream has ended.
  if (decoder_.ParamRemaining() > 0) co_return SlaveLinkDecoder::Event{};
  // The decoder works through what is buffered in place; the socket is read
  // (whatever it holds, up to a buffer) only once that is used up, so the
  // small messages of one read cost no further system call. Outside a
  // parameter the decoder never takes a byte past its next event.
  for (;;) {
    size_t used = 0;
    const SlaveLinkDecoder::Event event = decoder_.Next(reader_.Peek(), used);
    reader_.Consume(used);
    if (event.kind != SlaveLinkDecoder::EventKind::kNeedMore) co_return event;
    if (co_await reader_.Fill()) co_return SlaveLinkDecoder::Event{};
  }
}

asio::awaitable<Slave::CommandName> Slave::readCmd() {
  const SlaveLinkDecoder::Event event = co_await nextEvent();
  if (event.kind != SlaveLinkDecoder::EventKind::kCommand) co_return CommandName{};
  co_return CommandName{.empty = false, .command = event.command};
}

asio::awaitable<utils::Result<uint32_t, Slave::ParamError>> Slave::readParamLength() {
  const SlaveLinkDecoder::Event event = co_await nextEvent();
  if (event.kind == SlaveLinkDecoder::EventKind::kParamTooLong) {
    utils::Logf(
        "slave(pid: {}) announced a parameter of {} bytes, over the limit of {}: "
        "closing its connection",
        state_.pid, event.length, event.limit);
    co_return utils::Fail(ParamError::kTooLong);
  }
  if (event.kind != SlaveLinkDecoder::EventKind::kParamLength) {
    co_return utils::Fail(ParamError::kLinkClosed);
  }
  co_return event.length;
}

asio::awaitable<Slave::ParamRead> Slave::readParamBody() {
  const utils::Result<uint32_t, ParamError> param = co_await readParamLength();
  if (!param) co_return utils::Fail(param.error());
  const uint32_t length = *param;
  size_t needed = size_t{length} + simdjson::SIMDJSON_PADDING;
  if (needed > param_capacity_) {
    // The old buffer goes back first: a slave never holds memory while it
    // waits for more.
    releaseParam();
    co_await takeParamMemory(length, needed);
    param_ = std::make_unique_for_overwrite<char[]>(needed);
    param_capacity_ = needed;
  }
  param_length_ = 0;
  if (reader_.Buffered() >= length) {
    // Already here whole (every small command of a busy slave): no read, no
    // deadline, no frame of a read in progress.
    reader_.TakeBuffered(reinterpret_cast<uint8_t*>(param_.get()), length);
    paramArrived(length);
    co_return utils::Ok;
  }
  co_return co_await readBodyInTime(length);
}

asio::awaitable<void> Slave::takeParamMemory(uint32_t length, size_t needed) {
  ParamBudget& budget = master_.param_budget();
  if (budget.TryTake(process_, needed)) co_return;
  // Others hold the budget, perhaps with bodies that trickle in. A body that
  // is here whole is read and carried out now, in the reserve, which its
  // command gives back before any other slave runs: no one who holds the
  // budget can keep a handshake or an ordinary command waiting.
  if (bodyHereWhole(length) && budget.TryTakeReserve(needed)) {
    param_from_reserve_ = true;
    co_return;
  }
  if (co_await budget.Take(conn_.get_executor(), process_, needed)) {
    ++master_.counters().param_waits;
  }
}

bool Slave::bodyHereWhole(uint32_t length) {
  if (reader_.Buffered() >= length) return true;
  std::error_code ec;
  const size_t in_socket = conn_.available(ec);
  return !ec && reader_.Buffered() + in_socket >= length;
}

void Slave::paramArrived(uint32_t length) {
  paramTaken(length);
  param_length_ = length;
}

void Slave::paramTaken(uint32_t length) {
  turn_bytes_ += std::min(length, kTurnBytes);  // one over the bound ends the turn all the same
  // The bytes are read (or skipped) past the decoder, which only counts them
  // and moves on to the next message.
  decoder_.SkipParam(length);
  size_t used = 0;
  decoder_.Next({}, used);  // the parameter's end
}

asio::awaitable<Slave::ParamRead> Slave::readBodyInTime(uint32_t length) {
  using Clock = asio::steady_timer::clock_type;
  auto* body = reinterpret_cast<uint8_t*>(param_.get());
  size_t got = reader_.TakeBuffered(body, length);
  // The rest comes straight into the parameter's memory, the bytes after it
  // into the read buffer, in one read per wake-up. Only a body that is not
  // there whole is timed, from the first wait for it: it must be whole
  // within the body timeout and, past the rate's grace, have come at the
  // minimum rate on average. Both limits only move while the slave waits, so
  // the timer is set again only when a wait follows new bytes.
  std::optional<asio::steady_timer> deadline;
  Clock::time_point first_wait;
  Clock::time_point armed_for;
  std::optional<ParamError> late;
  const SlaveHost::MinRate rate = master_.param_min_rate();
  while (got < length) {
    const auto read = reader_.TryReadInto(body + got, length - got);
    got += read.taken;
    if (got == length || reader_.Ended()) break;
    if (!read.would_block) {
      // A long body that keeps coming: one read per turn, so that the other
      // slaves are served between its pieces.
      co_await asio::post(conn_.get_executor(), asio::use_awaitable);
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (!deadline) {
      deadline.emplace(conn_.get_executor());
      first_wait = now;
    }
    const Clock::time_point timeout = first_wait + master_.param_body_timeout();
    const Clock::time_point too_slow =
        first_wait + rate.grace + std::chrono::microseconds(got * 1000000 / rate.bytes_per_second);
    if (now >= timeout) {
      late = ParamError::kTimedOut;
      break;
    }
    if (now >= too_slow) {
      late = ParamError::kTooSlow;
      break;
    }
    const Clock::time_point limit = std::min(timeout, too_slow);
    if (limit != armed_for || body_deadline_expired_) {
      body_deadline_expired_ = false;
      armed_for = limit;
      armBodyDeadline(*deadline, limit);
    }
    body_waiting_ = true;
    auto [ec] = co_await conn_.async_wait(Socket::wait_read,
                                          asio::experimental::as_tuple(asio::use_awaitable));
    body_waiting_ = false;
    // The deadline cut the wait: the clock is read again above.
    if (body_deadline_expired_) continue;
    // A failed wait is the link's end: the body reads as empty and the next
    // readCmd finds the stream ended (the decoder still expects the body).
    if (ec) break;
  }
  if (deadline) disarmBodyDeadline(*deadline);
  body_deadline_expired_ = false;
  if (late == ParamError::kTimedOut) {
    ++master_.counters().param_timeouts;
    utils::Logf(
        "slave(pid: {}) did not send its parameter of {} bytes within {} ms: closing its "
        "connection",
        state_.pid, length, master_.param_body_timeout().count());
    co_return utils::Fail(*late);
  }
  if (late == ParamError::kTooSlow) {
    ++master_.counters().param_too_slow;
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first_wait);
    utils::Logf(
        "slave(pid: {}) sent its parameter of {} bytes too slowly ({} bytes in {} ms, under {} "
        "bytes/s): closing its connection",
        state_.pid, length, got, took.count(), rate.bytes_per_second);
    co_return utils::Fail(*late);
  }
  // A body that ends early reads as empty; the next readCmd finds the end of
  // the stream.
  if (got == length) paramArrived(length);
  co_return utils::Ok;
}

void Slave::armBodyDeadline(asio::steady_timer& timer, asio::steady_timer::time_point at) {
  // Setting the time cancels the wait of an earlier arming; its handler then
  // finds an error (or an old number) and does nothing.
  timer.expires_at(at);
  // The deadline closes the wait from outside: it cancels the socket's wait,
  // which then finds body_deadline_expired_ set. A firing that was already
  // on its way when its body arrived belongs to an earlier arming and is
  // ignored by its number. The handler holds the slave, not the timer.
  const uint16_t arming = ++body_deadline_arming_;
  timer.async_wait([self = shared_from_this(), arming](std::error_code ec) {
    if (ec || arming != self->body_deadline_arming_) return;
    self->body_deadline_expired_ = true;
    // Between two waits the loop reads the clock itself; a cancel then would
    // only abort a command being written to the slave.
    if (!self->body_waiting_) return;
    std::error_code ignored;
    self->conn_.cancel(ignored);
  });
}

void Slave::disarmBodyDeadline(asio::steady_timer& timer) {
  // A later firing finds another number and does nothing.
  ++body_deadline_arming_;
  timer.cancel();
}

asio::awaitable<void> Slave::readCommandParam() {
  // The result is named before it is looked at: g++ 12 mishandles a co_await
  // inside a switch condition.
  const ParamRead read = co_await readParamBody();
  if (read) co_return;
  switch (read.error()) {
    case ParamError::kLinkClosed:
      throw Failure("failed to read the parameter length of the command");
    case ParamError::kTooLong:
      throw Failure("the command's parameter is over the size limit");
    case ParamError::kTimedOut:
      throw Failure("the command's parameter did not arrive in time");
    case ParamError::kTooSlow:
      throw Failure("the command's parameter arrived too slowly");
  }
}

utils::JsonText Slave::paramText() const {
  // An empty parameter still offers simdjson its padding.
  static const char kNoParam[simdjson::SIMDJSON_PADDING] = {};
  // (A C string of length 0: the view points at the padding.)
  if (!param_) return utils::JsonText::Padded(std::string_view(kNoParam));
  return utils::JsonText::Padded({param_.get(), param_length_});
}

void Slave::releaseBigParam() {
  // Decoded records never outlive their command, so a big buffer can go.
  if (param_capacity_ > kKeptParamCapacity || param_from_reserve_) releaseParam();
  // So can the parsed document of a big parameter: the shared parser keeps
  // the capacity of the largest document it has seen, several bytes per
  // parameter byte, until it is replaced.
  simdjson::dom::parser& parser = master_.json_parser();
  if (parser.capacity() > kKeptParserCapacity) parser = simdjson::dom::parser();
  command::OnePassReader& reader = master_.one_pass_reader();
  if (reader.Capacity() > kKeptParserCapacity) reader = command::OnePassReader();
}

void Slave::releaseParam() {
  if (param_from_reserve_) {
    master_.param_budget().GiveReserve();
    param_from_reserve_ = false;
  } else if (param_capacity_ > 0) {
    master_.param_budget().Give(process_, param_capacity_);
  }
  param_.reset();
  param_capacity_ = 0;
  param_length_ = 0;
}

asio::awaitable<Slave::ParamRead> Slave::dropParam() {
  const utils::Result<uint32_t, ParamError> length = co_await readParamLength();
  if (!length) co_return utils::Fail(length.error());
  // The body is skipped through the read buffer: dropping costs no memory.
  // A body that ends early: the next readCmd finds the end of the stream.
  if (!co_await reader_.Skip(*length)) paramTaken(*length);
  co_return utils::Ok;
}

void Slave::RequestActiveServiceDetail(int64_t txid, uint32_t request_id) {
  if (requestSlaveAgent(EncodeSlaveMessage(
          "active_detail", fmt::format("{{\"txid\":{},\"request_id\":{}}}", txid, request_id)))) {
    state_.details.Remember(request_id);
  }
}

bool Slave::requestSlaveAgent(std::string message) {
  for (size_t i = outbox_head_; i < outbox_.size(); ++i) {
    if (outbox_[i] == message) {
      ++master_.counters().slave_commands_merged;
      return true;
    }
  }
  if (outbox_.size() - outbox_head_ >= kMaxOutboxMessages) {
    // The slave does not read what it is sent: what it has not taken yet
    // stays queued, newer commands are dropped.
    ++master_.counters().slave_commands_dropped;
    return false;
  }
  outbox_.push_back(std::move(message));
  if (writing_) return true;
  writing_ = true;
  asio::co_spawn(
      conn_.get_executor(), [self = shared_from_this()] { return self->drainOutbox(); },
      utils::LogUnexpectedEnd("slave writer"));
  return true;
}

asio::awaitable<void> Slave::drainOutbox() {
  // Messages go out one after another, each whole; a write error towards the
  // slave drops what is queued, as the slave is gone.
  while (outbox_head_ < outbox_.size()) {
    std::string message = std::move(outbox_[outbox_head_++]);
    // Taken messages are dropped from the front once they are the larger
    // part, so each is moved at most once more (amortised O(1)).
    if (outbox_head_ * 2 > outbox_.size()) {
      outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<ptrdiff_t>(outbox_head_));
      outbox_head_ = 0;
    }
    auto [ec, n] = co_await asio::async_write(conn_, asio::buffer(message),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  outbox_.clear();
  outbox_head_ = 0;
  writing_ = false;
}

}  // namespace halvoren::agent
