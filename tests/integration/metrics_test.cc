// The gateway's metrics file, driven from outside: its values follow a
// scripted session exactly, it is written while no data server session
// exists, promtool accepts it, node exporter's textfile collector serves it
// over HTTP, a reader never sees half of it, a folder that is missing is
// logged once and picked up when it appears, and a stalled data server shows
// in its queue figures.
#include "agent/metrics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/collector.h"
#include "support/counted_session.h"
#include "support/gateway.h"
#include "support/sample_profile.h"
#include "support/slave_client.h"

namespace halvoren::testing {
namespace {

constexpr const char* kPromtool = "/usr/bin/promtool";
constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";

// A configuration whose metrics go to `textfile`.
std::string MetricsConfig(int port, const TestTimings& timings, const std::string& textfile) {
  return GatewayConfig("127.0.0.1", port, 3, 4, &timings) + "\n[METRICS]\ntextfile = " + textfile +
         "\n";
}

// The samples of a metrics text: "name{labels}" -> value text. Sets `whole`
// to whether every line is a comment or a well-formed sample, the text ends
// with a line break, and every family of the gateway's table has its TYPE
// line.
std::map<std::string, std::string> ParseSamples(const std::string& text, bool* whole = nullptr) {
  std::map<std::string, std::string> samples;
  bool ok = !text.empty() && text.back() == '\n';
  std::set<std::string> typed;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("# TYPE ")) {
      typed.insert(line.substr(7, line.find(' ', 7) - 7));
      continue;
    }
    if (line.starts_with("#")) continue;
    const size_t space = line.rfind(' ');
    if (space == std::string::npos || space == 0 || space + 1 == line.size()) {
      ok = false;
      continue;
    }
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  for (const agent::MetricRow& row : agent::GatewayMetricRows()) {
    ok = ok && typed.contains(std::string(row.name));
  }
  if (whole != nullptr) *whole = ok;
  return samples;
}

double Number(const std::map<std::string, std::string>& samples, const std::string& key) {
  const auto it = samples.find(key);
  return it == samples.end() ? -1 : std::strtod(it->second.c_str(), nullptr);
}

// Differences between `samples` and `want` ("" when they agree).
std::string Mismatches(const std::map<std::string, std::string>& samples,
                       const std::map<std::string, std::string>& want) {
  std::string out;
  for (const auto& [key, value] : want) {
    const auto it = samples.find(key);
    const std::string got = it == samples.end() ? "(absent)" : it->second;
    if (got != value) out += key + ": " + got + ", want " + value + "\n";
  }
  return out;
}

// Runs promtool's checker on `text`; returns its output, or why it failed.
std::string PromtoolProblems(const TempDir& dir, const std::string& text) {
  if (::access(kPromtool, X_OK) != 0) {
    return std::string(kPromtool) + " is missing: scripts/install-deps.sh installs it";
  }
  ChildOptions options{.program = kPromtool,
                       .args = {"check", "metrics"},
                       .stdout_path = dir.File("promtool.out"),
                       .stderr_path = dir.File("promtool.err"),
                       .stdin_pipe = true};
  ChildProcess promtool(options);
  promtool.WriteStdin(text);
  promtool.CloseStdin();
  const std::optional<int> status = promtool.Wait(60s);
  const std::string output =
      ReadFile(dir.File("promtool.out")) + ReadFile(dir.File("promtool.err"));
  if (status != 0)
    return "promtool status " + std::to_string(status.value_or(-999)) + ": " + output;
  return output;
}

// A loopback port that nothing listens on now.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// GET `path` from 127.0.0.1:port over HTTP/1.0; the body, or nothing when
// the server does not answer 200 within `limit`.
std::optional<std::string> HttpGet(int port, const std::string& path,
                                   std::chrono::milliseconds limit = 5s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string response;
  bool complete = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(request.size());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (complete) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      complete = false;
      break;
    }
    char chunk[8192];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // HTTP/1.0: the server closes after the body
    response.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t body = response.find("\r\n\r\n");
  if (!complete || !response.starts_with("HTTP/1.") || body == std::string::npos ||
      response.find(" 200 ") > body) {
    return std::nullopt;
  }
  return response.substr(body + 4);
}

