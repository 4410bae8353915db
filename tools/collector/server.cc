/*
 * Runs a listening server that plays the data server's side towards gateways, prints what happens
 * as JSON event lines and takes commands from standard input. The accept loop creates a
 * GatewayConnection for each socket; its reader checks the preface, prints frames and answers
 * session requests, while its writer drains a queue filled by the reader and by commands. The
 * tasks share plain flags and use timers as wake-up signals, so they count on running on one
 * thread of the io_context. Listen must come before Start, and a connection leaves the list when
 * its reader ends.
 */
#include "collector/server.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "collector/frames.h"
#include "collector/json_writer.h"
#include "collector/output.h"
#include "collector/transaction_counter.h"
#include "collector/typed_writer.h"

namespace halvoren::collector {
namespace {

using asio::ip::tcp;
// Makes awaited operations return their error code as the first tuple element instead of throwing,
// so cancelled waits and closed sockets are handled as ordinary results.
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Starts an event line: {"time":...,"conn":N,"event":NAME (conn 0 is left out).
JsonWriter EventLine(uint64_t conn, std::string_view event) {
  // The object stays open so that callers can add keys; each must call EndObject before taking the
  // text.
  JsonWriter json;
  json.BeginObject().Key("time").String(TimeNow());
  if (conn != 0) json.Key("conn").UInt(conn);
  json.Key("event").String(event);
  return json;
}

void EmitError(uint64_t conn, std::string_view message) {
  auto json = EventLine(conn, "error");
  json.Key("message").String(message).EndObject();
  EmitLine(json.Text());
}

// The whole word must be a number that fits T: "12x" fails because parsing stops before the end,
// and "70000" fails for uint16_t as out of range.
template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The words are views into line, so they are valid only as long as its characters are. Runs of
// blanks count as one separator, and a blank line gives no words.
std::vector<std::string_view> SplitWords(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The reason of an OpenSSL failure, without the library's name.
std::string TlsReason(const std::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    // OpenSSL returns null for codes it has no text for; the general message below then serves.
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) {
      return reason;
    }
  }
  return ec.message();
}

// Writes to a temporary name and renames it, so a process waiting for the file never sees it empty
// or half written. The process id keeps two collectors from sharing a temporary file.
void WritePortFile(const std::string& path, uint16_t port) {
  std::string tmp = fmt::format("{}.tmp.{}", path, ::getpid());
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) throw std::runtime_error(fmt::format("cannot write {}", tmp));
  bool ok = std::fprintf(f, "%u\n", static_cast<unsigned>(port)) > 0;
  // fclose stands first so that it runs even after a failed write; its result counts because
  // buffered data may only reach the disk here.
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw std::runtime_error(fmt::format("cannot write {}", path));
  }
}

}  // namespace

// One gateway connection: a reader task that checks the preface echo and
// prints every frame, and a writer task that sends queued frames one after
// another, so frames from the reader (session answer) and from commands never
// interleave.
class GatewayConnection : public std::enable_shared_from_this<GatewayConnection> {
 public:
  // `tls`, when given, makes the connection a TLS server (it must outlive
  // the connection).
  GatewayConnection(tcp::socket socket, uint64_t id, const Options& options,
                    std::function<void(GatewayConnection&)> on_end,
                    asio::ssl::context* tls = nullptr)
      : socket_(std::move(socket)),
        wake_(socket_.get_executor()),
        resume_(socket_.get_executor()),
        id_(id),
        options_(options),
        on_end_(std::move(on_end)) {
    // The TLS stream holds a reference to socket_, which is declared before it and so outlives it.
    if (tls != nullptr) tls_.emplace(socket_, *tls);
  }

  // Must be called on an object already owned by a shared_ptr, as shared_from_this needs one;
  // hence this is not done in the constructor. Each task holds its own reference.
  void Start() {
    auto executor = socket_.get_executor();
    asio::co_spawn(executor, Reader(shared_from_this()), asio::detached);
    asio::co_spawn(executor, Writer(shared_from_this()), asio::detached);
  }

  uint64_t Id() const { return id_; }
  // Counts from 1 and is shared by session answers and command requests, so the two never use the
  // same number on a connection.
  uint32_t NextStreamId() { return ++last_stream_id_; }

