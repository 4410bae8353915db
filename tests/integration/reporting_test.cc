// The reporting loops of the real gateway, seen at the local collector with
// a report period of 200 ms: the host and slave figures, the running
// transactions and the arrival rate; reporting going on after the data
// server link was replaced; and the watchdog.
#include <gtest/gtest.h>
#include <simdjson.h>

#include "support/collector.h"
#include "support/gateway.h"
#include "support/py_slave.h"

namespace halvoren::testing {
namespace {

TestTimings ReportTimings() {
  TestTimings t;
  t.report_period_ms = 200;
  t.keep_alive_period_ms = 200;
  t.retry_delay_ms = 200;
  return t;
}

class ReportingTest : public ::testing::Test {
 protected:
  void Start(TestTimings t = ReportTimings()) {
    collector_ = std::make_unique<Collector>(dir_);
    gateway_ = std::make_unique<Gateway>(
        dir_,
        GatewayOptions{.config_text = GatewayConfig("127.0.0.1", collector_->port(), 3, 4, &t)});
    ASSERT_TRUE(gateway_->WaitForMessage("data server session created")) << gateway_->Log();
    ASSERT_TRUE(gateway_->WaitListening());
  }

  // The values of the collector's records named `record`, in arrival order,
  // each with the number of the connection it came on.
  std::vector<std::pair<int64_t, std::string>> Records(const std::string& record) {
    std::vector<std::pair<int64_t, std::string>> out;
    simdjson::dom::parser parser;
    for (const std::string& line : collector_->Matching(IsRecord(record))) {
      out.emplace_back(IntField(parser.parse(line).value(), "conn"), ValueJson(line));
    }
    return out;
  }

  bool WaitForRecord(const std::string& record, const std::function<bool(const std::string&)>& ok,
                     std::chrono::milliseconds limit = 10s) {
    return WaitUntil(
        [&] {
          for (const auto& [conn, value] : Records(record)) {
            if (ok(value)) return true;
          }
          return false;
        },
        limit);
  }

  TempDir dir_;
  std::unique_ptr<Collector> collector_;
  std::unique_ptr<Gateway> gateway_;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(ReportingTest, EveryPeriodBringsHostSlaveAndActiveServiceRecords) {
  Start();
  PySlave slave(dir_, gateway_->socket_path(), 0);
  ASSERT_TRUE(slave.WaitForEvent("handshake"));
  slave.Send("record_metric", R"({"gc_time":1,"gc_count":1,"db_connection":[5,2]})");
  slave.Line(R"(running [{"txid":7,"service_hash":3},{"txid":8,"service_hash":4}])");
  for (int i = 0; i < 3; ++i) slave.Send("start_transaction", "{}");

  EXPECT_TRUE(WaitForRecord("cpu_time", [](const std::string&) { return true; }))
      << gateway_->Log();
  // Keys in the order they are appended; the slave's own process counts.
  EXPECT_TRUE(WaitForRecord("realtime_metric", [](const std::string& v) {
    return Has(v, R"("metrics":{"401":)") && Has(v, R"("402":)") && Has(v, R"("424":)") &&
           Has(v, R"("422":)") && Has(v, R"("423":)") && !Has(v, R"("424":{"Float":0})");
  })) << gateway_->Log();
  EXPECT_TRUE(WaitForRecord("db_connection", [](const std::string& v) {
    return v == R"({"record":"db_connection","instance_id":4,"total":5,"active":2})";
  })) << gateway_->Log();
  EXPECT_TRUE(WaitForRecord("active_services", [](const std::string& v) {
    return Has(v, R"("txid":7)") && Has(v, R"("txid":8)") &&
           v.find(R"("txid":7)") < v.find(R"("txid":8)");
  })) << gateway_->Log();
  // Three starts within the window: a rate of 1 while they are in it.
  EXPECT_TRUE(WaitForRecord("realtime_metric", [](const std::string& v) {
    return Has(v, R"("metrics":{"601":{"Float":1}})");
  })) << gateway_->Log();

  // Reports keep coming, one of each kind per period.
  const size_t seen = Records("cpu_time").size();
  EXPECT_TRUE(WaitUntil([&] { return Records("cpu_time").size() >= seen + 3; }, 10s));
}

// The data server drops the link: the loops' next writes fail, the gateway
// reconnects and both loops report on the new connection.
TEST_F(ReportingTest, ReportingGoesOnOnTheNewConnectionAfterALinkFailure) {
  Start();
  PySlave slave(dir_, gateway_->socket_path(), 0);
  ASSERT_TRUE(slave.WaitForEvent("handshake"));
  ASSERT_TRUE(WaitForRecord("cpu_time", [](const std::string&) { return true; }));
  collector_->Command("close");
  ASSERT_TRUE(gateway_->WaitForMessage("data server session created", 10s, 2)) << gateway_->Log();
  const auto on_second = [&](const std::string& record) {
    return WaitUntil(
        [&] {
          int n = 0;
          for (const auto& [conn, value] : Records(record)) n += conn == 2;
          return n >= 2;
        },
        10s);
  };
  EXPECT_TRUE(on_second("cpu_time")) << gateway_->Log();
  EXPECT_TRUE(on_second("db_connection")) << gateway_->Log();
  EXPECT_TRUE(on_second("active_services")) << gateway_->Log();
}

TEST_F(ReportingTest, WatchdogTripsOnceWithoutSlavesAndStopsSystemMetrics) {
  TestTimings t = ReportTimings();
  t.watchdog_grace_ms = 600;
  Start(t);
  ASSERT_TRUE(gateway_->WaitForMessage("agent down: slave not found")) << gateway_->Log();
  // The connection it held is replaced.
  ASSERT_TRUE(gateway_->WaitForMessage("data server session created", 10s, 2)) << gateway_->Log();
  // Running transactions are still reported on the new connection; system
  // metrics are not.
  ASSERT_TRUE(WaitUntil(
      [&] {
        int n = 0;
        for (const auto& [conn, value] : Records("active_services")) n += conn == 2;
        return n >= 3;
      },
      10s));
  for (const auto& [conn, value] : Records("cpu_time")) EXPECT_EQ(conn, 1) << value;
  EXPECT_EQ(gateway_->CountMessage("agent down: slave not found"), 1);
  EXPECT_TRUE(gateway_->process().Running());
}

}  // namespace
}  // namespace halvoren::testing
