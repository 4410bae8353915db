// Slave commands end to end: the Python slave client drives the real gateway,
// whose records and answers the local collector receives and decodes.
#include <gtest/gtest.h>
#include <simdjson.h>

#include "protocol/types/text_record.h"
#include "support/collector.h"
#include "support/gateway.h"
#include "support/py_slave.h"

namespace halvoren::testing {
namespace {

class SlaveCommandsTest : public ::testing::Test {
 protected:
  SlaveCommandsTest() {
    timings_.keep_alive_period_ms = 200;
    timings_.retry_delay_ms = 200;
  }

  void SetUp() override {
    collector_ = std::make_unique<Collector>(dir_);
    gateway_ = std::make_unique<Gateway>(
        dir_, GatewayOptions{.config_text =
                                 GatewayConfig("127.0.0.1", collector_->port(), 3, 4, &timings_)});
    ASSERT_TRUE(gateway_->WaitForMessage("data server session created")) << gateway_->Log();
    ASSERT_TRUE(gateway_->WaitListening());
    slave_ = std::make_unique<PySlave>(dir_, gateway_->socket_path(), 4242);
    ASSERT_TRUE(slave_->WaitForEvent("handshake"));
    ASSERT_TRUE(gateway_->WaitForMessage("slave connected(pid: 4242)")) << gateway_->Log();
  }

