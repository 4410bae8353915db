// TavixProtocol's opening of a session: the preface exchange, the session
// request, and the start of the keep-alive task.
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/ssl/error.hpp>
#include <cstring>

#include "protocol/protocol.h"
#include "utils/failure.h"
#include "utils/logger.h"
#include "utils/task.h"

namespace halvoren::protocol {

// `session` is polymorphic, so it cannot come by value: every caller keeps it
// until the co_await returns (the REQUIRES of the declaration).
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
asio::awaitable<void> TavixProtocol::Connect(const wire::Type& session, TavixHandler on_session) {
  std::shared_ptr<TavixProtocol> self = shared_from_this();
  std::array<uint8_t, kPreface.size()> preface{};
  if (const std::error_code ec = co_await reader_.ReadExact(preface.data(), preface.size())) {
    // Given up meanwhile (the gateway stops): no failure of the link.
    if (Disposed() && !connect_timed_out_) throw Failure(kReadFailure);
    if (connect_timed_out_) {
      if (counters_) ++counters_->connect_timeouts;
      utils::Logf("data server preface timed out after {} ms", connect_timeout_.count());
      throw Failure(kReadFailure);
    }
    if (tls_ && ec.category() == asio::error::get_ssl_category()) {
      // In TLS 1.3 the server judges the client's certificate after the
      // client's side of the handshake is done: its refusal is the first
      // thing read.
      utils::Logf("data server TLS handshake failed: {}", HandshakeFailureReason(*tls_, ec));
      throw Failure(kReadFailure);
    }
    LogAndThrowLinkFailure(kReadFailure);
  }
  if (std::memcmp(preface.data(), kPreface.data(), kPreface.size()) != 0) {
    LogAndThrow(kPrefaceFailure);
  }
  co_await WriteString(kPreface);
  co_await Request(CommandSession, CommandMethodCreateSession, session, std::move(on_session));
  // The session request is on its way: the connect deadline is met.
  connect_done_ = true;
  connect_deadline_.cancel();
  asio::co_spawn(socket_.get_executor(), startSendKeepAlive(),
                 utils::LogUnexpectedEnd("keep-alive task"));
}

}  // namespace halvoren::protocol
