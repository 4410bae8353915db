// LinkStream: the byte stream of a data server connection, either the TCP
// socket itself or a TLS stream over it. The reader, the writer and the
// connection's tasks use it alone, so everything above it works the same
// over both. A small view: it refers to the socket and the TLS stream that
// its owner keeps; copies see the same stream.
//
// Writes go to the socket as they are. Over TLS the writer first turns its
// bytes into records with Seal (see tls_records.h: after the handshake the
// engine's records are the writer's own) and writes those, so a socket
// that takes only part of them loses nothing, and a whole wake-up's bytes
// are encrypted in one call and written in one system call. Reads go
// through the TLS engine. Non-blocking reads are sound over both: a TLS
// read reports would_block only when the engine needs more bytes and the
// socket has none, so a readiness wait on the socket sees the next ones.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <cstddef>
#include <span>
#include <system_error>
#include <utility>

#include "protocol/layer.h"
#include "protocol/tls_records.h"
#include "protocol/types/base/byte_buffer.h"

namespace halvoren::protocol {

class LinkStream {
 public:
  using executor_type = asio::any_io_executor;
  static constexpr auto wait_read = asio::socket_base::wait_read;

  // A plain stream over `socket`, or a TLS stream `tls` over it.
  // REQUIRES: both outlive every copy of the view.
  // NOLINTNEXTLINE(google-explicit-constructor): a socket is a plain stream
  LinkStream(asio::ip::tcp::socket& socket, TlsStream* tls = nullptr)
      : socket_(&socket), tls_(tls) {}

  executor_type get_executor() { return socket_->get_executor(); }
  asio::ip::tcp::socket& Socket() { return *socket_; }
  // Whether the link speaks TLS: bytes must be sealed before they are written.
  bool Tls() const { return tls_ != nullptr; }

  // Encrypts all of `plain` into TLS records appended to `out` (after any
  // records the engine made while reading). REQUIRES: Tls(), and the
  // engine's records taken over (TakeTlsRecords) after the handshake.
  std::error_code Seal(std::span<const uint8_t> plain, wire::ByteBuffer& out) {
    return SealTlsRecords(*tls_, plain, out);
  }

  void non_blocking(bool mode, std::error_code& ec) { socket_->non_blocking(mode, ec); }
  bool non_blocking() const { return socket_->non_blocking(); }

  // Reads what is there now (non-blocking mode: would_block when nothing).
  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, std::error_code& ec) {
    if (tls_) return tls_->read_some(buffers, ec);
    return socket_->read_some(buffers, ec);
  }

  // Writes what the socket takes now, without waiting (non-blocking mode).
  // Over TLS: records made by Seal only.
  template <typename ConstBuffers>
  size_t TryWriteSome(const ConstBuffers& buffers, std::error_code& ec) {
    return socket_->write_some(buffers, ec);
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Token>(token));
    return socket_->async_read_some(buffers, std::forward<Token>(token));
  }

  // Writes to the socket. Over TLS: records made by Seal only.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_->async_write_some(buffers, std::forward<Token>(token));
  }

  // Waits for the socket to become readable.
  template <typename Token>
  auto async_wait(asio::socket_base::wait_type type, Token&& token) {
    return socket_->async_wait(type, std::forward<Token>(token));
  }

 private:
  asio::ip::tcp::socket* socket_;
  TlsStream* tls_;
};

}  // namespace halvoren::protocol
