// PySlave: one slave played by the Python slave client (tools/slave) in its
// stdin-driven mode. The test writes command lines; the client reports what
// happened (connected, messages received, answers sent, disconnection) as
// JSON lines, which the helpers here wait for.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace halvoren::testing {

class PySlave {
 public:
  // Connects to `socket_path` and sends the handshake with process id `pid`
  // (0: the client's own, so the gateway samples a real process).
  PySlave(const TempDir& dir, const std::string& socket_path, int pid,
          const std::string& name = "slave");

  ChildProcess& process() { return *process_; }
  // Sends one stdin line ("send NAME PARAM", "running [...]", "bye", ...).
  void Line(const std::string& line) { process_->WriteStdin(line + "\n"); }
  // Sends command `name` with `param` as its parameter bytes.
  void Send(const std::string& name, const std::string& param) {
    Line("send " + name + " " + param);
  }

  std::vector<std::string> Lines() const;
  // Lines whose "event" is `event`.
  std::vector<std::string> Events(const std::string& event) const;
  bool WaitForEvent(const std::string& event, std::chrono::milliseconds limit = 10s,
                    int count = 1) const;

 private:
  std::string out_path_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace halvoren::testing
