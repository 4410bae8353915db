// SlaveClient: a slave as the gateway sees one, speaking the link format over
// the Unix socket: name length, name, parameter length, parameter. Tests use
// it to send handshakes and commands, also broken ones, byte by byte.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace halvoren::testing {

using namespace std::chrono_literals;

struct SlaveMessage {
  std::string name;
  std::string param;
};

class SlaveClient {
 public:
  explicit SlaveClient(const std::string& socket_path);
  ~SlaveClient();
  SlaveClient(const SlaveClient&) = delete;
  SlaveClient& operator=(const SlaveClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // One whole message.
  static std::string Encode(const std::string& name, const std::string& param);
  bool SendRaw(const std::string& bytes);
  bool Send(const std::string& name, const std::string& param) {
    return SendRaw(Encode(name, param));
  }
  bool Handshake(int pid, int version = 1) {
    return Send("halvoren", "{\"version\":" + std::to_string(version) +
                                ",\"pid\":" + std::to_string(pid) + "}");
  }
  // Reads one message from the gateway, or nothing within `limit`.
  std::optional<SlaveMessage> Read(std::chrono::milliseconds limit = 5s);
  // Whether the gateway closed the connection within `limit`.
  bool WaitClosed(std::chrono::milliseconds limit = 5s);
  void Close();
  // Ends our sending side; the gateway sees the end of the stream.
  void ShutdownWrite();

 private:
  bool ReadExact(char* dst, size_t n, std::chrono::milliseconds limit);
  int fd_ = -1;
};

}  // namespace halvoren::testing
