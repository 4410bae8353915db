// Slave commands end to end: the Python slave client drives the real gateway,
// whose records and answers the local collector receives and decodes.
#include <gtest/gtest.h>
#include <simdjson.h>

#include "integration/support/collector.h"
#include "integration/support/gateway.h"
#include "integration/support/py_slave.h"
#include "protocol/types/text_record.h"

namespace halvoren::testing {
namespace {

class SlaveCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    collector_ = std::make_unique<Collector>(dir_);
    TestTimings t;
    t.keep_alive_period_ms = 200;
    t.retry_delay_ms = 200;
    gateway_ = std::make_unique<Gateway>(
        dir_,
        GatewayOptions{.config_text = GatewayConfig("127.0.0.1", collector_->port(), 3, 4, &t)});
    ASSERT_TRUE(gateway_->WaitForMessage("data server session created")) << gateway_->Log();
    ASSERT_TRUE(gateway_->WaitListening());
    slave_ = std::make_unique<PySlave>(dir_, gateway_->socket_path(), 4242);
    ASSERT_TRUE(slave_->WaitForEvent("handshake"));
    ASSERT_TRUE(gateway_->WaitForMessage("slave connected(pid: 4242)")) << gateway_->Log();
  }

  // The record objects of the collector's lines that match.
  std::vector<std::string> Records(const std::string& record) {
    std::vector<std::string> out;
    for (const std::string& line : collector_->Matching(IsRecord(record))) {
      out.push_back(ValueJson(line));
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<Collector> collector_;
  std::unique_ptr<Gateway> gateway_;
  std::unique_ptr<PySlave> slave_;
};

TEST_F(SlaveCommandsTest, RecordTextReachesTheDataServerEveryTime) {
  slave_->Send("record_text", R"({"type":2,"text":"select 1"})");
  slave_->Send("record_text", R"({"type":2,"text":"select 1"})");
  ASSERT_TRUE(collector_->WaitFor(IsRecord("text"), 10s, 2)) << gateway_->Log();
  for (const std::string& record : Records("text")) {
    EXPECT_EQ(record, R"({"record":"text","type":2,"hash":)" +
                          std::to_string(records::TextHash("select 1")) + R"(,"text":"select 1"})");
  }
  EXPECT_EQ(collector_->Count(IsRequest(722, 1)), 2);
}

TEST_F(SlaveCommandsTest, RecordMetricSendsGcRecordsInOrder) {
  slave_->Send("record_metric",
               R"({"gc_time":300,"gc_count":7,"gc_gen_time":[5,9],"db_connection":[10,2]})");
  ASSERT_TRUE(collector_->WaitFor(IsRecord("gc_generation_time"))) << gateway_->Log();
  const std::vector<std::string> lines = collector_->Matching(IsRequest(722, 2));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(ValueJson(lines[0]), R"({"record":"gc_time","time":300})");
  EXPECT_EQ(ValueJson(lines[1]), R"({"record":"gc_count","count":7})");
  EXPECT_EQ(ValueJson(lines[2]),
            R"({"record":"gc_generation_time","generations":{"Generation 0":5,"Generation 1":9}})");
  // The slave goes on: its next command is carried out.
  slave_->Send("record_text", R"({"type":4,"text":"after"})");
  EXPECT_TRUE(collector_->WaitFor(IsRecord("text"))) << gateway_->Log();
}

TEST_F(SlaveCommandsTest, RecordMetricWithoutDbCountsEndsTheSlaveAfterTheGcRecords) {
  slave_->Send("record_metric", R"({"gc_time":1,"gc_count":2})");
  ASSERT_TRUE(slave_->WaitForEvent("disconnected")) << gateway_->Log();
  EXPECT_EQ(collector_->Count(IsRequest(722, 2)), 3);
  EXPECT_EQ(gateway_->CountMessage(
                "error to router slave request: db_connection holds 0 numbers, two are needed"),
            1)
      << gateway_->Log();
}

TEST_F(SlaveCommandsTest, ActiveDetailRoundTrip) {
  slave_->Line(R"(running [{"txid":42,"service_hash":5,"elapsed":120,"thread_id":77,)"
               R"("service_name":"/orders","method":"GET","query":"id=1","sql_count":3}])");
  // The list is stored with the slave before the question arrives.
  slave_->Send("record_text", R"({"type":4,"text":"marker"})");
  ASSERT_TRUE(collector_->WaitFor(IsRecord("text"))) << gateway_->Log();

  collector_->Command("request 500 20 txid 42");
  ASSERT_TRUE(collector_->WaitFor(IsEvent("sent")));
  simdjson::dom::parser parser;
  const int64_t id =
      IntField(parser.parse(collector_->Matching(IsEvent("sent")).back()).value(), "request_id");
  ASSERT_TRUE(slave_->WaitForEvent("replied")) << gateway_->Log();
  ASSERT_TRUE(collector_->WaitFor(IsResponseTo(static_cast<int>(id)))) << gateway_->Log();
  const std::string response = collector_->Matching(IsResponseTo(static_cast<int>(id)))[0];
  simdjson::dom::element line = parser.parse(response).value();
  EXPECT_EQ(IntField(line, "status"), 1);
  simdjson::dom::element map = line["value"]["Map"].value();
  EXPECT_EQ(map.get_object().size(), 15u);
  EXPECT_EQ(std::string_view(map["threadName"]["String"].get_string().value()), "77");
  EXPECT_EQ(std::string_view(map["serviceName"]["String"].get_string().value()), "/orders");
  EXPECT_EQ(int64_t(map["txid"]["Int64"].get_int64().value()), 42);
  EXPECT_EQ(int64_t(map["elapsed"]["Int"].get_int64().value()), 120);
  EXPECT_EQ(int64_t(map["sqlCount"]["Int"].get_int64().value()), 3);
  EXPECT_EQ(int64_t(map["threadSuspended"]["Byte"].get_int64().value()), 0);
}

TEST_F(SlaveCommandsTest, StartTransactionAndActiveServiceSendNothing) {
  slave_->Send("start_transaction", "{}");
  slave_->Send("start_transaction", "[1,2]");
  slave_->Line(R"(running [{"txid":1}])");
  slave_->Send("record_text", R"({"type":4,"text":"marker"})");
  ASSERT_TRUE(collector_->WaitFor(IsRecord("text"))) << gateway_->Log();
  EXPECT_EQ(collector_->Count(IsRequest(722, 1)) + collector_->Count(IsRequest(722, 2)), 1);
}

TEST_F(SlaveCommandsTest, UnknownCommandClosesTheSlave) {
  slave_->Send("Record_text", R"({"type":4,"text":"x"})");
  ASSERT_TRUE(slave_->WaitForEvent("disconnected")) << gateway_->Log();
  EXPECT_EQ(gateway_->CountMessage("error to decode command type from slave(pid: 4242)"), 1);
  EXPECT_EQ(collector_->Count(IsRecord("text")), 0);
}

// The data server goes away under the slave's commands: the gateway
// reconnects on the slave's task and the slave's later commands reach the new
// connection.
TEST_F(SlaveCommandsTest, LinkFailureDuringACommandReconnectsAndKeepsTheSlave) {
  collector_->Command("close");
  ASSERT_TRUE(gateway_->WaitForMessage("failed to read data server")) << gateway_->Log();
  for (int i = 0; i < 100; ++i) {
    if (gateway_->CountMessage("data server session created") >= 2) break;
    slave_->Send("record_text", R"({"type":4,"text":"during"})");
    WaitUntil([] { return false; }, 20ms);
  }
  ASSERT_TRUE(gateway_->WaitForMessage("data server session created", 10s, 2)) << gateway_->Log();
  EXPECT_GE(gateway_->CountMessage("error to router slave request: failed to write data server"), 1)
      << gateway_->Log();
  EXPECT_EQ(gateway_->CountMessage("slave disconnected(pid: 4242)"), 0);

  slave_->Send("record_text", R"({"type":4,"text":"after reconnection"})");
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const std::string& r : Records("text")) {
          if (r.find("after reconnection") != std::string::npos) return true;
        }
        return false;
      },
      10s))
      << gateway_->Log();
  EXPECT_EQ(slave_->Events("disconnected").size(), 0u);
}

}  // namespace
}  // namespace halvoren::testing
