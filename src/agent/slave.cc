#include "agent/slave.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/write.hpp>
#include <cstring>

#include "protocol/protocol.h"
#include "utils/failure.h"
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

}  // namespace

Slave::Slave(SlaveHost& master, Socket conn)
    : master_(master), conn_(std::move(conn)), reader_(conn_) {
  dbConnections_.InstanceId = master_.instanceId();
}

void Slave::Enter() {
  position_ = master_.AddSlave(shared_from_this());
  in_registry_ = true;
}

std::string Slave::EncodeMessage(std::string_view name, std::string_view param) {
  std::string out;
  out.reserve(1 + name.size() + 4 + param.size());
  out.push_back(static_cast<char>(name.size()));
  out.append(name);
  uint32_t n = static_cast<uint32_t>(param.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(param);
  return out;
}

asio::awaitable<void> Slave::handle() {
  auto self = shared_from_this();
  try {
    std::string error = co_await handshake();
    if (!error.empty()) {
      ++master_.counters().handshakes_refused;
      utils::Log("slave occur error in handshake");
    } else {
      utils::Logf("slave connected(pid: {})\n", pid_);
      // The command loop runs in this frame rather than a coroutine of its
      // own: every frame alive while a slave waits is memory that each of
      // thousands of idle slaves holds.
      for (;;) {
        // An idle slave waits here, holding no read buffer, no parameter
        // buffer and no frame of a read in progress.
        if (!reader_.ReadyNow()) {
          releaseParam();
          auto [ec] = co_await conn_.async_wait(Socket::wait_read,
                                                asio::experimental::as_tuple(asio::use_awaitable));
          (void)ec;  // a failed wait shows again as the read's own failure
        }
        const CommandName name = co_await readCmd();
        std::shared_ptr<protocol::TavixProtocol> conn = master_.protocol();
        if (!conn) {
          // No confirmed session: read the command whole and drop it.
          if (name.empty || co_await dropParam() != ParamStatus::kOk) {
            utils::Logf("slave disconnected(pid: {})", pid_);
            break;
          }
          ++master_.counters().dropped_no_session;
          if (name.command == Command::kEndTransaction) {
            ++master_.counters().transactions_dropped_no_session;
          }
          continue;
        }
        if (!co_await routeCommand(name, std::move(conn))) break;
      }
    }
  } catch (const std::exception& e) {
    // Nothing below throws on the slave's behalf; this keeps one bad slave
    // from taking the process down should that ever change.
    utils::Logf("slave(pid: {}) task failed: {}", pid_, e.what());
  }
  // Exit: leave the registry, then close the connection.
  if (in_registry_) {
    master_.RemoveSlave(position_);
    in_registry_ = false;
  }
  std::error_code ignored;
  conn_.shutdown(Socket::shutdown_both, ignored);
  conn_.close(ignored);
}

asio::awaitable<std::string> Slave::handshake() {
  const CommandName name = co_await readCmd();
  if (!name.handshake) co_return "failed to handshake";
  Handshake hs{};
  ParamStatus status = co_await readParam(hs, kHandshakeFields);
  if (status != ParamStatus::kOk) co_return "failed to handshake";
  if (hs.version != ProtocolVersion) co_return "un-supporting protocol version";
  pid_ = hs.pid;
  co_return "";
}

asio::awaitable<Slave::CommandName> Slave::readCmd() {
  uint8_t length = 0;
  if (co_await reader_.ReadExact(&length, 1)) co_return CommandName{};
  if (length == 0) co_return CommandName{};
  // The name's bytes live only while it is read: what the slave keeps is
  // what the name stands for.
  char name[255];
  if (co_await reader_.ReadExact(reinterpret_cast<uint8_t*>(name), length)) {
    co_return CommandName{};
  }
  const std::string_view text(name, length);
  co_return CommandName{
      .empty = false, .handshake = text == "halvoren", .command = CommandOf(text)};
}

asio::awaitable<Slave::ParamStatus> Slave::readParamLength(uint32_t& length) {
  uint8_t b[4];
  if (co_await reader_.ReadExact(b, 4)) co_return ParamStatus::kLinkClosed;
  length = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  if (length > kMaxParamLength) {
    utils::Logf(
        "slave(pid: {}) announced a parameter of {} bytes, over the limit of {}: "
        "closing its connection",
        pid_, length, kMaxParamLength);
    co_return ParamStatus::kTooLong;
  }
  co_return ParamStatus::kOk;
}

asio::awaitable<Slave::ParamStatus> Slave::readParamBody() {
  uint32_t length = 0;
  ParamStatus status = co_await readParamLength(length);
  if (status != ParamStatus::kOk) co_return status;
  size_t needed = size_t{length} + simdjson::SIMDJSON_PADDING;
  if (needed > param_capacity_) {
    param_ = std::make_unique_for_overwrite<char[]>(needed);
    param_capacity_ = needed;
  }
  param_length_ = 0;
  if (length > 0 && !co_await reader_.ReadExact(reinterpret_cast<uint8_t*>(param_.get()), length)) {
    param_length_ = length;
  }
  // A body that ends early reads as empty; the next readCmd finds the end of
  // the stream.
  co_return ParamStatus::kOk;
}

template <typename Record, typename Fields>
asio::awaitable<Slave::ParamStatus> Slave::readParam(Record& record, const Fields& fields) {
  ParamStatus status = co_await readParamBody();
  if (status != ParamStatus::kOk) co_return status;
  utils::DecodeJson(master_.json_parser(), paramText(), fields, record);
  releaseBigParam();
  co_return ParamStatus::kOk;
}

asio::awaitable<void> Slave::readCommandParam() {
  // The status is named before it is looked at: g++ 12 mishandles a co_await
  // inside a switch condition.
  const ParamStatus status = co_await readParamBody();
  if (status == ParamStatus::kLinkClosed) {
    throw Failure("failed to read the parameter length of the command");
  }
  if (status == ParamStatus::kTooLong) {
    throw Failure("the command's parameter is over the size limit");
  }
}

simdjson::dom::parser& Slave::jsonParser() { return master_.json_parser(); }

void Slave::countDecodeFailure() { ++master_.counters().decode_failures; }

utils::JsonText Slave::paramText() const {
  // An empty parameter still offers simdjson its padding.
  static const char kNoParam[simdjson::SIMDJSON_PADDING] = {};
  // (A C string of length 0: the view points at the padding.)
  if (!param_) return utils::JsonText::Padded(std::string_view(kNoParam));
  return utils::JsonText::Padded({param_.get(), param_length_});
}

void Slave::releaseBigParam() {
  // Decoded records never outlive their command, so a big buffer can go.
  if (param_capacity_ > kKeptParamCapacity) releaseParam();
}

void Slave::releaseParam() {
  param_.reset();
  param_capacity_ = 0;
  param_length_ = 0;
}

asio::awaitable<Slave::ParamStatus> Slave::dropParam() {
  uint32_t length = 0;
  ParamStatus status = co_await readParamLength(length);
  if (status != ParamStatus::kOk) co_return status;
  // The body is skipped through the read buffer: dropping costs no memory.
  co_await reader_.Skip(length);
  co_return ParamStatus::kOk;
}

void Slave::RequestActiveServiceDetail(int64_t txid, uint32_t request_id) {
  requestSlaveAgent(EncodeMessage(
      "active_detail", fmt::format("{{\"txid\":{},\"request_id\":{}}}", txid, request_id)));
}

void Slave::requestSlaveAgent(std::string message) {
  outbox_.push_back(std::move(message));
  if (writing_) return;
  writing_ = true;
  asio::co_spawn(
      conn_.get_executor(), [self = shared_from_this()] { return self->drainOutbox(); },
      utils::LogUnexpectedEnd("slave writer"));
}

asio::awaitable<void> Slave::drainOutbox() {
  // Messages go out one after another, each whole; a write error towards the
  // slave drops what is queued, as the slave is gone.
  while (!outbox_.empty()) {
    std::string message = std::move(outbox_.front());
    outbox_.erase(outbox_.begin());
    auto [ec, n] = co_await asio::async_write(conn_, asio::buffer(message),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      outbox_.clear();
      break;
    }
  }
  writing_ = false;
}

}  // namespace halvoren::agent