class MetricsFileTest : public ::testing::Test {
 protected:
  std::string Textfile() const { return dir_.File("halvoren.prom"); }
  std::string Text() const { return ReadFile(Textfile()); }
  std::map<std::string, std::string> Samples() const { return ParseSamples(Text()); }
  // Waits until the file holds every sample of `want`; the mismatches of the
  // last version read otherwise.
  std::string WaitForSamples(const std::map<std::string, std::string>& want,
                             std::chrono::milliseconds limit = 20s) const {
    std::string mismatches;
    WaitUntil(
        [&] {
          mismatches = Mismatches(Samples(), want);
          return mismatches.empty();
        },
        limit);
    return mismatches;
  }

  TempDir dir_;
};

TEST_F(MetricsFileTest, ValuesFollowAScriptedSessionExactlyAndPromtoolAcceptsThem) {
  Collector collector(dir_);
  TestTimings t;
  t.report_period_ms = 100;
  t.keep_alive_period_ms = 200;
  t.retry_delay_ms = 200;
  const auto started = std::chrono::steady_clock::now();
  Gateway gateway(dir_,
                  GatewayOptions{.config_text = MetricsConfig(collector.port(), t, Textfile())});
  ASSERT_TRUE(gateway.WaitForMessage("data server session created")) << gateway.Log();
  // The listening probe connects once and leaves without a handshake.
  ASSERT_TRUE(gateway.WaitListening());
  ASSERT_TRUE(gateway.WaitForMessage("slave occur error in handshake"));
  EXPECT_EQ(WaitForSamples({{"halvoren_session_confirmed", "1"},
                            {"halvoren_slaves_accepted_total", "1"},
                            {"halvoren_handshakes_refused_total", "1"},
                            {"halvoren_slaves_connected", "0"}}),
            "");

  std::optional<SlaveClient> slave;  // stays connected
  ASSERT_NO_FATAL_FAILURE(PlayCountedSession(gateway, collector, slave));

  const std::map<std::string, std::string> exact = {
      {"halvoren_slaves_connected", "1"},
      {"halvoren_slaves_accepted_total", "3"},
      {"halvoren_handshakes_refused_total", "2"},
      {R"(halvoren_commands_total{command="record_text"})", "3"},
      {R"(halvoren_commands_total{command="start_transaction"})", "1"},
      {R"(halvoren_commands_total{command="active_detail"})", "0"},
      {R"(halvoren_commands_total{command="active_service"})", "1"},
      {R"(halvoren_commands_total{command="record_metric"})", "1"},
      {R"(halvoren_commands_total{command="end_transaction"})", "1"},
      {R"(halvoren_commands_total{command="unknown"})", "0"},
      {"halvoren_decode_failures_total", "1"},
      {R"(halvoren_commands_dropped_total{reason="no_session"})", "0"},
      {"halvoren_requests_oversized_total", "1"},
      {R"(halvoren_frames_dropped_total{reason="stall"})", "0"},
      {R"(halvoren_bytes_dropped_total{reason="stall"})", "0"},
      {"halvoren_reconnections_total", "1"},
      {R"(halvoren_server_requests_total{category="500",method="20"})", "1"},
      {"halvoren_session_confirmed", "1"},
      {"halvoren_link_queued_bytes", "0"},
      {"halvoren_link_undrained_seconds", "0"},
  };
  ASSERT_EQ(WaitForSamples(exact), "") << Text();
  const std::string text = Text();
  const std::map<std::string, std::string> samples = ParseSamples(text);
  EXPECT_EQ(Mismatches(samples, exact), "");
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GT(Number(samples, "halvoren_uptime_seconds"), 0);
  EXPECT_LE(Number(samples, "halvoren_uptime_seconds"), elapsed);

  // The counters that the loops keep raising agree with the SIGUSR1 line
  // logged after the file was read: never more, and the gateway's own
  // process figures agree with /proc.
  gateway.process().Signal(SIGUSR1);
  std::string line;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const std::string& m : gateway.Messages()) {
          if (m.starts_with("counters ")) line = m;
        }
        return !line.empty();
      },
      10s));
  const auto counter = [&](const std::string& key) {
    const size_t at = line.find(" " + key + "=");
    return at == std::string::npos ? -1.0
                                   : std::strtod(line.c_str() + at + key.size() + 2, nullptr);
  };
  EXPECT_GT(Number(samples, "halvoren_frames_sent_total"), 10);
  EXPECT_LE(Number(samples, "halvoren_frames_sent_total"), counter("frames_sent"));
  EXPECT_GT(Number(samples, "halvoren_bytes_sent_total"), 2000);
  EXPECT_LE(Number(samples, "halvoren_bytes_sent_total"), counter("bytes_sent"));

  std::istringstream statm(ReadFile("/proc/" + std::to_string(gateway.process().pid()) + "/statm"));
  double pages = 0;
  double resident_pages = 0;
  statm >> pages >> resident_pages;
  const double rss_now = resident_pages * static_cast<double>(::sysconf(_SC_PAGESIZE));
  const double rss_file = Number(samples, "halvoren_resident_memory_bytes");
  EXPECT_GT(rss_file, rss_now / 2) << "the gateway's own resident memory";
  EXPECT_LT(rss_file, rss_now * 2);
  EXPECT_GE(Number(samples, "halvoren_cpu_seconds_total"), 0);

  EXPECT_EQ(PromtoolProblems(dir_, text), "") << text;
}