  // The records a slave's commands caused, in arrival order (the reporting
  // loops' records are left out).
  std::vector<std::string> SlaveRecords() {
    std::vector<std::string> out;
    for (const std::string& line : collector_->Lines()) {
      const std::string value = ValueJson(line);
      if (value.find(R"({"record":")") != 0) continue;
      bool from_loop = false;
      for (const char* loop : {"cpu_time", "realtime_metric", "db_connection", "active_services"}) {
        from_loop |= value.find(std::string(R"({"record":")") + loop + '"') == 0;
      }
      if (!from_loop) out.push_back(value);
    }
    return out;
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
  TestTimings timings_;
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
  EXPECT_EQ(SlaveRecords().size(), 2u);
}

TEST_F(SlaveCommandsTest, RecordMetricSendsGcRecordsInOrder) {
  slave_->Send("record_metric",
               R"({"gc_time":300,"gc_count":7,"gc_gen_time":[5,9],"db_connection":[10,2]})");
  ASSERT_TRUE(collector_->WaitFor(IsRecord("gc_generation_time"))) << gateway_->Log();
  const std::vector<std::string> records = SlaveRecords();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], R"({"record":"gc_time","time":300})");
  EXPECT_EQ(records[1], R"({"record":"gc_count","count":7})");
  EXPECT_EQ(records[2],
            R"({"record":"gc_generation_time","generations":{"Generation 0":5,"Generation 1":9}})");
  // The slave goes on: its next command is carried out.
  slave_->Send("record_text", R"({"type":4,"text":"after"})");
  EXPECT_TRUE(collector_->WaitFor(IsRecord("text"))) << gateway_->Log();
}

TEST_F(SlaveCommandsTest, RecordMetricWithoutDbCountsEndsTheSlaveAfterTheGcRecords) {
  slave_->Send("record_metric", R"({"gc_time":1,"gc_count":2})");
  ASSERT_TRUE(slave_->WaitForEvent("disconnected")) << gateway_->Log();
  // The records left before the slave was let go; the collector prints them
  // at its own pace.
  EXPECT_TRUE(WaitUntil([&] { return SlaveRecords().size() >= 3u; }, 10s)) << gateway_->Log();
  EXPECT_EQ(SlaveRecords().size(), 3u);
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
  EXPECT_EQ(SlaveRecords().size(), 1u);
}

TEST_F(SlaveCommandsTest, UnknownCommandClosesTheSlave) {
  slave_->Send("Record_text", R"({"type":4,"text":"x"})");
  ASSERT_TRUE(slave_->WaitForEvent("disconnected")) << gateway_->Log();
  EXPECT_EQ(gateway_->CountMessage("error to decode command type from slave(pid: 4242)"), 1);
  EXPECT_EQ(collector_->Count(IsRecord("text")), 0);
}

// The data server goes away under the slave's commands: the link supervisor
// replaces the link (the reader reports the end of the stream, a failed write
// of the slave's would too) and the slave's later commands reach the new
// connection. The reporting loops, which reconnect after a failed write of
// their own, wait far longer than the test, so only the slave's commands can
// meet the dead link, however slowly they come on a busy machine.
class SlaveLinkFailureTest : public SlaveCommandsTest {
 protected:
  SlaveLinkFailureTest() { timings_.report_period_ms = 600000; }
};

TEST_F(SlaveLinkFailureTest, LinkFailureDuringACommandReconnectsAndKeepsTheSlave) {
  collector_->Command("close");
  ASSERT_TRUE(gateway_->WaitForMessage("failed to read data server")) << gateway_->Log();
  // One command every 20 ms at most, until the new session is there.
  auto reconnected = [&] { return gateway_->CountMessage("data server session created") >= 2; };
  for (int i = 0; i < 100 && !reconnected(); ++i) {
    slave_->Send("record_text", R"({"type":4,"text":"during"})");
    WaitUntil(reconnected, 20ms);
  }
  ASSERT_TRUE(gateway_->WaitForMessage("data server session created", 10s, 2)) << gateway_->Log();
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

TEST_F(SlaveCommandsTest, EndTransactionBringsTextsThenProfileThenTransaction) {
  slave_->Send(
      "end_transaction",
      R"({"transaction":{"txid":77,"elapsed":120,"service_hash":5,)"
      R"("client_address":"10.0.0.1","guid":"g-1","sql_count":1},)"
      R"("profiler":{"txid":77,"service_hash":5,"profiles":[)"
      R"({"type":16,"index":0,"parent_index":-1,"start_time":1,"start_cpu":2,)"
      R"("elapsed_time":3,"elapsed_cpu":4,"name_hash":11,"error_hash":0},)"
      R"({"type":48,"index":1,"parent_index":0,"start_time":5,"start_cpu":6,)"
      R"("elapsed_time":7,"elapsed_cpu":8,"query":"select * from t where a = %s and b = 'x'",)"
      R"("format":"format","params":[42],"db":1,"host":"db.local","port":5432,)"
      R"("method":1,"error_hash":0},)"
      R"({"type":64,"index":2,"parent_index":1,"start_time":9,"start_cpu":10,)"
      R"("elapsed_time":11,"elapsed_cpu":12,"count":3}]}})");
  ASSERT_TRUE(collector_->WaitFor(IsRecord("transaction"))) << gateway_->Log();
  const std::vector<std::string> records = SlaveRecords();
  ASSERT_EQ(records.size(), 3u);
  const std::string sql = "select * from t where a = %s and b = '$'";
  const std::string hash = std::to_string(records::TextHash(sql));
  EXPECT_EQ(records[0],
            R"({"record":"text","type":2,"hash":)" + hash + R"(,"text":")" + sql + "\"}");
  // The entries decode to what the slave sent; the SQL entry refers to its
  // normalized text by hash, with the literal and the bound value split out.
  EXPECT_EQ(records[1],
            R"({"record":"profile","txid":77,"service_hash":5,"entries":[)"
            R"({"type":16,"name":"method","index":0,"parent_index":-1,"data":{"start_time":1,)"
            R"("start_cpu":2,"elapsed_time":3,"elapsed_cpu":4,"name_hash":11,"error_hash":0,)"
            R"("entry7":0}},)"
            R"({"type":48,"name":"sql_execute","index":1,"parent_index":0,"data":{"start_time":5,)"
            R"("start_cpu":6,"elapsed_time":7,"elapsed_cpu":8,"remote_call":{"call_type":1,)"
            R"("address":{"host":"db.local","port":5432},"request_hash":0,"received_sid":0,)"
            R"("receive_oid":0,"description_hash":0},"method":1,"query_hash":)" +
                hash +
                R"(,"entry8":-1,"entry9":"","inline_params":[{"value":"x","entry2":-1},)"
                R"({"value":"","entry2":-1}],"bound_params":[{"key":"%s","value":"42",)"
                R"("param_type":2,"start_index":26,"end_index":28}],"error_hash":0},)"
                R"("sql":"select * from t where a = %s and b = '$'"},)"
                R"({"type":64,"name":"sql_fetch","index":2,"parent_index":1,"data":{)"
                R"("start_time":9,"start_cpu":10,"elapsed_time":11,"count":3}}]})");
  EXPECT_EQ(records[2],
            R"({"record":"transaction","entry1":5,"end_time":0,"elapsed":120,"elapsed_cpu":0,)"
            R"("sql_count":1,"sql_time":0,"external_call_count":0,"external_call_time":0,)"
            R"("fetch_count":0,"fetch_time":0,"txid":77,"client_address":"10.0.0.1","wmonid":0,)"
            R"("user_hash":0,"guid":"g-1","browser_info_hash":0,"error_code":0,"entry18":null,)"
            R"("service_hash":5,"entry20":null,"entry21":0,"entry22":0})");
}

}  // namespace
}  // namespace halvoren::testing
