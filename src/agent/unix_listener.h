// UnixListener: the slave socket. Opening it removes a socket file left
// behind by an earlier run (only when nothing answers on it: a gateway still
// listening there keeps its socket and this start fails), binds with the
// file created open to everyone (mode 0777, whatever the umask, never by a
// chmod that could follow a link) and listens; closing removes the socket
// file again, but only while it is still the one this listener created.
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/local/stream_protocol.hpp>
#include <optional>
#include <string>
#include <utility>

#include "agent/layer.h"
#include "utils/result.h"

namespace halvoren::agent {

class UnixListener {
 public:
  using Acceptor = asio::local::stream_protocol::acceptor;

  explicit UnixListener(const asio::any_io_executor& executor) : acceptor_(executor) {}
  ~UnixListener() { Close(); }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Removes a stale socket file, binds and listens at `path`. The error names
  // the path ("listen unix /x.sock: ...").
  utils::Status Open(const std::string& path);
  // Stops listening and removes the socket file if it is still ours.
  void Close();

  Acceptor& acceptor() { return acceptor_; }

 private:
  Acceptor acceptor_;
  std::string path_;
  std::optional<std::pair<dev_t, ino_t>> created_;  // identity of our socket file
};

// What RemoveStaleSocket found at a path.
enum class StaleSocket {
  kNone,       // nothing there, or something that is not a socket (left alone)
  kRemoved,    // a socket that refused a connection: removed
  kListening,  // a socket that something still listens on: left alone
  kUnknown,    // a socket that could not be probed (e.g. no permission): left alone
};

// Removes the socket file at `path` only if a connection to it is refused,
// i.e. nothing listens on it any more. A regular file, a link or a live
// socket is never deleted. `probe_error`, when given, receives the errno of
// the probing connection (0 when it was accepted).
StaleSocket RemoveStaleSocket(const std::string& path, int* probe_error = nullptr);

}  // namespace halvoren::agent
