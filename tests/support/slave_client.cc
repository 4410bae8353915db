/*
 * Plays a slave's end of the gateway's Unix socket with blocking sends and time-limited reads. The
 * calls share fd_, which is -1 after a failed connect or Close(); sending bytes or reading a
 * message then fails at once. Encode() builds the bytes that SendRaw() writes, and Read() takes
 * the same layout apart through ReadExact().
 */
#include "support/slave_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace halvoren::testing {

SlaveClient::SlaveClient(const std::string& socket_path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `addr` is zeroed and the copy stops one byte short, so the path stays null-terminated.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
}

SlaveClient::~SlaveClient() { Close(); }

void SlaveClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Ends only the sending direction: the peer sees end of stream, while replies can still be read.
void SlaveClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Layout: one length byte, the name, a big-endian 32-bit length, the parameter. "end_transaction"
// starts with byte 15, and a 300-byte parameter has length bytes 0, 0, 1, 44. The name must fit in
// 255 bytes.
std::string SlaveClient::Encode(const std::string& name, const std::string& param) {
  std::string out;
  out.push_back(static_cast<char>(name.size()));
  out += name;
  uint32_t n = static_cast<uint32_t>(param.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out += param;
  return out;
}

bool SlaveClient::SendRaw(const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    if (fd_ < 0) return false;
    // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test process.
    ssize_t w = ::send(fd_, p, left, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    left -= static_cast<size_t>(w);
  }
  return true;
}

bool SlaveClient::ReadExact(char* dst, size_t n, std::chrono::milliseconds limit) {
  // One deadline covers all the chunks, so a slow trickle of bytes cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (n > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t r = ::recv(fd_, dst, n, 0);
    if (r <= 0) return false;
    dst += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Each of the four reads gets the whole `limit`. After a failure partway, the bytes already read
// are gone and the stream is no longer at a message boundary.
std::optional<SlaveMessage> SlaveClient::Read(std::chrono::milliseconds limit) {
  unsigned char len = 0;
  if (!ReadExact(reinterpret_cast<char*>(&len), 1, limit)) return std::nullopt;
  SlaveMessage m;
  m.name.resize(len);
  if (!ReadExact(m.name.data(), len, limit)) return std::nullopt;
  unsigned char b[4];
  if (!ReadExact(reinterpret_cast<char*>(b), 4, limit)) return std::nullopt;
  uint32_t n = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  // Checked before the resize, so a bad length cannot cause a huge allocation; exactly 64 MiB
  // still passes.
  if (n > (64u << 20)) return std::nullopt;
  m.param.resize(n);
  if (!ReadExact(m.param.data(), n, limit)) return std::nullopt;
  return m;
}

bool SlaveClient::WaitClosed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    // Pending data is discarded until end of stream or a receive error; both count as closed.
    if (r <= 0) return true;
  }
  return true;
}

}  // namespace halvoren::testing