  // Queues bytes for the writer; ignored once the connection is closing.
  void Send(std::vector<uint8_t> bytes) {
    if (!open_ || closing_) return;
    queue_.push_back(std::move(bytes));
    // Cancelling the timer ends the writer's wait. If the writer is busy writing, this has no
    // effect, and it finds the new entry when it checks the queue again.
    wake_.cancel();
  }

  // Stops reading the gateway's frames after the one being read (the
  // gateway's bytes then pile up in the socket buffers, as with a data
  // server that has stalled), or reads on again.
  void Pause() { paused_ = true; }
  void Resume() {
    paused_ = false;
    resume_.cancel();
  }

  // Closes the connection once the queued bytes have been written.
  void Close() {
    // Only sets the flag: the writer acts on it after the queue is empty, while Send already
    // refuses new bytes.
    closing_ = true;
    wake_.cancel();
  }

 private:
  // Closes the socket at once; the reader then ends and reports it.
  void Shutdown() {
    // Both tasks call this, so the second call must do nothing.
    if (!open_) return;
    open_ = false;
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // Both timers are cancelled so that an idle writer and a paused reader wake, see open_ false
    // and finish.
    wake_.cancel();
    resume_.cancel();
  }

  // `self` keeps the connection alive while the task runs.
  asio::awaitable<void> Writer(std::shared_ptr<GatewayConnection> /*self*/) {
    while (open_) {
      while (!queue_.empty() && open_) {
        // The entry stays at the front of the queue during the write because the buffer points
        // into it; Send may append meanwhile, as a deque's push_back does not move existing
        // elements.
        auto [ec, n] = co_await WriteAll(asio::buffer(queue_.front()));
        if (ec) {
          Shutdown();
          co_return;
        }
        queue_.pop_front();
      }
      if (closing_) {
        // Set before Shutdown, so that the reader can tell our own close from an error of the
        // socket.
        closed_by_us_ = true;
        Shutdown();
        co_return;
      }
      if (!open_) co_return;
      // A timer that never expires serves as a condition variable. There is no suspension between
      // the queue check and this wait, so on one thread no Send can slip in between and be missed.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kUseTuple);
    }
  }

  // Writes all of `bytes` to the connection's stream (TLS or plain).
  asio::awaitable<std::tuple<std::error_code, size_t>> WriteAll(asio::const_buffer bytes) {
    if (tls_) co_return co_await asio::async_write(*tls_, bytes, kUseTuple);
    co_return co_await asio::async_write(socket_, bytes, kUseTuple);
  }

  asio::awaitable<std::tuple<std::error_code, size_t>> ReadSome(asio::mutable_buffer out) {
    if (tls_) co_return co_await tls_->async_read_some(out, kUseTuple);
    co_return co_await socket_.async_read_some(out, kUseTuple);
  }

  // Reads exactly out.size() bytes; returns the error (eof included).
  asio::awaitable<std::error_code> ReadExact(std::span<uint8_t> out) {
    asio::mutable_buffer buffer(out.data(), out.size());
    auto [ec, n] = tls_ ? co_await asio::async_read(*tls_, buffer, kUseTuple)
                        : co_await asio::async_read(socket_, buffer, kUseTuple);
    co_return ec;
  }

