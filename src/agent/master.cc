#include "agent/master.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "agent/slave.h"
#include "agent/unix_listener.h"
#include "protocol/protocol.h"
#include "utils/failure.h"
#include "utils/logger.h"

namespace halvoren::agent {

Master::Master(asio::any_io_executor executor, int16_t instId, std::string domainFilePath,
               bool debugMode, MasterContext context, Timings timings)
    : executor_(std::move(executor)),
      instanceId_(instId),
      domainFilePath_(std::move(domainFilePath)),
      startTime_(std::chrono::steady_clock::now()),
      debugMode_(debugMode),
      context_(std::move(context)),
      timings_(timings),
      stats_(utils::NewProcSystemStats()) {}

Master::~Master() { *alive_ = false; }

namespace {

// Accept errors that mean the process is out of a resource: retrying at once
// would only spin, so the listener pauses briefly before the next attempt.
bool IsResourceExhaustion(const std::error_code& ec) {
  return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
         ec == std::errc::no_buffer_space || ec == std::errc::not_enough_memory;
}

}  // namespace

asio::awaitable<void> Master::Start() {
  asio::co_spawn(executor_, agentLoop(), asio::detached);
  asio::co_spawn(executor_, activeServiceLoop(), asio::detached);
  UnixListener listener(executor_);
  if (auto error = listener.Open(domainFilePath_)) {
    LogAndThrow("failed to open unix socket: " + *error);
  }
  // From here the socket file is removed when Start ends (UnixListener).
  asio::steady_timer pause(executor_);
  for (;;) {
    auto [ec, conn] = co_await listener.acceptor().async_accept(
        asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      if (IsResourceExhaustion(ec)) {
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    ++counters_.slaves_total;
    auto slave = std::make_shared<Slave>(*this, std::move(conn));
    slave->Enter();
    asio::co_spawn(
        executor_, [slave] { return slave->handle(); }, asio::detached);
  }
}

}  // namespace halvoren::agent