TEST_F(MetricsFileTest, WrittenWhileNoDataServerSessionExists) {
  TestTimings t;
  t.report_period_ms = 50;
  t.retry_delay_ms = 100000;  // one attempt: nothing listens on the port
  Gateway gateway(dir_, GatewayOptions{.config_text = MetricsConfig(FreePort(), t, Textfile())});
  ASSERT_TRUE(gateway.WaitListening());
  SlaveClient slave(gateway.socket_path());
  ASSERT_TRUE(slave.Handshake(21));
  ASSERT_TRUE(gateway.WaitForMessage("slave connected(pid: 21)"));
  ASSERT_TRUE(slave.Send("record_text", R"({"type":4,"text":"GET /a"})"));
  ASSERT_TRUE(slave.Send("start_transaction", "{}"));
  EXPECT_EQ(WaitForSamples({
                {"halvoren_session_confirmed", "0"},
                {"halvoren_slaves_connected", "1"},
                {R"(halvoren_commands_dropped_total{reason="no_session"})", "2"},
                {R"(halvoren_commands_total{command="record_text"})", "0"},
                {"halvoren_frames_sent_total", "0"},
                {"halvoren_reconnections_total", "0"},
                {"halvoren_link_queued_bytes", "0"},
            }),
            "")
      << gateway.Log();
  EXPECT_EQ(PromtoolProblems(dir_, Text()), "") << Text();
}

