// Gateway: the real gateway binary started for one integration test, with a
// configuration and a socket path in a temporary directory, and helpers to
// read what it logged.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace halvoren::testing {

// Fast timers for tests, written into the configuration's TIMINGS section.
// The start of the line logged before each wait between connection
// attempts; the wait itself follows ("retry to connect data server after
// 0.2 sec").
inline constexpr const char* kRetryLinePrefix = "retry to connect data server after ";

struct TestTimings {
  int report_period_ms = 1000;
  int keep_alive_period_ms = 4000;
  int retry_delay_ms = 10000;
  int watchdog_grace_ms = 10000;
  int param_body_timeout_ms = 0;       // 0: not written (the gateway's default)
  int param_rate_grace_ms = 0;         // 0: not written
  int param_min_rate_bytes_per_s = 0;  // 0: not written
  int connect_timeout_ms = 10000;
  int stall_deadline_ms = 30000;
  int dead_peer_timeout_ms = 30000;
  // Written only when set (>= 0); the gateway's defaults otherwise.
  int retry_jitter_percent = -1;
  int young_link_ms = -1;
  int young_backoff_ms = -1;
  int refused_retry_ms = -1;
};

// A configuration file body with section HALVOREN (and TIMINGS when given).
std::string GatewayConfig(const std::string& host, int port, int domain_id, int inst_id,
                          const TestTimings* timings = nullptr);

struct GatewayOptions {
  std::string config_text;  // written to dir/gateway.ini unless config_path is set
  std::string config_path;  // use this path as it is
  std::string socket_path;  // default: dir/gw.sock
  std::vector<std::string> extra_args;
  std::string working_dir;
  std::map<std::string, std::string> env;
  bool omit_socket_arg = false;
  int umask = -1;
};

class Gateway {
 public:
  Gateway(const TempDir& dir, GatewayOptions options);

  ChildProcess& process() { return *process_; }
  const std::string& socket_path() const { return socket_path_; }
  const std::string& config_path() const { return config_path_; }

  // Log messages so far, without their time stamps.
  std::vector<std::string> Messages() const;
  std::string Log() const { return ReadFile(log_path_); }
  // Waits until a line's message equals `message` (count times in all).
  bool WaitForMessage(const std::string& message, std::chrono::milliseconds limit = 10s,
                      int count = 1) const;
  int CountMessage(const std::string& message) const;
  // The same for lines whose message starts with `prefix`.
  bool WaitForMessagePrefix(const std::string& prefix, std::chrono::milliseconds limit = 10s,
                            int count = 1) const;
  int CountMessagePrefix(const std::string& prefix) const;
  // Waits until the slave socket accepts connections.
  bool WaitListening(std::chrono::milliseconds limit = 10s) const;

 private:
  std::string log_path_;
  std::string socket_path_;
  std::string config_path_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace halvoren::testing
