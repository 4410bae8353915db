// The gateway's own counters: after a scripted session (known commands, a
// refused handshake, an over-sized request, a parameter that is not JSON, a
// data server request, a reconnection), SIGUSR1 logs one line whose figures
// are exactly what happened, and the gateway goes on.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <optional>
#include <sstream>

#include "support/collector.h"
#include "support/counted_session.h"
#include "support/gateway.h"
#include "support/slave_client.h"

namespace halvoren::testing {
namespace {

// The key=value pairs of the last "counters ..." line.
std::map<std::string, std::string> LastCounters(Gateway& gateway) {
  std::map<std::string, std::string> out;
  for (const std::string& m : gateway.Messages()) {
    if (!m.starts_with("counters ")) continue;
    out.clear();
    std::istringstream words(m.substr(9));
    std::string word;
    while (words >> word) {
      const size_t eq = word.find('=');
      if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
    }
  }
  return out;
}

TEST(CountersTest, SigusrOneLogsExactlyWhatHappened) {
  TempDir dir;
  Collector collector(dir);
  TestTimings t;
  t.report_period_ms = 200;
  t.keep_alive_period_ms = 200;
  t.retry_delay_ms = 200;
  Gateway gateway(
      dir, GatewayOptions{.config_text = GatewayConfig("127.0.0.1", collector.port(), 3, 4, &t)});
  ASSERT_TRUE(gateway.WaitForMessage("data server session created")) << gateway.Log();
  // The listening probe connects once and leaves without a handshake: one
  // slave and one refused handshake of the counts below.
  ASSERT_TRUE(gateway.WaitListening());
  ASSERT_TRUE(gateway.WaitForMessage("slave occur error in handshake"));

  std::optional<SlaveClient> played;
  ASSERT_NO_FATAL_FAILURE(PlayCountedSession(gateway, collector, played));
  SlaveClient& slave = *played;

  gateway.process().Signal(SIGUSR1);
  ASSERT_TRUE(WaitUntil([&] { return !LastCounters(gateway).empty(); }, 10s)) << gateway.Log();
  std::map<std::string, std::string> c = LastCounters(gateway);
  const std::map<std::string, std::string> exact = {
      {"slaves_connected", "1"},
      {"slaves_total", "3"},
      {"handshakes_refused", "2"},
      {"commands_record_text", "3"},
      {"commands_start_transaction", "1"},
      {"commands_active_detail", "0"},
      {"commands_active_service", "1"},
      {"commands_record_metric", "1"},
      {"commands_end_transaction", "1"},
      {"commands_unknown", "0"},
      {"decode_failures", "1"},
      {"dropped_no_session", "0"},
      {"requests_oversized", "1"},
      {"frames_dropped", "0"},
      {"bytes_dropped", "0"},
      {"reconnections", "1"},
      {"server_requests", "1"},
      {"server_request_500_20", "1"},
  };
  for (const auto& [key, value] : exact)
    EXPECT_EQ(c[key], value) << key << " in\n" << gateway.Log();
  // Frames of the commands, the loops and the two sessions went out.
  EXPECT_GT(std::stoll(c["frames_sent"]), 10);
  EXPECT_GT(std::stoll(c["bytes_sent"]), 2000);
  EXPECT_TRUE(c.contains("uptime_s"));

  // The gateway goes on after the signal.
  ASSERT_TRUE(slave.Send("record_text", R"({"type":4,"text":"after the signal"})"));
  EXPECT_TRUE(collector.WaitFor(
      [](simdjson::dom::element line) {
        std::string_view text;
        return line["value"]["text"].get(text) == simdjson::SUCCESS && text == "after the signal";
      },
      10s));
  EXPECT_TRUE(gateway.process().Running());
}

}  // namespace
}  // namespace halvoren::testing
