// What the real gateway logs when it replaces its data server connection:
// after the watchdog's trip and after the data server closed the link. The
// old connection's keep-alive task ends with "dispose keep alive" at once,
// and once the new session is created nothing about the old connection is
// logged as a failure (a connection the gateway gave up fails no link).
#include <gtest/gtest.h>
#include <simdjson.h>

#include <functional>

#include "support/collector.h"
#include "support/gateway.h"

namespace halvoren::testing {
namespace {

constexpr const char* kSessionLine = "data server session created";

struct ReplacementCase {
  const char* name;
  int watchdog_grace_ms;
  // Makes the gateway replace its connection; returns the line it logs for
  // the cause, which comes before the new session.
  std::function<std::string(Collector&)> replace;
};

class ReplacedConnectionTest : public ::testing::TestWithParam<ReplacementCase> {
 protected:
  // Keep-alives of the connection numbered `conn` seen by the collector.
  int KeepAlivesOn(int64_t conn) const {
    simdjson::dom::parser parser;
    int n = 0;
    for (const std::string& line : collector_->Matching(IsEvent("keepalive"))) {
      n += IntField(parser.parse(line).value(), "conn") == conn;
    }
    return n;
  }

  TempDir dir_;
  std::unique_ptr<Collector> collector_;
  std::unique_ptr<Gateway> gateway_;
};

TEST_P(ReplacedConnectionTest, DisposeLineAndNoFailureOfTheOldConnection) {
  TestTimings t;
  t.keep_alive_period_ms = 1000;
  t.retry_delay_ms = 200;
  t.watchdog_grace_ms = GetParam().watchdog_grace_ms;
  collector_ = std::make_unique<Collector>(dir_);
  gateway_ = std::make_unique<Gateway>(
      dir_,
      GatewayOptions{.config_text = GatewayConfig("127.0.0.1", collector_->port(), 3, 4, &t)});
  ASSERT_TRUE(gateway_->WaitForMessage(kSessionLine)) << gateway_->Log();

  const std::string cause = GetParam().replace(*collector_);
  ASSERT_TRUE(gateway_->WaitForMessage(kSessionLine, 10s, 2)) << gateway_->Log();
  EXPECT_TRUE(gateway_->WaitForMessage("dispose keep alive", 5s)) << gateway_->Log();
  // Three keep-alive periods of the new connection: the old one's keep-alive
  // timer, had it run on, would have fired meanwhile.
  ASSERT_TRUE(WaitUntil([&] { return KeepAlivesOn(2) >= 3; }, 10s)) << gateway_->Log();

  const std::vector<std::string> messages = gateway_->Messages();
  size_t cause_at = messages.size();
  size_t sessions = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string& m = messages[i];
    if (m == cause && cause_at == messages.size()) cause_at = i;
    if (m == kSessionLine) {
      ++sessions;
      if (sessions == 2) {
        EXPECT_LT(cause_at, i) << "the cause is logged before the new session\n" << gateway_->Log();
      }
      continue;
    }
    if (sessions >= 2) {
      EXPECT_EQ(m.find("failed"), std::string::npos) << m << "\n" << gateway_->Log();
    }
  }
  EXPECT_EQ(gateway_->CountMessage("dispose keep alive"), 1) << gateway_->Log();
  EXPECT_EQ(gateway_->CountMessage(kSessionLine), 2) << gateway_->Log();
  EXPECT_TRUE(gateway_->process().Running());
}

INSTANTIATE_TEST_SUITE_P(Causes, ReplacedConnectionTest,
                         ::testing::Values(
                             // No slave connects: the watchdog trips and replaces the held link.
                             ReplacementCase{"WatchdogTrip", 3000,
                                             [](Collector&) {
                                               return std::string("agent down: slave not found");
                                             }},
                             // The data server closes the link; the gateway reconnects at once.
                             ReplacementCase{"DataServerClosedTheLink", 600000,
                                             [](Collector& collector) {
                                               collector.Command("close");
                                               return std::string("failed to read data server");
                                             }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvoren::testing
