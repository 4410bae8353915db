// TavixProtocol's reader task: reads the data server's frames one at a time
// and hands each request or response to its handler.
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

#include "protocol/protocol.h"
#include "protocol/server_message.h"
#include "utils/coding.h"
#include "utils/failure.h"
#include "utils/logger.h"

namespace halvoren::protocol {

asio::awaitable<void> TavixProtocol::ProcessServerMessage() {
  return RunReader(shared_from_this());
}

asio::awaitable<void> TavixProtocol::RunReader(std::shared_ptr<TavixProtocol> self) {
  try {
    while (!self->stop_process_server_message_) {
      uint8_t head[4];
      if (!co_await self->Read(head, sizeof head)) break;
      const uint32_t length = utils::DecodeBig32(head);
      if (length == 0) LogAndThrow("tavix protocol receive empty frame");
      if (length > kMaxFrameLength) {
        // The rest of the stream cannot be framed again without reading the
        // frame: the link is as good as broken and is replaced.
        LogAndThrowLinkFailure(
            fmt::format("tavix protocol receive oversized frame (length: {})", length));
      }
      uint8_t flag;  // not interpreted
      if (!co_await self->Read(&flag, 1)) break;
      if (length == 1) continue;  // keep-alive
      wire::ByteBuffer body;
      body.MutableBytes().resize(length - 1);
      if (!co_await self->Read(body.MutableBytes().data(), length - 1)) break;
      co_await self->HandleFrame(std::move(body));
    }
    utils::Log("dispose process server message");
  } catch (const LinkFailure&) {
    if (self->Disposed()) {
      // A handler's answer met the connection given up meanwhile: not
      // logged as a failure (see Write), and its owner knows.
      utils::Log("dispose process server message");
    } else {
      // Logged where it was raised; the connection's owner replaces it.
      self->ReportLinkFailure();
    }
  } catch (const Failure&) {
    // Logged where it was raised; the task ends.
  } catch (const std::exception& e) {
    utils::Log(e.what());
  }
}

asio::awaitable<void> TavixProtocol::HandleFrame(wire::ByteBuffer body) {
  const uint32_t stream_id = body.ReadU32();  // 0 when fewer than 4 bytes came
  TavixServerMessage message = Decode(NewTavixStream(stream_id, std::move(body)));
  std::shared_ptr<TavixProtocol> self = shared_from_this();
  if (message.isResponse) {
    auto it = response_handlers_.find(message.requestId);
    if (it == response_handlers_.end()) co_return;  // nobody waits for it
    // Moved out before the call: the entry is done with, and the running
    // handler must not live in a table that may change meanwhile.
    TavixHandler handler = std::move(it->second);
    response_handlers_.erase(it);
    if (handler && message.response) {
      co_await handler(self, message.requestId, std::move(message.response->Param));
    }
    co_return;
  }
  if (!message.request) co_return;  // Decode sets one of the two; never reached
  TavixRequest& request = *message.request;
  if (counters_) ++counters_->server_requests[{request.Category, request.Method}];
  auto it = request_handlers_.find(RequestHandlerKey(request.Category, request.Method));
  if (it == request_handlers_.end() || !it->second) {
    unsupported_requests_log_->Log(fmt::format("data server request unsupport method({}-{})",
                                               unsigned{request.Category},
                                               unsigned{request.Method}));
    co_return;
  }
  TavixHandler handler = it->second;  // a copy: the table may change while it runs
  co_await handler(self, message.requestId, std::move(request.Param));
}

asio::awaitable<bool> TavixProtocol::Read(uint8_t* dst, size_t n) {
  const std::error_code ec = co_await reader_.ReadExact(dst, n);
  if (!ec) co_return true;
  if (stop_process_server_message_) co_return false;  // Dispose shut the read side
  LogAndThrowLinkFailure(kReadFailure);
}

}  // namespace halvoren::protocol