  // The server's side of a TLS handshake, reported as a "tls" event. Returns
  // false when it failed. REQUIRES: tls_.
  asio::awaitable<bool> Handshake() {
    if (!tls_) co_return false;
    auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::server, kUseTuple);
    auto json = EventLine(id_, "tls");
    json.Key("ok").Bool(!ec);
    if (ec) {
      json.Key("error").String(TlsReason(ec));
    } else {
      json.Key("version").String(SSL_get_version(tls_->native_handle()));
      // The get0 call does not add a reference, so the certificate must not be freed here.
      X509* peer = SSL_get0_peer_certificate(tls_->native_handle());
      json.Key("client_certificate").Bool(peer != nullptr);
    }
    json.EndObject();
    EmitLine(json.Text());
    co_return !ec;
  }

  asio::awaitable<void> Reader(std::shared_ptr<GatewayConnection> /*self*/) {
    std::string reason = co_await ReadAll();
    // Our own close makes the pending read fail with some error text; "closed" replaces it, but an
    // end of stream sent by the peer is kept as "eof".
    if (closed_by_us_ && reason != "eof") reason = "closed";
    Shutdown();
    auto json = EventLine(id_, "disconnected");
    json.Key("reason").String(reason).EndObject();
    EmitLine(json.Text());
    // Comes last, since it drops the connection from the collector's list; the self parameter
    // keeps this object alive until the coroutine ends.
    on_end_(*this);
  }

  // Runs the connection until it ends; returns the reason.
  asio::awaitable<std::string> ReadAll() {
    // The handshake has to finish before the reader queues the preface, which travels inside the
    // TLS stream.
    if (tls_ && !co_await Handshake()) co_return "tls handshake failed";
    if (options_.preface != PrefaceMode::kNone) {
      // The echo is compared with the preface really sent, so in kBad mode a peer that echoes the
      // bad one still passes.
      std::string_view preface = options_.preface == PrefaceMode::kBad ? kBadPreface : kPreface;
      Send(std::vector<uint8_t>(preface.begin(), preface.end()));
      std::array<uint8_t, kPreface.size()> echo{};
      size_t got = 0;
      std::error_code ec;
      // The echo may arrive in pieces. Reading piece by piece, instead of with ReadExact, keeps
      // the count, so that a short echo can be shown as "received".
      while (got < echo.size() && !ec) {
        auto [e, n] = co_await ReadSome(asio::buffer(echo.data() + got, echo.size() - got));
        ec = e;
        got += n;
      }
      std::span<const uint8_t> received(echo.data(), got);
      // Chars are cast to uint8_t because a signed char of 0x80 is -128 and would not equal the
      // byte 128. Ranges of different length are unequal too.
      bool ok = !ec && std::ranges::equal(received, preface, {}, {},
                                          [](char c) { return static_cast<uint8_t>(c); });
      auto json = EventLine(id_, "preface");
      json.Key("ok").Bool(ok);
      if (!ok) json.Key("received").String(received);
      json.EndObject();
      EmitLine(json.Text());
      if (ec) co_return ReasonOf(ec);
      if (!ok) co_return "bad preface echo";
    }
    std::vector<uint8_t> frame;
    while (true) {
      // The flag is checked again after each wake-up, and open_ as well, so that a paused
      // connection can still be shut down.
      while (paused_ && open_) {
        resume_.expires_at(asio::steady_timer::time_point::max());
        co_await resume_.async_wait(kUseTuple);
      }
      if (!open_) co_return "closed";
      uint8_t length_bytes[4];
      if (auto ec = co_await ReadExact(length_bytes); ec) co_return ReasonOf(ec);
      uint32_t length = uint32_t{length_bytes[0]} << 24 | uint32_t{length_bytes[1]} << 16 |
                        uint32_t{length_bytes[2]} << 8 | length_bytes[3];
      if (length == 0) {
        EmitError(id_, "empty frame");
        co_return "empty frame";
      }
      // Checked before the buffer is resized, so a huge length from the peer does not cause a huge
      // allocation.
      if (length > kMaxFrameLength) {
        EmitError(id_,
                  fmt::format("frame of {} bytes refused (limit {})", length, kMaxFrameLength));
        co_return "frame too large";
      }
      frame.resize(length);
      if (auto ec = co_await ReadExact(frame); ec) co_return ReasonOf(ec);
      // The length includes one byte in front of the body, so 1 means an empty body: a keepalive,
      // which gets its own event and skips HandleFrame.
      if (length == 1) {
        auto json = EventLine(id_, "keepalive");
        json.EndObject();
        EmitLine(json.Text());
        continue;
      }
      // The span points into frame, which the next round overwrites; HandleFrame must be done with
      // it when it returns.
      HandleFrame(std::span<const uint8_t>(frame).subspan(1));
      // Checked between frames only, so the counter starts exactly at a frame boundary.
      if (counting_) co_return co_await CountTransactions();
    }
  }

  // Counting mode, after the session: reads the stream in large chunks and
  // prints the number of transaction records so far after each read that
  // found some. Returns why the connection ended.
  asio::awaitable<std::string> CountTransactions() {
    TransactionCounter counter(options_.transaction_ids);
    std::vector<uint8_t> chunk(size_t{256} * 1024);
    uint64_t reported = 0;
    while (true) {
      while (paused_ && open_) {
        resume_.expires_at(asio::steady_timer::time_point::max());
        co_await resume_.async_wait(kUseTuple);
      }
      if (!open_) co_return "closed";
      auto [ec, n] = co_await ReadSome(asio::buffer(chunk));
      // The bytes are fed before ec is looked at, so data that came with the final read is still
      // counted. With n at 0 the span is empty.
      const bool valid = counter.Feed(std::span<const uint8_t>(chunk.data(), n));
      // A read may hold many records or only part of one. If the total goes from 10 to 14, one
      // event with count 14 is printed; an unchanged total prints nothing.
      if (counter.Transactions() != reported) {
        reported = counter.Transactions();
        auto json = EventLine(id_, "transactions");
        json.Key("count").UInt(reported);
        if (options_.transaction_ids) {
          json.Key("txids").BeginArray();
          for (uint64_t txid : counter.TakeTxids()) json.UInt(txid);
          json.EndArray();
        }
        json.EndObject();
        EmitLine(json.Text());
      }
      // Handled after the report, so that records found before the bad frame are not lost from the
      // output.
      if (!valid) {
        EmitError(id_, counter.Error());
        co_return counter.Error() == "empty frame" ? "empty frame" : "frame too large";
      }
      if (ec) co_return ReasonOf(ec);
    }
  }

  std::string ReasonOf(const std::error_code& ec) const {
    if (ec == asio::error::eof) return "eof";
    // After our own shutdown the read ends with an error about the aborted operation, which would
    // mislead as a reason.
    if (!open_) return "closed";
    return ec.message();
  }

  void HandleFrame(std::span<const uint8_t> body) {
    EmitLine(DescribeFrame(TimeNow(), id_, body));
    // Four bytes precede the envelope; a shorter body has been printed above and gets no answer.
    if (body.size() < 4) return;
    auto envelope = ParseEnvelope(body.subspan(4));
    if (!envelope || envelope->is_response || envelope->category != kCategorySession ||
        envelope->method != kMethodCreateSession || !options_.answer_session) {
      return;
    }
    // A configured raw value replaces the encoded answer completely, which is why the event then
    // shows hex instead of the answer's fields.
    std::vector<uint8_t> value =
        options_.session_value ? *options_.session_value : EncodeSessionAnswer(options_.answer);
    Send(BuildResponseFrame(NextStreamId(), envelope->request_id, options_.session_status, value));
    auto json = EventLine(id_, "session");
    json.Key("request_id").UInt(envelope->request_id).Key("status").UInt(options_.session_status);
    if (options_.session_value) {
      json.Key("value_hex").Hex(value);
    } else {
      json.Key("answered").String(options_.answer.result);
      if (options_.answer.reason) json.Key("reason").String(*options_.answer.reason);
      if (options_.answer.assigned_instance_id) {
        json.Key("assigned_instance_id").Int(*options_.answer.assigned_instance_id);
      }
    }
    json.EndObject();
    EmitLine(json.Text());
    // Comes after Send, so the answer is already queued and is written before the socket closes.
    if (options_.close_after_session) Close();
    // Takes effect when ReadAll regains control; from then on frames are counted and no longer
    // printed.
    counting_ = options_.count_transactions;
  }

  tcp::socket socket_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
  asio::steady_timer wake_;
  asio::steady_timer resume_;  // cancelled to wake a paused reader
  uint64_t id_;
  const Options& options_;
  std::function<void(GatewayConnection&)> on_end_;
  std::deque<std::vector<uint8_t>> queue_;
  uint32_t last_stream_id_ = 0;
  bool open_ = true;
  bool closing_ = false;
  bool closed_by_us_ = false;
  bool paused_ = false;
  bool counting_ = false;  // the session is answered: only count from now on
};

