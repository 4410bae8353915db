// TavixProtocol's keep-alive task: one keep-alive frame per period until the
// connection is disposed or a write fails.
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

#include "protocol/frame.h"
#include "protocol/protocol.h"
#include "utils/failure.h"
#include "utils/logger.h"

namespace halvoren::protocol {

asio::awaitable<void> TavixProtocol::startSendKeepAlive() {
  return RunKeepAlive(shared_from_this());
}

asio::awaitable<void> TavixProtocol::RunKeepAlive(std::shared_ptr<TavixProtocol> self) {
  try {
    // Dispose ends the wait at once, and a keep-alive of a connection given
    // up (its socket perhaps closed) is neither sent nor a failure: the task
    // ends with "dispose keep alive" alone.
    while (!self->stop_keep_alive_) {
      self->keep_alive_timer_.expires_after(self->keep_alive_period_);
      (void)co_await self->keep_alive_timer_.async_wait(
          asio::experimental::as_tuple(asio::use_awaitable));
      if (self->stop_keep_alive_) break;
      co_await self->WriteByte(kKeepAliveFrame);
    }
    utils::Log("dispose keep alive");
  } catch (const Failure&) {
    // WriteByte logged it; the connection's owner replaces the connection.
    self->ReportLinkFailure();
  } catch (const std::exception& e) {
    utils::Log(e.what());
  }
}

}  // namespace halvoren::protocol
