// TavixProtocol: one TCP connection to the data server. It owns the socket,
// the one FrameWriter through which every frame goes, the reader of the
// data server's frames (ProcessServerMessage) with its handler tables, the
// stream id counter, the keep-alive task, and the preface exchange
// (Connect). Created by New; given up with Dispose.
//
// Threading: everything runs on one io_context thread. Shared state (the
// counter, the tables, the flags) is changed only between two suspension
// points, so no locks are needed.
//
// Lifetime: always held by a std::shared_ptr. The reader and keep-alive
// tasks hold a reference of their own while they run; a caller of a write
// operation keeps the object alive until its co_await returns.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "protocol/command_codes.h"
#include "protocol/frame_writer.h"
#include "protocol/layer.h"
#include "protocol/link_counters.h"
#include "protocol/link_stream.h"
#include "protocol/request_batch.h"
#include "protocol/request_value.h"
#include "protocol/tls_client.h"
#include "protocol/types/base/byte_buffer.h"
#include "protocol/types/base/type.h"
#include "utils/buffered_reader.h"
#include "utils/log_throttle.h"

namespace halvoren::protocol {

class TavixProtocol;

// Called with the connection, the request id (of the gateway's request being
// answered, or of the data server's request to answer) and the decoded value
// (null when absent). Runs on the reader task, which awaits it before it
// reads the next frame; a failure it throws ends the reader task.
using TavixHandler = std::function<asio::awaitable<void>(std::shared_ptr<TavixProtocol>,
                                                         uint32_t request_id, wire::TypePtr value)>;

inline constexpr const char* kConnectionError = "data server connection error";
inline constexpr const char* kReadFailure = "failed to read data server";
inline constexpr const char* kWriteFailure = "failed to write data server";
inline constexpr const char* kPrefaceFailure = "failed to check data server preface";
inline constexpr std::string_view kPreface = "Halvoren5Protocol";
inline constexpr std::chrono::milliseconds kKeepAlivePeriod{4000};
// The kind of "data server request unsupport method(C-M)" lines in the
// summary of their throttle.
inline constexpr const char* kUnsupportedRequestKind = "data server request unsupport method";
// Received frames longer than this (the length field) end the reader task.
// The data server's requests are a Null or a map of a few entries and its
// session answer a small map: a few hundred bytes. 1 MiB leaves room for any
// future request and keeps one frame's buffer small.
inline constexpr uint32_t kMaxFrameLength = 1024 * 1024;
inline constexpr std::chrono::milliseconds kConnectTimeout{10000};
inline constexpr std::chrono::milliseconds kDeadPeerTimeout{30000};

// What a connection is made with besides its address.
struct ConnectionOptions {
  std::chrono::milliseconds keep_alive_period = kKeepAlivePeriod;
  // How long writers may wait for a stalled data server and how much is
  // queued for it.
  OutboundLimits outbound;
  // When given, takes the slaves' frames that would overflow the queue
  // instead of their being dropped (see FrameWriter).
  OverflowSink overflow;
  // Frames written and dropped, and the data server's requests, are counted
  // here when given; it must outlive the connection.
  LinkCounters* counters = nullptr;
  // The stream id counter starts after this value (the first frame takes
  // last_stream_id + 1).
  uint32_t last_stream_id = 0;
  // How long the lookup of the host, the TCP connect, the TLS handshake and
  // the preface exchange may take in all; a longer attempt is abandoned (its
  // socket closed) and fails.
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  // TCP keep-alive and TCP_USER_TIMEOUT are set so that a peer that vanished
  // is noticed within about this long, even with nothing to send.
  std::chrono::milliseconds dead_peer_timeout = kDeadPeerTimeout;
  // Called, without suspending, when the reader or the keep-alive task meets
  // a failure of the link itself. Must not destroy the connection.
  std::function<void(const std::shared_ptr<TavixProtocol>&)> on_link_failure;
  // When set, the link speaks TLS over the TCP connection: the server's
  // certificate is verified for tls->server_name before anything is sent.
  std::shared_ptr<const TlsClient> tls;
  // Where "data server request unsupport method(C-M)" lines are throttled,
  // when given (so that the throttle outlives the connection); else the
  // connection's own. It must outlive the connection.
  utils::LogThrottle* unsupported_requests_log = nullptr;
};

class TavixProtocol final : public std::enable_shared_from_this<TavixProtocol>,
                            public StreamIdSource {
 public:
  // Connects to host:port (host names are resolved). A host containing ':'
  // (an IPv6 literal without brackets, which cannot be joined to a port) and
  // a port outside 0..65535 fail like a refused connection: logs and throws
  // "data server connection error". A bracketed host ("[::1]") is taken as
  // the address inside; an empty host is this machine. With options.tls the
  // TLS handshake follows the connect; a failed one logs "data server TLS
  // handshake failed: <reason>" and throws "data server connection error".
  static asio::awaitable<std::shared_ptr<TavixProtocol>> New(asio::any_io_executor executor,
                                                             std::string host, int64_t port,
                                                             ConnectionOptions options = {});

  TavixProtocol(const TavixProtocol&) = delete;
  TavixProtocol& operator=(const TavixProtocol&) = delete;
  ~TavixProtocol();

  // The local end of the connection.
  const asio::ip::tcp::endpoint& LocalAddr() const { return local_addr_; }

  // Registers the handler of the data server's requests (category, method),
  // replacing an earlier one. REQUIRES: called before ProcessServerMessage.
  void SetRequestHandler(CommandCategory category, CommandMethod method, TavixHandler handler);

  // Reads and checks the 17-byte preface, echoes it, sends the session
  // request (1, 1) with `on_session` as its response handler (stream id 1 on
  // a new connection) and starts the keep-alive task. Throws "failed to read
  // data server", "failed to check data server preface" (nothing sent) or
  // "failed to write data server", each logged.
  // REQUIRES: `session` lives until the co_await returns.
  asio::awaitable<void> Connect(const wire::Type& session, TavixHandler on_session);

  // The reader task: reads the data server's frames and hands each message to
  // its handler until Dispose or a failure. Catches every failure at its top,
  // so the completion of its co_spawn sees only what nobody expected (the
  // owner logs that). The task holds its own reference from the call on.
  asio::awaitable<void> ProcessServerMessage();

  // The keep-alive task: every keep_alive_period writes 00 00 00 01 01 until
  // Dispose or a failed write. Connect starts it; holds its own reference.
  asio::awaitable<void> startSendKeepAlive();

  // --- requests and responses ---
  // Most requests are built into a RequestBatch over this connection's
  // stream ids and written with Write. A single request:
  // A request frame takes the next stream id, which is also its request id,
  // and carries the value after the envelope header: a Type in its typed
  // form, else a RawType in its raw form, else a ByteBuffer's unread bytes
  // (the buffer is left empty). The frame is built when called (the value is
  // not used afterwards) and written when awaited. Throws at the call: an
  // absent value logs "protocol request undefined type data"; an envelope
  // over 8192 bytes throws "not implemented to request over-sized data"
  // without logging; the id stays used either way and nothing is written.
  // When a handler is given it is stored under the id and receives the
  // response (then it is dropped). A failed write logs and throws "failed to
  // write data server".
  template <typename V>
    requires RequestValueKind<std::remove_cvref_t<V>>
  asio::awaitable<void> Request(CommandCategory category, CommandMethod method, V&& value,
                                TavixHandler handler = nullptr) {
    return Request(category, method, RequestValue(&value), std::move(handler));
  }
  // The same for a value given by pointer (nullptr = absent).
  asio::awaitable<void> Request(CommandCategory category, CommandMethod method, RequestValue value,
                                TavixHandler handler = nullptr);

  // Sends a response to the data server's request `request_id` with the next
  // stream id. Built when called, written when awaited; no size limit. A
  // failed write logs and throws "failed to write data server".
  asio::awaitable<void> Response(uint32_t request_id, ResponseStatus status,
                                 const wire::Type& value);

  // --- raw writes (all through the one writer) ---
  // Hands the frames of `batch` to the writer and empties the batch (its
  // memory and its stream id source kept). Never waits: they leave with the
  // frames of every other command of this reactor wake-up. A write failure
  // is logged ("failed to write data server") and reported to the owner
  // (on_link_failure); frames sent after it are counted as abandoned.
  // Their request frames are carried to the next connection if this one is
  // given up before they reach the socket (see FrameWriter).
  void Send(RequestBatch& batch);
  // Queues frames carried from an earlier connection, after giving each the
  // next stream id of this one (a request's request id too), like Send:
  // they leave before any frame sent after this call. Bytes after the last
  // whole frame are not sent.
  void SendCarried(FrameBatch frames);
  // Writes the unread bytes of `frames` (whole frames, with their counts).
  // On failure (also any later one: write errors are sticky) logs and throws
  // "failed to write data server"; after Dispose it throws without logging:
  // a connection the gateway gave up (and perhaps closed) fails no link.
  asio::awaitable<void> Write(FrameBatch frames);
  // Writes one frame: length (payload + 5), 00, stream id, payload.
  asio::awaitable<void> WriteFrame(uint32_t stream_id, std::span<const uint8_t> payload);
  // Writes the bytes of `text`; failures are ignored (the next write meets them).
  asio::awaitable<void> WriteString(std::string_view text);
  // Writes `bytes`; on failure logs and throws "failed to send data to data
  // server: <error text>", unless the connection has been disposed: then
  // returns quietly (the keep-alive task then ends).
  asio::awaitable<void> WriteByte(std::span<const uint8_t> bytes);
  // The connection's sticky write error; empty while writes succeed.
  std::error_code WriteError() const { return writer_.Error(); }
  // Bytes waiting to be written, and since when nothing has drained while
  // bytes wait (see FrameWriter::LastDrained).
  size_t QueuedBytes() const { return writer_.QueuedBytes(); }
  std::chrono::steady_clock::time_point LastDrained() const { return writer_.LastDrained(); }

  // --- stream ids ---
  // Increments lastStreamId (wrapping from 4294967295 to 0) and returns it.
  uint32_t NextStreamId() override { return ++last_stream_id_; }

  // Tells the keep-alive and reader tasks to stop, and shuts down the read
  // side of the socket, so a reader waiting for data ends at once and the
  // keep-alive task ends its wait. Writes still go out until the object is
  // destroyed, which closes the socket. From here on nothing that fails on
  // this connection is logged as a failure of the link: each task ends with
  // its dispose line.
  void Dispose();
  bool Disposed() const { return stop_process_server_message_; }

  // What Close found still unsent.
  struct CloseSummary {
    uint64_t frames_abandoned = 0;
    uint64_t bytes_queued = 0;  // the bytes of the frames abandoned
    uint64_t bytes_unsent_in_kernel = 0;
    // The frames kept for the next connection (FrameWriter::TakeCarried).
    FrameBatch carried;
  };
  // Gives the connection up for good: Dispose, keep what may be carried,
  // count the rest of what is queued as abandoned and what the kernel has
  // not sent yet (SIOCOUTQ), and close the socket, so that writers still
  // holding the connection fail at once. A second call does nothing and
  // returns zeros.
  CloseSummary Close();

 private:
  TavixProtocol(const asio::any_io_executor& executor, const ConnectionOptions& options);

  static asio::awaitable<void> RunReader(std::shared_ptr<TavixProtocol> self);
  static asio::awaitable<void> RunKeepAlive(std::shared_ptr<TavixProtocol> self);
  // Reads exactly n bytes. A failure logs and throws "failed to read data
  // server", unless the connection has been disposed: then returns false.
  asio::awaitable<bool> Read(uint8_t* dst, size_t n);
  asio::awaitable<void> HandleFrame(wire::ByteBuffer body);
  asio::awaitable<void> WriteQuietly(FrameBatch bytes);
  asio::awaitable<void> WriteKeepAliveBytes(FrameBatch frame);
  // Closes the socket if the connect and preface have not finished within
  // the connect timeout; connect_timed_out_ tells the failure that follows.
  void StartConnectDeadline();
  // Looks up host:service, for no longer than the connect deadline leaves.
  asio::awaitable<asio::ip::tcp::resolver::results_type> Resolve(const std::string& host,
                                                                 const std::string& service);
  // The client's side of the TLS handshake. REQUIRES: tls_.
  asio::awaitable<void> Handshake();
  // Counts and logs an attempt that ran out of time, and throws "data server
  // connection error".
  [[noreturn]] void ThrowConnectTimedOut();
  // Tells the owner (on_link_failure) that the link failed.
  void ReportLinkFailure();
  // The writer met a write error (posted by the writer, once).
  void OnWriteFailure();

  asio::ip::tcp::socket socket_;
  std::shared_ptr<const TlsClient> tls_client_;
  std::unique_ptr<TlsStream> tls_;  // over socket_, when the link speaks TLS
  // What the reader and the writer use: tls_ when set, else the socket.
  LinkStream stream_;
  LinkCounters* counters_;
  // The data server can send unsupported requests in every frame: they are
  // logged through options.unsupported_requests_log, or else this one.
  utils::LogThrottle own_unsupported_requests_log_{kUnsupportedRequestKind};
  utils::LogThrottle* unsupported_requests_log_;
  FrameWriter writer_;
  utils::BufferedReader<LinkStream> reader_;
  std::chrono::milliseconds keep_alive_period_;
  asio::ip::tcp::endpoint local_addr_;
  uint32_t last_stream_id_ = 0;
  std::unordered_map<uint32_t, TavixHandler> response_handlers_;  // by request id
  std::unordered_map<uint32_t, TavixHandler> request_handlers_;   // by RequestHandlerKey
  bool stop_keep_alive_ = false;
  bool stop_process_server_message_ = false;
  std::chrono::milliseconds connect_timeout_;
  std::chrono::milliseconds dead_peer_timeout_;
  std::function<void(const std::shared_ptr<TavixProtocol>&)> on_link_failure_;
  // The keep-alive task waits on it; Dispose ends the wait.
  asio::steady_timer keep_alive_timer_;
  asio::steady_timer connect_deadline_;
  bool connect_done_ = false;
  bool connect_timed_out_ = false;
  bool closed_ = false;
  bool write_failure_logged_ = false;
};

}  // namespace halvoren::protocol
