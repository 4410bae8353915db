// Collector: the local data server. One io_context, one thread: an acceptor
// task, one reader and one writer task per gateway connection, and a task
// that reads commands from standard input. Every frame and event becomes one
// JSON line on standard output (see output.h and frames.h).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "collector/options.h"

namespace halvoren::collector {

class GatewayConnection;

class Collector {
 public:
  Collector(asio::io_context& io, Options options);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Loads the TLS certificate and key when given, binds and listens, writes
  // the port file, and prints "listening on HOST:PORT" to standard error.
  // Returns the bound port. Throws std::system_error when the address cannot
  // be bound, std::runtime_error when the port file cannot be written or a
  // TLS file cannot be loaded.
  uint16_t Listen();

  // Starts the acceptor and, when `read_stdin`, the reader of commands on
  // standard input. REQUIRES: Listen() succeeded.
  void Start(bool read_stdin = true);

  // Carries out one command line (see Usage()).
  void HandleCommand(std::string_view line);

 private:
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> StdinLoop();
  void OnConnectionEnd(GatewayConnection& connection);
  std::shared_ptr<GatewayConnection> Current() const;
  std::unique_ptr<asio::ssl::context> NewServerContext() const;

  asio::io_context& io_;
  Options options_;
  asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<asio::ssl::context> tls_;  // set when serving TLS
  uint64_t connection_count_ = 0;
  // Open connections, oldest first; commands go to the newest.
  std::vector<std::shared_ptr<GatewayConnection>> connections_;
};

}  // namespace halvoren::collector