Collector::Collector(asio::io_context& io, Options options)
    : io_(io), options_(std::move(options)), acceptor_(io) {}

Collector::~Collector() = default;

std::unique_ptr<asio::ssl::context> Collector::NewServerContext() const {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  std::error_code ec;
  // Captures ec by reference, so it reports the latest failure; it throws and never returns to the
  // line after the call.
  const auto fail = [&](std::string_view what, const std::string& path) {
    throw std::runtime_error(fmt::format("TLS: {} {}: {}", what, path, TlsReason(ec)));
  };
  context->use_certificate_chain_file(options_.tls_cert, ec);
  if (ec) fail("certificate", options_.tls_cert);
  context->use_private_key_file(options_.tls_key, asio::ssl::context::pem, ec);
  if (ec) fail("key", options_.tls_key);
  if (!options_.tls_client_ca.empty()) {
    context->load_verify_file(options_.tls_client_ca, ec);
    if (ec) fail("client CA", options_.tls_client_ca);
    // Setting a client CA makes a certificate mandatory: without the second flag, a client that
    // sends none would still pass the handshake.
    context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  }
  return context;
}

uint16_t Collector::Listen() {
  // Done before the port is opened, so a bad certificate or key stops the start before a port file
  // exists.
  if (!options_.tls_cert.empty()) tls_ = NewServerContext();
  tcp::endpoint endpoint(asio::ip::make_address(options_.host), options_.port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // Asks the socket, since a configured port of 0 lets the system choose one.
  uint16_t port = acceptor_.local_endpoint().port();
  // Written only after listen, so whoever reads the file can connect at once.
  if (!options_.port_file.empty()) WritePortFile(options_.port_file, port);
  std::fprintf(stderr, "listening on %s:%u\n", options_.host.c_str(), static_cast<unsigned>(port));
  std::fflush(stderr);
  return port;
}

void Collector::Start(bool read_stdin) {
  asio::co_spawn(io_, AcceptLoop(), asio::detached);
  if (read_stdin) asio::co_spawn(io_, StdinLoop(), asio::detached);
}

// Commands go to the newest connection still open. With 1 and 2 open that is 2; once 2 has ended,
// it is 1 again.
std::shared_ptr<GatewayConnection> Collector::Current() const {
  return connections_.empty() ? nullptr : connections_.back();
}

asio::awaitable<void> Collector::AcceptLoop() {
  asio::steady_timer pause(io_);
  while (acceptor_.is_open()) {
    auto [ec, socket] = co_await acceptor_.async_accept(kUseTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      EmitError(0, fmt::format("accept failed: {}", ec.message()));
      // Without a delay, an error that persists would turn this loop into a busy one that floods
      // the output.
      pause.expires_after(std::chrono::milliseconds(100));  // e.g. out of descriptors
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The peer may be gone already; the error is ignored so that the connection is still reported
    // and ends through its reader.
    auto peer = socket.remote_endpoint(ignored);
    uint64_t id = ++connection_count_;
    auto json = EventLine(id, "connected");
    json.Key("peer").String(fmt::format("{}:{}", peer.address().to_string(), peer.port()));
    json.EndObject();
    EmitLine(json.Text());
    // The end callback is a plain function called by the connection, not a coroutine.
    auto connection = std::make_shared<GatewayConnection>(
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
        std::move(socket), id, options_, [this](GatewayConnection& c) { OnConnectionEnd(c); },
        tls_.get());
    // Listed before Start, so that OnConnectionEnd finds it however soon the reader ends.
    connections_.push_back(connection);
    connection->Start();
  }
}

void Collector::OnConnectionEnd(GatewayConnection& connection) {
  // Drops the list's reference only. The calling reader holds another, so the use of connection
  // below is still valid.
  std::erase_if(connections_, [&](const auto& c) { return c.get() == &connection; });
  // Ids start at 1, so only the end of the first connection stops the program, even if later ones
  // are open.
  if (options_.once && connection.Id() == 1) io_.stop();
}

asio::awaitable<void> Collector::StdinLoop() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0 ||
      !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode))) {
    co_return;  // a regular file or nothing: no commands
  }
  // The stream descriptor closes what it owns, so it gets a duplicate and the process keeps its
  // standard input.
  int fd = ::dup(STDIN_FILENO);
  if (fd < 0) co_return;
  asio::posix::stream_descriptor input(io_);
  std::error_code ec;
  input.assign(fd, ec);
  // After a failed assign the descriptor does not own fd, so it is closed by hand.
  if (ec) {
    ::close(fd);
    co_return;
  }
  std::string buffer;
  while (true) {
    auto [read_ec, n] =
        co_await asio::async_read_until(input, asio::dynamic_buffer(buffer), '\n', kUseTuple);
    if (read_ec) {
      if (!buffer.empty()) HandleCommand(buffer);  // a last line without line break
      co_return;  // end of input: keep serving, just stop reading commands
    }
    // n counts the line break, and the buffer may hold more than one line: for "quit\nraw" n is 5,
    // the line is "quit" and "raw" stays for the next round.
    std::string line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    HandleCommand(line);
  }
}

