// TavixProtocol: creation, writes, requests and responses, Dispose.
#include "protocol/protocol.h"

#include <fmt/format.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>

#include "protocol/dead_peer.h"
#include "protocol/frame.h"
#include "protocol/frame_walk.h"
#include "utils/failure.h"
#include "utils/logger.h"

namespace halvoren::protocol {

namespace {
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// The host to resolve for "host:port". A bracketed address stands for the
// address inside; any other host with a colon cannot be told apart from the
// port and is refused (nullopt); an empty host means this machine.
std::optional<std::string> HostOfAddress(const std::string& host) {
  if (host.empty()) return "localhost";
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner = host.substr(1, host.size() - 2);
    if (inner.empty() || inner.find_first_of("[]") != std::string::npos) return std::nullopt;
    return inner;
  }
  if (host.find_first_of(":[]") != std::string::npos) return std::nullopt;
  return host;
}
// A lookup of the data server's address. The system's resolver may block for
// longer than the connect deadline, and a lookup under way cannot be
// cancelled: it runs on by itself, and the attempt waits only for whichever
// comes first, its answer or the deadline (`done`). What it shares with the
// lookup lives as long as either needs it.
struct Lookup {
  explicit Lookup(const asio::any_io_executor& executor) : resolver(executor), done(executor) {}
  asio::ip::tcp::resolver resolver;
  asio::steady_timer done;
  std::error_code error;
  asio::ip::tcp::resolver::results_type results;
  bool finished = false;
};

void StartLookup(const std::shared_ptr<Lookup>& lookup, const std::string& host,
                 const std::string& service) {
  lookup->resolver.async_resolve(
      host, service,
      [lookup](const std::error_code& ec, asio::ip::tcp::resolver::results_type results) {
        lookup->error = ec;
        lookup->results = std::move(results);
        lookup->finished = true;
        lookup->done.cancel();
      });
}

}  // namespace

TavixProtocol::TavixProtocol(const asio::any_io_executor& executor,
                             const ConnectionOptions& options)
    : socket_(executor),
      tls_client_(options.tls),
      tls_(options.tls ? std::make_unique<TlsStream>(socket_, *options.tls->context) : nullptr),
      stream_(socket_, tls_.get()),
      counters_(options.counters),
      unsupported_requests_log_(options.unsupported_requests_log ? options.unsupported_requests_log
                                                                 : &own_unsupported_requests_log_),
      writer_(
          stream_, options.outbound, options.counters, [this] { OnWriteFailure(); },
          options.overflow),
      reader_(stream_),
      keep_alive_period_(options.keep_alive_period),
      last_stream_id_(options.last_stream_id),
      connect_timeout_(options.connect_timeout),
      dead_peer_timeout_(options.dead_peer_timeout),
      on_link_failure_(options.on_link_failure),
      keep_alive_timer_(executor),
      connect_deadline_(executor) {}

TavixProtocol::~TavixProtocol() = default;

asio::awaitable<std::shared_ptr<TavixProtocol>> TavixProtocol::New(asio::any_io_executor executor,
                                                                   std::string host, int64_t port,
                                                                   ConnectionOptions options) {
  const std::optional<std::string> address_host = HostOfAddress(host);
  if (!address_host || port < 0 || port > 65535) LogAndThrow(kConnectionError);

  std::shared_ptr<TavixProtocol> conn(new TavixProtocol(executor, options));
  // One deadline covers the lookup, the connect, the TLS handshake and the
  // preface.
  conn->StartConnectDeadline();
  // Named rather than a temporary inside the co_await expression, which g++
  // 12 may destroy twice.
  const std::string service = std::to_string(port);
  const asio::ip::tcp::resolver::results_type endpoints =
      co_await conn->Resolve(*address_host, service);
  auto [connect_error, endpoint] = co_await asio::async_connect(conn->socket_, endpoints, kNoThrow);
  (void)endpoint;
  if (connect_error && conn->connect_timed_out_) conn->ThrowConnectTimedOut();
  if (connect_error) LogAndThrow(kConnectionError);
  std::error_code ec;
  conn->local_addr_ = conn->socket_.local_endpoint(ec);
  if (ec) LogAndThrow(kConnectionError);
  // Small frames (keep-alives, answers) go out at once; frames that are ready
  // together are already joined by the writer.
  conn->socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  // Without these a vanished peer holds the link until TCP gives up, which
  // takes about a quarter of an hour.
  if (std::error_code dead_peer_error =
          ApplyDeadPeerOptions(conn->socket_.native_handle(), conn->dead_peer_timeout_)) {
    utils::Logf("failed to set data server keep-alive options: {}", dead_peer_error.message());
  }
  if (conn->tls_) co_await conn->Handshake();
  co_return conn;
}