TEST_F(MetricsFileTest, NodeExporterServesTheFileOverHttp) {
  ASSERT_EQ(::access(kNodeExporter, X_OK), 0)
      << kNodeExporter << " is missing: scripts/install-deps.sh installs it";
  Collector collector(dir_);
  TestTimings t;
  t.report_period_ms = 100;
  const std::string folder = dir_.File("textfiles");
  std::filesystem::create_directory(folder);
  Gateway gateway(dir_, GatewayOptions{.config_text = MetricsConfig(collector.port(), t,
                                                                    folder + "/halvoren.prom")});
  ASSERT_TRUE(gateway.WaitForMessage("data server session created")) << gateway.Log();
  SlaveClient slave(gateway.socket_path());
  ASSERT_TRUE(slave.Handshake(31));
  ASSERT_TRUE(slave.Send("start_transaction", "{}"));
  ASSERT_TRUE(slave.Send("end_transaction", SampleEndTransaction(78)));
  ASSERT_TRUE(collector.WaitFor(IsRecord("transaction")));
  // The file is rewritten once per period: wait until it shows the session
  // and the transaction before the exporter reads it.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto now = ParseSamples(ReadFile(folder + "/halvoren.prom"));
        return Number(now, R"(halvoren_commands_total{command="end_transaction"})") == 1 &&
               Number(now, "halvoren_session_confirmed") == 1;
      },
      20s))
      << ReadFile(folder + "/halvoren.prom");

  // A port picked now may be taken before the exporter binds it: a few tries.
  std::unique_ptr<ChildProcess> exporter;
  std::optional<std::string> body;
  for (int attempt = 0; attempt < 3 && !body; ++attempt) {
    const int port = FreePort();
    exporter = std::make_unique<ChildProcess>(
        ChildOptions{.program = kNodeExporter,
                     .args = {"--collector.disable-defaults", "--collector.textfile",
                              "--collector.textfile.directory=" + folder,
                              "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                     .stderr_path = dir_.File("node_exporter.log")});
    WaitUntil(
        [&] {
          body = HttpGet(port, "/metrics");
          return body.has_value() || !exporter->Running();
        },
        20s);
  }
  ASSERT_TRUE(body.has_value()) << ReadFile(dir_.File("node_exporter.log"));

  // The exporter read the file without complaint and serves its samples:
  // the counters that stand still now are the file's.
  const std::map<std::string, std::string> served = ParseSamples(*body);
  EXPECT_EQ(Number(served, "node_textfile_scrape_error"), 0) << *body;
  const std::map<std::string, std::string> file = ParseSamples(ReadFile(folder + "/halvoren.prom"));
  for (const char* key :
       {"halvoren_slaves_connected", "halvoren_slaves_accepted_total",
        R"(halvoren_commands_total{command="end_transaction"})",
        R"(halvoren_commands_total{command="start_transaction"})",
        R"(halvoren_commands_dropped_total{reason="no_session"})", "halvoren_session_confirmed"}) {
    EXPECT_EQ(Number(served, key), Number(file, key)) << key << "\n" << *body;
  }
  EXPECT_EQ(Number(served, R"(halvoren_commands_total{command="end_transaction"})"), 1);
  EXPECT_EQ(Number(served, "halvoren_session_confirmed"), 1);
  EXPECT_GT(Number(served, "halvoren_resident_memory_bytes"), 0);
  EXPECT_NE(body->find("# TYPE halvoren_frames_sent_total counter"), std::string::npos);
  EXPECT_NE(body->find("# TYPE halvoren_link_queued_bytes gauge"), std::string::npos);
}

TEST_F(MetricsFileTest, AReaderNeverSeesHalfAFile) {
  TestTimings t;
  t.report_period_ms = 2;  // rewritten as often as the gateway can
  t.retry_delay_ms = 100000;
  Gateway gateway(dir_, GatewayOptions{.config_text = MetricsConfig(FreePort(), t, Textfile())});
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(Textfile()); }, 10s)) << gateway.Log();
  // Each version carries its own uptime; reading until many versions have
  // been seen shows the reads overlapped the rewrites.
  std::set<std::string> versions;
  int reads = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (versions.size() < 200 && reads < 200000 && std::chrono::steady_clock::now() < deadline) {
    const std::string text = Text();
    ++reads;
    bool whole = false;
    const std::map<std::string, std::string> samples = ParseSamples(text, &whole);
    ASSERT_TRUE(whole) << "read " << reads << ":\n" << text;
    versions.insert(samples.at("halvoren_uptime_seconds"));
  }
  EXPECT_GE(versions.size(), 200u) << reads << " reads";

  // A signal is handled between two of the gateway's steps, never inside a
  // write: once it has stopped, no temporary file is left beside the file.
  gateway.process().Signal(SIGTERM);
  ASSERT_EQ(gateway.process().Wait(10s), 0);
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("halvoren.prom."))
        << entry.path() << " is left over";
  }
}