void Collector::HandleCommand(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto words = SplitWords(line);
  if (words.empty()) return;
  std::string_view command = words[0];
  if (command == "quit") {
    io_.stop();
    return;
  }
  // Checked before looking for a connection, so a misspelt command is reported as such even when
  // no gateway is connected.
  if (command != "request" && command != "raw" && command != "close" && command != "pause" &&
      command != "resume") {
    EmitError(0, fmt::format("unknown command: {}", command));
    return;
  }
  auto connection = Current();
  if (!connection) {
    EmitError(0, fmt::format("no connection for: {}", line));
    return;
  }
  if (command == "close") {
    connection->Close();
    return;
  }
  if (command == "pause" || command == "resume") {
    if (command == "pause") {
      connection->Pause();
    } else {
      connection->Resume();
    }
    auto json = EventLine(connection->Id(), command == "pause" ? "paused" : "resumed");
    json.EndObject();
    EmitLine(json.Text());
    return;
  }
  if (command == "raw") {
    std::vector<uint8_t> bytes;
    // Takes the rest of the line, not words[1], so that hex written in several groups reaches
    // ParseHex whole. The first word is "raw", so find cannot fail.
    std::string_view hex = line.substr(line.find("raw") + 3);
    if (!ParseHex(hex, bytes)) {
      EmitError(connection->Id(), fmt::format("bad hex: {}", hex));
      return;
    }
    // Built before Send, because bytes is moved from there and its size would be lost.
    auto json = EventLine(connection->Id(), "sent");
    json.Key("bytes").UInt(bytes.size()).EndObject();
    connection->Send(std::move(bytes));
    EmitLine(json.Text());
    return;
  }
  // request CAT METHOD [txid N | hex HEX]
  uint16_t category = 0;
  uint8_t method = 0;
  std::vector<uint8_t> value;
  // The word count is tested first, so words[1] and words[2] exist when they are read. The types
  // set the ranges: a category up to 65535 and a method up to 255.
  bool ok = words.size() >= 3 && ParseNumber(words[1], category) && ParseNumber(words[2], method);
  if (ok && words.size() == 3) {
    value.push_back(0);  // Null
  } else if (ok && words.size() == 5 && words[3] == "txid") {
    int64_t txid = 0;
    ok = ParseNumber(words[4], txid);
    // Built even when the number was bad, with whatever txid holds, but then dropped by the check
    // of ok below.
    value = TypedWriter().MapHeader(1).MapKey("txid").Int64(txid).Take();
  } else if (ok && words.size() == 5 && words[3] == "hex") {
    ok = ParseHex(words[4], value);
  } else {
    ok = false;
  }
  if (!ok) {
    EmitError(connection->Id(), fmt::format("bad request command: {}", line));
    return;
  }
  // Drawn only for a valid command, so bad ones use up no number. After a session answer took 1,
  // the first request is sent with 2 as both stream and request id.
  uint32_t id = connection->NextStreamId();
  connection->Send(BuildRequestFrame(id, id, category, method, value));
  auto json = EventLine(connection->Id(), "sent");
  json.Key("stream").UInt(id).Key("request_id").UInt(id);
  json.Key("category").UInt(category).Key("method").UInt(method).EndObject();
  EmitLine(json.Text());
}

}  // namespace halvoren::collector