// The one caller, New, keeps both strings until the co_await returns.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
asio::awaitable<asio::ip::tcp::resolver::results_type> TavixProtocol::Resolve(
    const std::string& host, const std::string& service) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  auto lookup = std::make_shared<Lookup>(socket_.get_executor());
  lookup->done.expires_at(connect_deadline_.expiry());
  StartLookup(lookup, host, service);
  (void)co_await lookup->done.async_wait(kNoThrow);
  if (!lookup->finished) {
    lookup->resolver.cancel();
    ThrowConnectTimedOut();
  }
  if (lookup->error) LogAndThrow(kConnectionError);
  co_return std::move(lookup->results);
}

asio::awaitable<void> TavixProtocol::Handshake() {
  if (const std::error_code ec = PrepareTlsStream(*tls_client_, *tls_)) {
    utils::Logf("data server TLS handshake failed: {}", HandshakeFailureReason(*tls_, ec));
    throw Failure(kConnectionError);
  }
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, kNoThrow);
  // From here on the writer makes and writes the records itself.
  if (!ec) ec = TakeTlsRecords(*tls_);
  if (!ec) co_return;
  if (connect_timed_out_) ThrowConnectTimedOut();
  // The one line of this attempt; the supervisor retries as after a refusal.
  utils::Logf("data server TLS handshake failed: {}", HandshakeFailureReason(*tls_, ec));
  throw Failure(kConnectionError);
}

void TavixProtocol::ThrowConnectTimedOut() {
  if (counters_) ++counters_->connect_timeouts;
  utils::Logf("data server connection timed out after {} ms", connect_timeout_.count());
  throw Failure(kConnectionError);
}

void TavixProtocol::SetRequestHandler(CommandCategory category, CommandMethod method,
                                      TavixHandler handler) {
  request_handlers_[RequestHandlerKey(category, method)] = std::move(handler);
}

asio::awaitable<void> TavixProtocol::Request(CommandCategory category, CommandMethod method,
                                             RequestValue value, TavixHandler handler) {
  RequestBatch batch(*this);
  if (!batch.AppendRequest(category, method, value)) throw Failure(kOversizedRequest);
  // Only requests that expect an answer leave an entry; it is dropped when
  // the answer has been handled.
  if (handler) response_handlers_[last_stream_id_] = std::move(handler);
  return Write(batch.Take());
}

asio::awaitable<void> TavixProtocol::Response(uint32_t request_id, ResponseStatus status,
                                              const wire::Type& value) {
  RequestBatch batch(*this);
  batch.AppendResponse(request_id, status, value);
  return Write(batch.Take());
}

void TavixProtocol::StartConnectDeadline() {
  connect_deadline_.expires_after(connect_timeout_);
  std::weak_ptr<TavixProtocol> weak = shared_from_this();
  connect_deadline_.async_wait([weak](const std::error_code& ec) {
    if (ec) return;
    std::shared_ptr<TavixProtocol> self = weak.lock();
    if (!self || self->connect_done_) return;
    // The pending connect or preface read fails at once and tells why.
    self->connect_timed_out_ = true;
    std::error_code ignored;
    self->socket_.close(ignored);
  });
}

void TavixProtocol::ReportLinkFailure() {
  if (on_link_failure_) on_link_failure_(shared_from_this());
}