TEST_F(MetricsFileTest, AMissingFolderIsLoggedOnceAndUsedWhenItAppears) {
  Collector collector(dir_);
  TestTimings t;
  t.report_period_ms = 20;
  const std::string folder = dir_.File("later");
  const std::string path = folder + "/halvoren.prom";
  Gateway gateway(dir_, GatewayOptions{.config_text = MetricsConfig(collector.port(), t, path)});
  const std::string failure = "failed to write metrics textfile " + path + ": create " + path +
                              ".XXXXXX: No such file or directory";
  ASSERT_TRUE(gateway.WaitForMessage(failure)) << gateway.Log();
  // Many periods later (each sends database counts), still one line; the
  // gateway serves on.
  ASSERT_TRUE(gateway.WaitForMessage("data server session created")) << gateway.Log();
  SlaveClient slave(gateway.socket_path());
  ASSERT_TRUE(slave.Handshake(41));
  ASSERT_TRUE(collector.WaitFor(IsRecord("db_connection"), 20s, 10));
  EXPECT_EQ(gateway.CountMessage(failure), 1) << gateway.Log();

  std::filesystem::create_directory(folder);
  ASSERT_TRUE(gateway.WaitForMessage("metrics textfile " + path + " written again"))
      << gateway.Log();
  bool whole = false;
  const std::map<std::string, std::string> samples = ParseSamples(ReadFile(path), &whole);
  EXPECT_TRUE(whole);
  EXPECT_EQ(samples.at("halvoren_slaves_connected"), "1");
  EXPECT_EQ(gateway.CountMessage(failure), 1);
  EXPECT_TRUE(gateway.process().Running());
}

TEST_F(MetricsFileTest, AStalledDataServerShowsInTheQueueFigures) {
  Collector collector(dir_);
  TestTimings t;
  t.report_period_ms = 50;
  Gateway gateway(dir_,
                  GatewayOptions{.config_text = MetricsConfig(collector.port(), t, Textfile())});
  ASSERT_TRUE(gateway.WaitForMessage("data server session created")) << gateway.Log();
  collector.Command("pause");
  ASSERT_TRUE(collector.WaitFor(IsEvent("paused")));

  // Transactions until the file shows bytes waiting for the data server
  // (the socket buffers fill first). Frames sent in one wake-up wait a
  // moment for its flush, so a few transactions' bytes may show even on a
  // link that drains: more than that means the data server stopped taking
  // them.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    SlaveClient slave(gateway.socket_path());
    if (!slave.Handshake(51)) return;
    for (int64_t txid = 1; !stop && txid < 200000; ++txid) {
      if (!slave.Send("end_transaction", SampleEndTransaction(txid))) return;
    }
  });
  const bool queued =
      WaitUntil([&] { return Number(Samples(), "halvoren_link_queued_bytes") > 200000; }, 60s);
  stop = true;
  sender.join();
  ASSERT_TRUE(queued) << Text();
  // Nothing drains while the data server is paused: the wait grows.
  const double first = Number(Samples(), "halvoren_link_undrained_seconds");
  EXPECT_TRUE(WaitUntil(
      [&] { return Number(Samples(), "halvoren_link_undrained_seconds") > first + 0.1; }, 20s))
      << Text();
  EXPECT_GT(Number(Samples(), "halvoren_link_queued_bytes"), 0);

  collector.Command("resume");
  EXPECT_EQ(WaitForSamples({{"halvoren_link_queued_bytes", "0"},
                            {"halvoren_link_undrained_seconds", "0"},
                            {"halvoren_session_confirmed", "1"}},
                           60s),
            "")
      << gateway.Log();
}

}  // namespace
}  // namespace halvoren::testing
