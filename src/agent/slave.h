// Slave: one connected Python worker process. Its task (handle) checks the
// handshake and then reads one command after another: while the master has
// no confirmed data server session each command is read and discarded;
// once there is one, each is handed to routeCommand.
//
// Link message, both directions: name length (1 byte), name, parameter
// length (4 bytes, big-endian), parameter (JSON).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "agent/slave_registry.h"
#include "protocol/types/active_services.h"
#include "utils/buffered_reader.h"
#include "utils/json_fields.h"

namespace halvoren::protocol {
class TavixProtocol;
}

namespace halvoren::agent {

class Master;

// The only slave link version the gateway speaks.
inline constexpr uint64_t ProtocolVersion = 1;

// A parameter longer than this is refused: the slave's connection is closed
// rather than letting a length field decide how much memory the gateway
// takes. Real profiles are far smaller.
inline constexpr uint32_t kMaxParamLength = 64u << 20;

class Slave : public std::enable_shared_from_this<Slave> {
 public:
  using Socket = asio::local::stream_protocol::socket;

  // `NewSlave`. The slave is not in the registry until Enter is called.
  Slave(Master& master, Socket conn);

  // Enters the slave into the master's registry (at the end).
  void Enter();

  // The slave's task: handshake, command loop, exit (leaves the registry,
  // closes the connection).
  asio::awaitable<void> handle();

  // The process id from the handshake; 0 before it.
  int32_t pid() const { return pid_; }

  // The transactions the slave last reported as running.
  const std::vector<records::ActiveService>& activeServices() const { return activeServices_; }
  // Replaces the whole list at once, so readers see either list whole.
  void ReplaceActiveServices(std::vector<records::ActiveService> services) {
    activeServices_ = std::move(services);
  }

  // Sends "active_detail" {"txid","request_id"} to this slave. Queued and
  // written whole after any earlier command; a broken link loses it
  // silently.
  void RequestActiveServiceDetail(int64_t txid, uint32_t request_id);

  // Builds one whole link message (exposed for tests).
  static std::string EncodeMessage(std::string_view name, std::string_view param);

 private:
  enum class ParamStatus { kOk, kLinkClosed, kTooLong };

  // Returns the error text, or an empty string on success.
  asio::awaitable<std::string> handshake();
  asio::awaitable<void> commandLoop();
  // Carries out one command while a session is confirmed; false ends the task.
  asio::awaitable<bool> routeCommand(std::string_view name,
                                     std::shared_ptr<protocol::TavixProtocol> conn);

  // The next command name; empty when the link fails or the length is 0.
  asio::awaitable<std::string_view> readCmd();
  // Reads the parameter length and refuses one over kMaxParamLength.
  asio::awaitable<ParamStatus> readParamLength(uint32_t& length);
  // Reads one parameter into param_ (empty when the body ends early).
  asio::awaitable<ParamStatus> readParamBody();
  // Reads one parameter and decodes it into `record` by `fields`.
  template <typename Record, typename Fields>
  asio::awaitable<ParamStatus> readParam(Record& record, const Fields& fields);
  // Reads one parameter and discards it.
  asio::awaitable<ParamStatus> dropParam();

  // Queues bytes for the slave and starts the writer when idle.
  void requestSlaveAgent(std::string message);
  asio::awaitable<void> drainOutbox();

  Master& master_;
  Socket conn_;
  utils::BufferedReader<Socket> reader_;
  SlaveRegistry::List::iterator position_;
  bool in_registry_ = false;
  int32_t pid_ = 0;
  std::vector<records::ActiveService> activeServices_;

  char name_[255];
  // The current parameter, with simdjson's padding after it so it is parsed
  // in place. Kept between commands while small; released after a big one.
  std::unique_ptr<char[]> param_;
  size_t param_capacity_ = 0;
  size_t param_length_ = 0;

  std::deque<std::string> outbox_;
  bool writing_ = false;
};

}  // namespace halvoren::agent