void TavixProtocol::Send(RequestBatch& batch) {
  writer_.Send(batch.Built(), shared_from_this(), /*carry=*/true);
  batch.Clear();
}

void TavixProtocol::SendCarried(FrameBatch frames) {
  const std::span<uint8_t> unread(
      frames.bytes.MutableBytes().data() + frames.bytes.Size() - frames.bytes.Remaining(),
      frames.bytes.Remaining());
  const FrameWalk walk = RestampFrames(unread, *this);
  frames.bytes.MutableBytes().resize(frames.bytes.Size() - frames.bytes.Remaining() + walk.bytes);
  writer_.Send(frames, shared_from_this(), /*carry=*/true);
}

void TavixProtocol::OnWriteFailure() {
  // A writer that waited for its bytes has logged it already; a connection
  // given up meanwhile has failed no link.
  if (!write_failure_logged_ && !Disposed()) utils::Log(kWriteFailure);
  write_failure_logged_ = true;
  ReportLinkFailure();
}

asio::awaitable<void> TavixProtocol::Write(FrameBatch frames) {
  const std::error_code ec = co_await writer_.Write(std::move(frames), shared_from_this());
  if (ec) {
    write_failure_logged_ = true;
    // The gateway gave the connection up (Close aborts what is queued): its
    // owner knows, and the link did not fail.
    if (Disposed()) throw LinkFailure(kWriteFailure);
    LogAndThrowLinkFailure(kWriteFailure);
  }
}

asio::awaitable<void> TavixProtocol::WriteFrame(uint32_t stream_id,
                                                std::span<const uint8_t> payload) {
  FrameBatch frame{.bytes = {}, .frames = 1};
  AppendFrame(frame.bytes, stream_id, payload);
  return Write(std::move(frame));
}

asio::awaitable<void> TavixProtocol::WriteString(std::string_view text) {
  FrameBatch bytes;  // no frame: the preface
  bytes.bytes.Append(text);
  return WriteQuietly(std::move(bytes));
}

asio::awaitable<void> TavixProtocol::WriteQuietly(FrameBatch bytes) {
  // A failure here shows again at the next write, which reports it.
  (void)co_await writer_.Write(std::move(bytes), shared_from_this());
}

asio::awaitable<void> TavixProtocol::WriteByte(std::span<const uint8_t> bytes) {
  // The keep-alive frame.
  return WriteKeepAliveBytes(FrameBatch{.bytes = wire::ByteBuffer(bytes), .frames = 1});
}

asio::awaitable<void> TavixProtocol::WriteKeepAliveBytes(FrameBatch frame) {
  const std::error_code ec = co_await writer_.Write(std::move(frame), shared_from_this());
  if (!ec) co_return;
  write_failure_logged_ = true;
  // Disposed, perhaps closed: the keep-alive task ends with its dispose line.
  if (Disposed()) co_return;
  LogAndThrow(fmt::format("failed to send data to data server: {}", ec.message()));
}

void TavixProtocol::Dispose() {
  stop_keep_alive_ = true;
  stop_process_server_message_ = true;
  keep_alive_timer_.cancel();
  // Wakes a reader blocked in a read (it then sees the flag); the write side
  // stays open for writers that still hold the connection.
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
}

TavixProtocol::CloseSummary TavixProtocol::Close() {
  CloseSummary summary;
  if (closed_) return summary;
  closed_ = true;
  connect_done_ = true;
  connect_deadline_.cancel();
  Dispose();
  summary.frames_abandoned = writer_.Abandon();
  summary.bytes_queued = writer_.AbandonedBytes();
  summary.carried = writer_.TakeCarried();
  int unsent = 0;
  if (socket_.is_open() && ::ioctl(socket_.native_handle(), SIOCOUTQ, &unsent) == 0 && unsent > 0) {
    summary.bytes_unsent_in_kernel = static_cast<uint64_t>(unsent);
    if (counters_) counters_->bytes_unsent_at_close += summary.bytes_unsent_in_kernel;
  }
  std::error_code ignored;
  socket_.close(ignored);
  return summary;
}

}  // namespace halvoren::protocol
