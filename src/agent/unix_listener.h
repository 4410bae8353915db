// UnixListener: the slave socket. Opening it removes a socket left behind by
// an earlier run, binds and listens, and opens the socket file to everyone
// (mode 0777, whatever the umask); closing removes the socket file again,
// but only while it is still the one this listener created.
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/local/stream_protocol.hpp>
#include <optional>
#include <string>

#include "agent/layer.h"

namespace halvoren::agent {

class UnixListener {
 public:
  using Acceptor = asio::local::stream_protocol::acceptor;

  explicit UnixListener(const asio::any_io_executor& executor) : acceptor_(executor) {}
  ~UnixListener() { Close(); }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Returns the system's error text on failure, nothing on success.
  std::optional<std::string> Open(const std::string& path);
  // Stops listening and removes the socket file if it is still ours.
  void Close();

  Acceptor& acceptor() { return acceptor_; }

 private:
  Acceptor acceptor_;
  std::string path_;
  std::optional<std::pair<dev_t, ino_t>> created_;  // identity of our socket file
};

// Removes the file at `path` only if it is a socket. Used for stale socket
// files: a regular file that happens to sit at the path is never deleted.
void RemoveIfSocket(const std::string& path);

}  // namespace halvoren::agent
