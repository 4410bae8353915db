// UnixListener: see unix_listener.h.
#include "agent/unix_listener.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/socket_base.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace halvoren::agent {
namespace {

// Tries a connection to the socket at `path` without waiting: refused means
// nobody listens there. A full backlog (EAGAIN) still means a listener.
StaleSocket Probe(const std::string& path, int& error) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    error = ENAMETOOLONG;
    return StaleSocket::kUnknown;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return StaleSocket::kUnknown;
  }
  int result = 0;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  error = result == 0 ? 0 : errno;
  ::close(fd);
  if (result == 0 || error == EAGAIN || error == EINPROGRESS) return StaleSocket::kListening;
  if (error == ECONNREFUSED) return StaleSocket::kRemoved;
  if (error == ENOENT) return StaleSocket::kNone;
  return StaleSocket::kUnknown;
}

// Sets the process's file-creation mask for the life of the object. The
// gateway runs on one thread, so no other file is created meanwhile.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

}  // namespace

StaleSocket RemoveStaleSocket(const std::string& path, int* probe_error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return StaleSocket::kNone;
  int error = 0;
  const StaleSocket found = Probe(path, error);
  if (probe_error != nullptr) *probe_error = error;
  if (found != StaleSocket::kRemoved) return found;
  // Removed only while it is still the socket that refused: a gateway that
  // started in between keeps its new socket.
  struct stat again {};
  if (::lstat(path.c_str(), &again) == 0 && again.st_dev == st.st_dev &&
      again.st_ino == st.st_ino) {
    ::unlink(path.c_str());
  }
  return StaleSocket::kRemoved;
}

utils::Status UnixListener::Open(const std::string& path) {
  path_ = path;
  int probe_error = 0;
  switch (RemoveStaleSocket(path, &probe_error)) {
    case StaleSocket::kListening:
      return utils::Fail(
          fmt::format("listen unix {}: another process is listening on this socket", path));
    case StaleSocket::kUnknown:
      return utils::Fail(fmt::format("listen unix {}: a socket is there that cannot be probed: {}",
                                     path, std::system_category().message(probe_error)));
    case StaleSocket::kNone:
    case StaleSocket::kRemoved:
      break;
  }

  std::error_code ec;
  asio::local::stream_protocol::endpoint endpoint(path);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) {
    // Every slave process, whatever its user, must be able to connect: the
    // socket file is created with mode 0777 by bind itself. A chmod after
    // bind would follow a link planted at the path in between.
    const ScopedUmask open_to_everyone(0);
    acceptor_.bind(endpoint, ec);
  }
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);

  if (ec) {
    std::error_code ignored;
    acceptor_.close(ignored);
    return utils::Fail(fmt::format("listen unix {}: {}", path, ec.message()));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) created_ = {st.st_dev, st.st_ino};
  return utils::Ok;
}

void UnixListener::Close() {
  std::error_code ignored;
  if (acceptor_.is_open()) acceptor_.close(ignored);
  if (!created_) return;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == created_->first &&
      st.st_ino == created_->second) {
    ::unlink(path_.c_str());
  }
  created_.reset();
}

}  // namespace halvoren::agent
