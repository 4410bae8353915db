/*
 * Writes a configuration, starts the gateway with its standard error going to a log file, and
 * answers questions by polling that file or the socket. The constructor returns without waiting
 * for the gateway to be ready, so a test calls WaitListening or waits for a message before relying
 * on it. The message helpers read the whole log again on each call, which makes their counts
 * totals since the start.
 */
#include "support/gateway.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace halvoren::testing {

std::string GatewayConfig(const std::string& host, int port, int domain_id, int inst_id,
                          const TestTimings* timings) {
  std::string out = fmt::format(
      "; gateway test configuration\n[HALVOREN]\nserver_address = {}\nserver_port = {}\n"
      "domain_id = {}\ninst_id = {}\n",
      host, port, domain_id, inst_id);
  if (timings) {
    out += fmt::format(
        "\n[TIMINGS]\nreport_period_ms = {}\nkeep_alive_period_ms = {}\nretry_delay_ms = {}\n"
        "watchdog_grace_ms = {}\nconnect_timeout_ms = {}\nstall_deadline_ms = {}\n"
        "dead_peer_timeout_ms = {}\n",
        timings->report_period_ms, timings->keep_alive_period_ms, timings->retry_delay_ms,
        timings->watchdog_grace_ms, timings->connect_timeout_ms, timings->stall_deadline_ms,
        timings->dead_peer_timeout_ms);
    // Zero leaves this key out, so a test cannot write an explicit 0 here.
    if (timings->param_body_timeout_ms > 0) {
      out += fmt::format("param_body_timeout_ms = {}\n", timings->param_body_timeout_ms);
    }
    // For these keys 0 is a real setting: a retry_jitter_percent of 0 is written, and a negative
    // value leaves the key out.
    const std::pair<const char*, int> optional[] = {
        {"retry_jitter_percent", timings->retry_jitter_percent},
        {"young_link_ms", timings->young_link_ms},
        {"young_backoff_ms", timings->young_backoff_ms},
        {"refused_retry_ms", timings->refused_retry_ms},
    };
    for (const auto& [key, value] : optional) {
      if (value >= 0) out += fmt::format("{} = {}\n", key, value);
    }
    if (timings->param_rate_grace_ms > 0) {
      out += fmt::format("param_rate_grace_ms = {}\n", timings->param_rate_grace_ms);
    }
    if (timings->param_min_rate_bytes_per_s > 0) {
      out += fmt::format("param_min_rate_bytes_per_s = {}\n", timings->param_min_rate_bytes_per_s);
    }
  }
  return out;
}

Gateway::Gateway(const TempDir& dir, GatewayOptions options) {
  log_path_ = dir.File("gateway.log");
  socket_path_ = options.socket_path.empty() ? dir.File("gw.sock") : options.socket_path;
  config_path_ = options.config_path;
  if (config_path_.empty()) {
    config_path_ = dir.File("gateway.ini");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the gateway starts.
    std::ofstream(config_path_) << options.config_text;
  }
  ChildOptions child;
  child.program = HALVOREN_GATEWAY_BIN;
  child.args = {config_path_};
  // Leaving the argument out does not change socket_path_, which WaitListening still probes.
  if (!options.omit_socket_arg) child.args.push_back(socket_path_);
  child.args.insert(child.args.end(), options.extra_args.begin(), options.extra_args.end());
  child.working_dir = options.working_dir;
  child.env = options.env;
  child.stderr_path = log_path_;
  child.umask = options.umask;
  process_ = std::make_unique<ChildProcess>(child);
}

// Cuts the 20 characters of the time stamp from each line; a shorter line is kept whole.
std::vector<std::string> Gateway::Messages() const {
  std::vector<std::string> out;
  std::istringstream in(Log());
  std::string line;
  while (std::getline(in, line)) out.push_back(line.size() >= 20 ? line.substr(20) : line);
  return out;
}

int Gateway::CountMessage(const std::string& message) const {
  auto m = Messages();
  return static_cast<int>(std::count(m.begin(), m.end(), message));
}

int Gateway::CountMessagePrefix(const std::string& prefix) const {
  auto m = Messages();
  return static_cast<int>(std::count_if(
      m.begin(), m.end(), [&](const std::string& s) { return s.starts_with(prefix); }));
}

bool Gateway::WaitForMessagePrefix(const std::string& prefix, std::chrono::milliseconds limit,
                                   int count) const {
  // Earlier lines count too: to wait for one more after two were seen, pass a count of 3.
  return WaitUntil([&] { return CountMessagePrefix(prefix) >= count; }, limit);
}

bool Gateway::WaitForMessage(const std::string& message, std::chrono::milliseconds limit,
                             int count) const {
  return WaitUntil([&] { return CountMessage(message) >= count; }, limit);
}

bool Gateway::WaitListening(std::chrono::milliseconds limit) const {
  return WaitUntil(
      [&] {
        // Each try needs a fresh socket. The one that succeeds is a real connection, closed
        // without a handshake, and the gateway logs it as a failed one, so tests that count such
        // messages must include it.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address is zeroed and the copy stops one byte short of the array, which keeps the
        // path terminated.
        std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof(addr.sun_path) - 1);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
      },
      limit);
}

}  // namespace halvoren::testing
