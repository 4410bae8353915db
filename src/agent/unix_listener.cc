#include "agent/unix_listener.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/socket_base.hpp>

namespace halvoren::agent {

void RemoveIfSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

std::optional<std::string> UnixListener::Open(const std::string& path) {
  path_ = path;
  RemoveIfSocket(path);

  std::error_code ec;
  asio::local::stream_protocol::endpoint endpoint(path);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);

  if (ec) {
    std::error_code ignored;
    acceptor_.close(ignored);
    return fmt::format("listen unix {}: {}", path, ec.message());
  }
  // Every slave process, whatever its user, must be able to connect. Only
  // the socket just created is opened up: after a failed bind the path may
  // name someone else's file.
  ::chmod(path.c_str(), 0777);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) created_ = {st.st_dev, st.st_ino};
  return std::nullopt;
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
