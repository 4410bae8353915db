// The commands of a slave while a session is confirmed, end to end inside
// one process: a Slave on a real socket pair, the Master's confirmed
// connection to a data server played by the test over loopback TCP. Checks
// what reaches the data server (frames, request codes, record bytes), what
// the Master keeps, and when the slave's task ends.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/local/connect_pair.hpp>
#include <asio/write.hpp>
#include <string>
#include <vector>

#include "agent/command/command_records.h"
#include "agent/master.h"
#include "agent/slave.h"
#include "protocol/frame.h"
#include "protocol/server_message.h"
#include "protocol/types/base/base.h"
#include "protocol/types/gc.h"
#include "protocol/types/text_record.h"
#include "protocol/types/transaction.h"
#include "support/command_records.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/master_session.h"
#include "support/sent_requests.h"
#include "support/stream_ids.h"
#include "support/wire_values.h"

namespace halvoren::agent {
namespace {

using command::AppendGCRecords;
using ::halvoren::testing::HexOf;
using ::halvoren::testing::kEmptyProfileHex;
using ::halvoren::testing::ParseFrames;
using ::halvoren::testing::ParseRequests;
using ::halvoren::testing::PeerFrame;
using ::halvoren::testing::RecordKind;
using ::halvoren::testing::SampleTransactionHex;
using ::halvoren::testing::SentRequest;
using ::halvoren::testing::TextRecordHex;
using namespace std::chrono_literals;

class SlaveCommandTest : public ::halvoren::testing::MasterSessionTest {
 protected:
  explicit SlaveCommandTest(Timings timings = Timings{})
      : master_(SessionMaster(timings).Build()), theirs_(io_) {}
  // The master, and its session, outlive TearDown: a test may start slaves
  // after it.
  ~SlaveCommandTest() override { StopMaster(master_); }

  void SetUp() override {
    ConfirmSession(master_);
    slave_ = ::halvoren::testing::StartSlave(master_, theirs_, 42);
  }

  void TearDown() override {
    std::error_code ignored;
    theirs_.close(ignored);
    RunUntil([&] { return slave_->Ended(); });
  }

  // Ends the slave and starts a new one on a fresh connection (handshake
  // sent), keeping the master and its data server connection.
  void Restart() {
    std::error_code ignored;
    theirs_.close(ignored);
    RunUntil([&] { return slave_->Ended(); });
    theirs_ = Slave::Socket(io_);
    slave_ = ::halvoren::testing::StartSlave(master_, theirs_, 42);
  }

  void Send(std::string_view name, std::string_view param) {
    asio::write(theirs_, asio::buffer(EncodeSlaveMessage(name, param)));
  }

  std::vector<SentRequest> Requests() { return ParseRequests(received_); }

  std::vector<PeerFrame> Responses() {
    std::vector<PeerFrame> out;
    for (PeerFrame& f : ParseFrames(received_)) {
      if (!f.payload.empty() && f.payload[0] == 1) out.push_back(std::move(f));
    }
    return out;
  }

  bool WaitRequests(size_t n) {
    return RunUntil([&] { return Requests().size() >= n; });
  }

  // Lets the slave's task work through what was sent, then checks that it
  // still runs.
  void Settle() { io_.run_for(100ms); }

  Master master_;
  Slave::Socket theirs_;
  std::shared_ptr<Slave> slave_;
};

TEST_F(SlaveCommandTest, RecordTextIsSentEveryTimeAndStoredOnce) {
  Send("record_text", R"({"type":4,"text":"GET /users"})");
  Send("record_text", R"({"type":4,"text":"GET /users"})");
  ASSERT_TRUE(WaitRequests(2));
  const std::vector<SentRequest> sent = Requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const SentRequest& r : sent) {
    EXPECT_EQ(r.category, 722);
    EXPECT_EQ(r.method, 1);
    EXPECT_EQ(HexOf(r.value), TextRecordHex(4, "GET /users"));
  }
  EXPECT_EQ(master_.text_storage().Size(), 1u);
  Settle();
  EXPECT_FALSE(slave_->Ended());
}

TEST_F(SlaveCommandTest, StartTransactionCountsAnyParameterAndSendsNothing) {
  for (const char* param : {"{}", "[1,2]", "{\"a\":1}", "not json"}) {
    Send("start_transaction", param);
  }
  ASSERT_TRUE(RunUntil([&] { return master_.currentArrivalCount() == 4; }));
  Settle();
  EXPECT_TRUE(Requests().empty());
  EXPECT_FALSE(slave_->Ended());
}

TEST_F(SlaveCommandTest, ActiveDetailAnswersTheQuotedRequestWithTheFifteenEntryMap) {
  slave_->RequestActiveServiceDetail(99, 17);
  Send("active_detail", R"({"thread_id":140234,"service_name":"/a","elapsed":12,"method":"GET",
      "query":"q=1","txid":99,"sql_count":2,"sql_time":3,"tx_count":4,"tx_time":5,
      "fetch_count":6,"stack":"s","cpu_time":7,"start_time":1700000000000,"request_id":17})");
  ASSERT_TRUE(RunUntil([&] { return !Responses().empty(); }));
  const PeerFrame response = Responses()[0];
  wire::ByteBuffer payload;
  payload.Append(response.payload);
  protocol::TavixServerMessage message =
      protocol::Decode(protocol::NewTavixStream(response.stream_id, std::move(payload)));
  ASSERT_TRUE(message.isResponse);
  EXPECT_EQ(message.requestId, 17u);
  ASSERT_TRUE(message.response.has_value());
  EXPECT_EQ(message.response->StatusCode, 1);
  const auto* map = wire::As<wire::Map>(message.response->Param);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->Data.size(), 15u);
  const auto text = [&](const char* key) {
    const auto* s = wire::As<wire::String>(map->Get(key));
    return s ? s->Data : std::string("<missing>");
  };
  const auto int32 = [&](const char* key) {
    const auto* v = wire::As<wire::Int>(map->Get(key));
    return v ? v->Data : -1;
  };
  EXPECT_EQ(text("threadName"), "140234");
  EXPECT_EQ(text("serviceName"), "/a");
  EXPECT_EQ(text("httpMethod"), "GET");
  EXPECT_EQ(text("httpQuery"), "q=1");
  EXPECT_EQ(text("stack"), "s");
  EXPECT_EQ(int32("elapsed"), 12);
  EXPECT_EQ(int32("sqlCount"), 2);
  EXPECT_EQ(int32("sqlTime"), 3);
  EXPECT_EQ(int32("txcallCount"), 4);
  EXPECT_EQ(int32("txcallTime"), 5);
  EXPECT_EQ(int32("fetchCount"), 6);
  EXPECT_EQ(int32("cpuTime"), 7);
  const auto* txid = wire::As<wire::Int64>(map->Get("txid"));
  ASSERT_NE(txid, nullptr);
  EXPECT_EQ(txid->Data, 99);
  const auto* start = wire::As<wire::Int64>(map->Get("agentStartTime"));
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->Data, 1700000000000);
  const auto* suspended = wire::As<wire::Byte>(map->Get("threadSuspended"));
  ASSERT_NE(suspended, nullptr);
  EXPECT_EQ(suspended->Data, 0);
}

TEST_F(SlaveCommandTest, ActiveDetailWithoutRequestIdSendsNothing) {
  Send("active_detail", R"({"txid":99,"request_id":0})");
  Send("active_detail", "unreadable");
  Send("start_transaction", "{}");  // a marker: the two before it are done
  ASSERT_TRUE(RunUntil([&] { return master_.currentArrivalCount() == 1; }));
  Settle();
  EXPECT_TRUE(received_.empty());
  EXPECT_FALSE(slave_->Ended());
}

TEST_F(SlaveCommandTest, ActiveServiceReplacesTheWholeList) {
  Send("active_service", R"({"active_services":[
      {"txid":1,"service_hash":-5,"elapsed":100,"client_address":"10.0.0.1","running_mode":3},
      {"txid":2,"Elapsed":200,"running_mode":300},
      {"txid":3,"ELAPSED":300},
      7]})");
  ASSERT_TRUE(RunUntil([&] { return slave_->activeServices().size() == 4; }));
  const auto& list = slave_->activeServices();
  EXPECT_EQ(list[0].Id, 1u);
  EXPECT_EQ(list[0].ServiceHash, -5);
  EXPECT_EQ(list[0].ElapsedTime, 100);
  EXPECT_EQ(list[0].ClientAddress, "10.0.0.1");
  EXPECT_EQ(list[0].RunningMode, 3);
  EXPECT_EQ(list[1].ElapsedTime, 200);
  EXPECT_EQ(list[1].RunningMode, 0) << "300 does not fit 8 bits";
  EXPECT_EQ(list[1].Id, 2u);
  EXPECT_EQ(list[2].ElapsedTime, 300);
  EXPECT_EQ(list[3].Id, 0u) << "an element that is not an object keeps its place";

  Send("active_service", R"({"active_services":[]})");
  ASSERT_TRUE(RunUntil([&] { return slave_->activeServices().empty(); }));
  Send("active_service", R"({"active_services":[{"txid":9}]})");
  ASSERT_TRUE(RunUntil([&] { return slave_->activeServices().size() == 1; }));
  Send("active_service", "broken");
  ASSERT_TRUE(RunUntil([&] { return slave_->activeServices().empty(); }));
  EXPECT_TRUE(received_.empty());
  EXPECT_FALSE(slave_->Ended());
}

TEST_F(SlaveCommandTest, RecordMetricSendsTheThreeGcRecordsAndStoresDbCounts) {
  Send("record_metric",
       R"({"gc_time":300,"gc_count":5,"gc_gen_time":[5,7],"db_connection":[3,1,9]})");
  ASSERT_TRUE(WaitRequests(3));
  const std::vector<SentRequest> sent = Requests();
  // The records the command builds (their bytes are checked in
  // command_records_test.cc), sent as they were built.
  ::halvoren::testing::CountingStreamIds ids;
  protocol::RequestBatch built(ids);
  const int64_t generations[] = {5, 7};
  AppendGCRecords(300, 5, generations, built);
  const std::vector<SentRequest> expected = ParseRequests(built.Bytes().Bytes());
  ASSERT_EQ(sent.size(), expected.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].category, expected[i].category) << i;
    EXPECT_EQ(sent[i].method, expected[i].method) << i;
    EXPECT_EQ(HexOf(sent[i].value), HexOf(expected[i].value)) << i;
  }
  ASSERT_TRUE(RunUntil([&] { return slave_->dbConnections().Total == 3; }));
  EXPECT_EQ(slave_->dbConnections().Active, 1);
  EXPECT_EQ(slave_->dbConnections().InstanceId, 7);
  Settle();
  EXPECT_FALSE(slave_->Ended());
}

TEST_F(SlaveCommandTest, RecordMetricWithTooFewDbNumbersEndsTheSlaveAfterSending) {
  struct Case {
    const char* what;
    const char* param;
    const char* log;
  };
  const Case cases[] = {
      {"missing", R"({"gc_time":1,"gc_count":2,"gc_gen_time":[]})",
       "error to router slave request: db_connection holds 0 numbers, two are needed"},
      {"one number", R"({"gc_time":1,"db_connection":[4]})",
       "error to router slave request: db_connection holds 1 numbers, two are needed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture log;
    TearDown();
    received_.clear();
    Slave::Socket ours(io_);
    theirs_ = Slave::Socket(io_);
    asio::local::connect_pair(ours, theirs_);
    slave_ = std::make_shared<Slave>(master_, std::move(ours));
    slave_->Enter();
    slave_->Start();
    Send("halvoren", R"({"version":1,"pid":42})");
    Send("record_metric", c.param);
    ASSERT_TRUE(RunUntil([&] { return slave_->Ended(); }));
    ASSERT_TRUE(WaitRequests(3));
    EXPECT_EQ(Requests().size(), 3u);
    EXPECT_EQ(slave_->dbConnections().Total, 0);
    // Two different lines of one kind a moment apart: both written (a
    // second slave's different fault is not hidden behind the first).
    EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    EXPECT_EQ(master_.slaveLogs().failed_commands.suppressed(), 0u);
  }
}

TEST_F(SlaveCommandTest, UnknownOrMiscasedNameEndsTheSlaveUnread) {
  testing::LogCapture log;
  Send("Record_text", R"({"type":4,"text":"x"})");
  ASSERT_TRUE(RunUntil([&] { return slave_->Ended(); }));
  EXPECT_TRUE(log.Contains("error to decode command type from slave(pid: 42)")) << log.Text();
  EXPECT_TRUE(received_.empty());
  EXPECT_TRUE(master_.slaves().Empty());
}

TEST_F(SlaveCommandTest, ZeroNameLengthIsADisconnection) {
  testing::LogCapture log;
  const char zero = 0;
  asio::write(theirs_, asio::buffer(&zero, 1));
  ASSERT_TRUE(RunUntil([&] { return slave_->Ended(); }));
  EXPECT_TRUE(log.Contains("slave disconnected(pid: 42)")) << log.Text();
}

TEST_F(SlaveCommandTest, ParameterCutShortEndsTheSlaveWithAFailure) {
  testing::LogCapture log;
  const std::string cut = std::string("\x0b") + "record_text" + std::string("\x00\x00", 2);
  asio::write(theirs_, asio::buffer(cut));
  std::error_code ignored;
  theirs_.shutdown(Slave::Socket::shutdown_send, ignored);
  ASSERT_TRUE(RunUntil([&] { return slave_->Ended(); }));
  EXPECT_TRUE(log.Contains(
      "error to router slave request: failed to read the parameter length of the command"))
      << log.Text();
}

// A worker that dies in the middle of a message: the body reads as empty, the
// command runs with it, and the end of the stream then releases the slave
// (a read after the stream reported its end must not wait forever).
struct CutCase {
  const char* name;
  const char* command;
  size_t body;  // parameter length announced
  size_t cut;   // parameter bytes sent before closing
};

class SlaveCutShortTest : public SlaveCommandTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(SlaveCutShortTest, BodyCutShortRunsTheCommandThenReleasesTheSlave) {
  const CutCase& c = GetParam();
  testing::LogCapture log;
  std::string param = R"({"type":4,"text":")" + std::string(c.body, 'x');
  param.resize(c.body);
  const std::string message = EncodeSlaveMessage(c.command, param);
  asio::write(theirs_, asio::buffer(message.data(), message.size() - c.body + c.cut));
  theirs_.close();
  ASSERT_TRUE(RunUntil([&] { return slave_->Ended(); })) << "the slave is never let go";
  EXPECT_TRUE(log.Contains("slave disconnected(pid: 42)")) << log.Text();
  EXPECT_TRUE(master_.slaves().Empty());
  if (std::string_view(c.command) == "record_text") {
    // The empty body decodes to a zero record, which is still registered.
    ASSERT_EQ(Requests().size(), 1u);
    EXPECT_EQ(HexOf(Requests()[0].value), TextRecordHex(0, ""));
  }
}

// The response frames received so far, decoded: request id and map.
struct DetailResponse {
  uint32_t request_id;
  std::string stack;
};

class SlaveBoundsTest : public SlaveCommandTest {
 protected:
  using SlaveCommandTest::SlaveCommandTest;

  std::vector<DetailResponse> DetailResponses() {
    std::vector<DetailResponse> out;
    for (const PeerFrame& f : Responses()) {
      wire::ByteBuffer payload;
      payload.Append(f.payload);
      protocol::TavixServerMessage m =
          protocol::Decode(protocol::NewTavixStream(f.stream_id, std::move(payload)));
      const auto* map = m.response ? wire::As<wire::Map>(m.response->Param) : nullptr;
      const auto* stack = map ? wire::As<wire::String>(map->Get("stack")) : nullptr;
      out.push_back({m.requestId, stack ? stack->Data : "<missing>"});
    }
    return out;
  }
  // Waits until the slave has carried out what was sent before.
  void Marker(uint64_t arrivals) {
    Send("start_transaction", "{}");
    ASSERT_TRUE(RunUntil([&] { return master_.currentArrivalCount() == arrivals; }));
  }
};

// Only an answer to a question the data server asked this slave becomes a
// response, once; texts over the bound are cut.
TEST_F(SlaveBoundsTest, ActiveDetailIsForwardedOnlyOnceAndOnlyWhenAsked) {
  testing::LogCapture log;
  slave_->RequestActiveServiceDetail(99, 17);
  slave_->RequestActiveServiceDetail(99, 19);
  Send("active_detail", R"({"txid":99,"request_id":18,"stack":"never asked"})");
  Send("active_detail", R"({"txid":99,"request_id":17,"stack":"s"})");
  Send("active_detail", R"({"txid":99,"request_id":17,"stack":"again"})");
  Send("active_detail", R"({"txid":99,"request_id":19,"stack":")" +
                            std::string(kMaxDetailTextLength + 100, 'z') + R"("})");
  Marker(1);
  ASSERT_TRUE(RunUntil([&] { return DetailResponses().size() >= 2; }));
  Settle();
  const std::vector<DetailResponse> responses = DetailResponses();
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].request_id, 17u);
  EXPECT_EQ(responses[0].stack, "s");
  EXPECT_EQ(responses[1].request_id, 19u);
  EXPECT_EQ(responses[1].stack, std::string(kMaxDetailTextLength, 'z'));
  EXPECT_EQ(master_.counters().details_unasked, 2u);
  EXPECT_EQ(master_.counters().detail_texts_cut, 1u);
  EXPECT_TRUE(
      log.Contains("slave(pid: 42) answered active detail request 18, which it was not "
                   "asked: not forwarded"))
      << log.Text();
  // The second unasked answer is counted, not logged again.
  const std::vector<std::string> messages = log.Messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) {
                            return m.find("which it was not asked") != std::string::npos;
                          }),
            1)
      << log.Text();
  EXPECT_FALSE(slave_->Ended());
}

// The slave remembers only the latest questions: the oldest is forgotten.
TEST_F(SlaveBoundsTest, OnlyTheLatestQuestionsAreRemembered) {
  // Each question goes out before the next is asked, so none is merged or
  // dropped on the way.
  for (uint32_t id = 1; id <= kMaxPendingDetails + 1; ++id) {
    slave_->RequestActiveServiceDetail(5, id);
    ASSERT_TRUE(RunUntil([&] { return theirs_.available() > 0; }));
    std::string question(theirs_.available(), '\0');
    theirs_.read_some(asio::buffer(question));
  }
  Send("active_detail", R"({"txid":5,"request_id":1})");
  Send("active_detail", R"({"txid":5,"request_id":2})");
  Marker(1);
  ASSERT_TRUE(RunUntil([&] { return !DetailResponses().empty(); }));
  Settle();
  ASSERT_EQ(DetailResponses().size(), 1u);
  EXPECT_EQ(DetailResponses()[0].request_id, 2u);
  EXPECT_EQ(master_.counters().details_unasked, 1u);
}

// Lists longer than what one record can carry are cut before they are
// decoded; what is kept is the head of the list.
TEST_F(SlaveBoundsTest, ActiveServicesKeepWhatOneReportCanCarry) {
  testing::LogCapture log;
  constexpr size_t kSent = kMaxActiveServices + 1000;
  std::string param = R"({"active_services":[)";
  for (size_t i = 0; i < kSent; ++i) {
    param += fmt::format(R"({}{{"txid":{}}})", i == 0 ? "" : ",", i + 1);
  }
  param += "]}";
  Send("active_service", param);
  ASSERT_TRUE(RunUntil([&] { return !slave_->activeServices().empty(); }));
  ASSERT_EQ(slave_->activeServices().size(), kMaxActiveServices);
  EXPECT_EQ(slave_->activeServices().back().Id, kMaxActiveServices);
  EXPECT_EQ(master_.counters().elements_cut, 1000u);
  EXPECT_TRUE(log.Contains(fmt::format(
      "slave(pid: 42) sent 1000 elements of active_services beyond the limit of {}: ignored",
      kMaxActiveServices)))
      << log.Text();
  // Every one of them at its smallest still fits one request.
  records::ActiveServices all = records::NewActiveServices();
  for (const auto& service : slave_->activeServices()) all.Append(service);
  wire::ByteBuffer out;
  all.WriteRaw(out);
  EXPECT_LE(out.Size() + protocol::kRequestEnvelopeHeaderSize, protocol::kMaxRequestEnvelopeSize);
}

// A client address longer than any IPv4 text is kept as what it encodes.
TEST_F(SlaveBoundsTest, ALongClientAddressIsKeptInTheFormItIsSent) {
  const std::string zeros(100, '0');
  const std::string addresses[] = {
      "10.0.0.1",
      zeros + "7.1.2.3",                // encodes 7.1.2.3
      std::string(200, 'x'),            // no dots: encodes nothing
      zeros + "1.2.3.4.5",              // four dots: nothing
      "1.2.3." + std::string(80, '9'),  // a part beyond a byte
  };
  std::string param = R"({"active_services":[)";
  for (size_t i = 0; i < std::size(addresses); ++i) {
    param += fmt::format(R"({}{{"client_address":"{}"}})", i == 0 ? "" : ",", addresses[i]);
  }
  Send("active_service", param + "]}");
  ASSERT_TRUE(RunUntil([&] { return !slave_->activeServices().empty(); }));
  ASSERT_EQ(slave_->activeServices().size(), std::size(addresses));
  for (size_t i = 0; i < std::size(addresses); ++i) {
    SCOPED_TRACE(addresses[i]);
    const std::string& kept = slave_->activeServices()[i].ClientAddress;
    EXPECT_LE(kept.size(), kMaxClientAddressLength);
    wire::ByteBuffer as_sent, as_kept;
    wire::Ipv4::WriteContent(addresses[i], as_sent);
    wire::Ipv4::WriteContent(kept, as_kept);
    EXPECT_EQ(HexOf(as_kept.Bytes()), HexOf(as_sent.Bytes()));
  }
  EXPECT_EQ(slave_->activeServices()[0].ClientAddress, "10.0.0.1");
  EXPECT_EQ(slave_->activeServices()[1].ClientAddress, "7.1.2.3");
}

TEST_F(SlaveBoundsTest, GcGenerationsBeyondTheBoundAreIgnored) {
  std::string times;
  for (size_t i = 0; i < 1000; ++i) times += (i ? "," : "") + std::to_string(i);
  Send("record_metric", R"({"gc_gen_time":[)" + times + R"(],"db_connection":[1,2,3,4,5]})");
  ASSERT_TRUE(WaitRequests(3));
  const std::vector<SentRequest> sent = Requests();
  ASSERT_EQ(sent.size(), 3u);
  // Kind 19, then the entry count: the first kMaxGCGenerations generations.
  ASSERT_GE(sent[2].value.size(), 5u);
  EXPECT_EQ(sent[2].value[4], kMaxGCGenerations);
  records::GCGenerationTime expected;
  for (size_t i = 0; i < kMaxGCGenerations; ++i) {
    expected.Append("Generation " + std::to_string(i), static_cast<int64_t>(i));
  }
  wire::ByteBuffer out;
  expected.WriteRaw(out);
  EXPECT_EQ(HexOf(sent[2].value), HexOf(out.Bytes()));
  ASSERT_TRUE(RunUntil([&] { return slave_->dbConnections().Total == 1; }));
  EXPECT_EQ(slave_->dbConnections().Active, 2);
  // Only the generations count: db_connection's further numbers are ignored
  // by definition.
  EXPECT_EQ(master_.counters().elements_cut, 1000 - kMaxGCGenerations);
}

// A handshake parameter is small; a larger one is refused unread.
TEST_F(SlaveBoundsTest, AnOversizedHandshakeIsRefused) {
  testing::LogCapture log;
  Slave::Socket ours(io_), theirs(io_);
  asio::local::connect_pair(ours, theirs);
  auto slave = std::make_shared<Slave>(master_, std::move(ours));
  slave->Enter();
  slave->Start();
  const std::string param =
      R"({"version":1,"pid":43,"pad":")" + std::string(kMaxHandshakeParamLength, ' ') + R"("})";
  const std::string message = EncodeSlaveMessage("halvoren", param);
  // Only the head: the gateway refuses on the length alone.
  asio::write(theirs, asio::buffer(message.data(), 64));
  ASSERT_TRUE(RunUntil([&] { return slave->Ended(); }));
  EXPECT_TRUE(log.Contains("slave occur error in handshake")) << log.Text();
  EXPECT_TRUE(log.Contains(fmt::format(
      "slave(pid: 0) announced a parameter of {} bytes, over the limit of {}: closing its "
      "connection",
      param.size(), kMaxHandshakeParamLength)))
      << log.Text();
  EXPECT_FALSE(log.Contains("slave connected(pid: 43)")) << log.Text();
}

// A parameter's memory is given back after its command, whatever its size.
TEST_F(SlaveBoundsTest, ParameterMemoryIsGivenBackWhenTheSlaveWaits) {
  Send("record_text", R"({"type":4,"text":")" + std::string(100000, 'x') + R"("})");
  Marker(1);
  // The slave is idle now: it holds no parameter buffer.
  ASSERT_TRUE(RunUntil([&] { return master_.param_budget().used() == 0; }));
  EXPECT_EQ(master_.counters().param_waits, 0u);
}

Timings ShortBodyTimeout() {
  Timings t;
  t.param_body_timeout = std::chrono::milliseconds(100);
  return t;
}

class SlaveBodyTimeoutTest : public SlaveBoundsTest {
 protected:
  SlaveBodyTimeoutTest() : SlaveBoundsTest(ShortBodyTimeout()) {}
};

TEST_F(SlaveBodyTimeoutTest, ABodyThatStopsArrivingEndsTheSlave) {
  // A body read through the read buffer, and one read straight into the
  // parameter's memory.
  for (const size_t length : {size_t{5000}, size_t{60000}}) {
    SCOPED_TRACE(length);
    testing::LogCapture log;
    Restart();
    const uint64_t suppressed_before = master_.slaveLogs().failed_commands.suppressed();
    const std::string message = EncodeSlaveMessage("record_text", std::string(length, ' '));
    asio::write(theirs_, asio::buffer(message.data(), length / 2));  // the rest never comes
    ASSERT_TRUE(RunUntil([&] { return slave_->Ended(); }));
    EXPECT_TRUE(log.Contains(fmt::format(
        "slave(pid: 42) did not send its parameter of {} bytes within 100 ms: closing its "
        "connection",
        length)))
        << log.Text();
    // The failed command's line is throttled across slaves: the second case
    // within the throttle's period is counted instead of logged.
    EXPECT_TRUE(
        log.Contains(
            "error to router slave request: the command's parameter did not arrive in time") ||
        master_.slaveLogs().failed_commands.suppressed() == suppressed_before + 1)
        << log.Text();
    EXPECT_EQ(master_.param_budget().used(), 0u);
    EXPECT_TRUE(master_.slaves().Empty());
    EXPECT_TRUE(Requests().empty());
  }
  EXPECT_EQ(master_.counters().param_timeouts, 2u);
}

// Bodies that arrive in pieces: each waits under the slave's one deadline,
// which is re-armed per body, so bodies that complete in time never count
// against a later one; the body that stops arriving is the one let go.
class SlaveBodyDeadlineTest : public SlaveBoundsTest {
 protected:
  static Timings OneSecondBodyTimeout() {
    Timings t;
    t.param_body_timeout = std::chrono::milliseconds(1000);
    return t;
  }
  SlaveBodyDeadlineTest() : SlaveBoundsTest(OneSecondBodyTimeout()) {}
};

TEST_F(SlaveBodyDeadlineTest, EachBodyInPiecesIsTimedOnItsOwn) {
  testing::LogCapture log;
  ParamBudget& budget = master_.param_budget();
  uint64_t arrivals = 0;
  // Bodies read through the read buffer and straight into their memory.
  for (const size_t length : {size_t{5000}, size_t{60000}, size_t{5000}}) {
    SCOPED_TRACE(length);
    const std::string message = EncodeSlaveMessage("record_text", std::string(length, ' '));
    // The first piece: the slave takes memory for the body and waits for the
    // rest under its deadline.
    asio::write(theirs_, asio::buffer(message.data(), message.size() / 2));
    ASSERT_TRUE(RunUntil([&] { return budget.used() >= message.size() / 2; }));
    asio::write(theirs_, asio::buffer(message.data() + message.size() / 2,
                                      message.size() - message.size() / 2));
    // The body arrived whole: the slave goes on to the next command.
    Marker(++arrivals);
  }
  EXPECT_EQ(master_.counters().param_timeouts, 0u);
  EXPECT_FALSE(slave_->Ended());

  const std::string stalled = EncodeSlaveMessage("record_text", std::string(7000, ' '));
  asio::write(theirs_, asio::buffer(stalled.data(), 3000));
  ASSERT_TRUE(RunUntil([&] { return slave_->Ended(); }));
  EXPECT_TRUE(log.Contains(
      "slave(pid: 42) did not send its parameter of 7000 bytes within 1000 ms: closing its "
      "connection"))
      << log.Text();
  EXPECT_EQ(master_.counters().param_timeouts, 1u);
  EXPECT_EQ(budget.used(), 0u);
}

// A body that trickles is given up by the minimum rate long before its
// deadline; one that comes in pieces at a fair pace is read whole. The
// deadline here is a minute, the rate's grace 200 ms.
class SlaveBodyRateTest : public SlaveBoundsTest {
 protected:
  static Timings SlowRateTimings() {
    Timings t;
    t.param_body_timeout = std::chrono::milliseconds(60000);
    t.param_rate_grace = std::chrono::milliseconds(200);
    t.param_min_rate = 4096;
    return t;
  }
  SlaveBodyRateTest() : SlaveBoundsTest(SlowRateTimings()) {}
};

TEST_F(SlaveBodyRateTest, ATricklingBodyIsGivenUpAtTheMinimumRate) {
  // A body read through the read buffer, and one read straight into the
  // parameter's memory; each sends a few bytes more now and then.
  for (const size_t length : {size_t{5000}, size_t{60000}}) {
    SCOPED_TRACE(length);
    testing::LogCapture log;
    Restart();
    const std::string message = EncodeSlaveMessage("record_text", std::string(length, ' '));
    const size_t header = message.size() - length;
    const auto start = std::chrono::steady_clock::now();
    size_t sent = header + 10;
    asio::write(theirs_, asio::buffer(message.data(), sent));
    for (int i = 0; i < 100 && !slave_->Ended(); ++i) {
      io_.run_for(20ms);
      std::error_code gone;  // the gateway may have closed the connection
      asio::write(theirs_, asio::buffer(message.data() + sent, 2), gone);
      sent += 2;
    }
    ASSERT_TRUE(RunUntil([&] { return slave_->Ended(); }));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 10s) << "given up by the rate, not the one-minute deadline";
    const std::vector<std::string> lines = log.Messages();
    const std::string prefix =
        fmt::format("slave(pid: 42) sent its parameter of {} bytes too slowly (", length);
    const auto line = std::find_if(lines.begin(), lines.end(),
                                   [&](const std::string& m) { return m.starts_with(prefix); });
    ASSERT_NE(line, lines.end()) << log.Text();
    EXPECT_TRUE(line->ends_with(" ms, under 4096 bytes/s): closing its connection")) << *line;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& m) { return m.starts_with(prefix); }),
              1)
        << "logged once";
    EXPECT_EQ(master_.param_budget().used(), 0u);
    EXPECT_TRUE(Requests().empty());
  }
  EXPECT_EQ(master_.counters().param_too_slow, 2u);
  EXPECT_EQ(master_.counters().param_timeouts, 0u);
}

TEST_F(SlaveBodyRateTest, ABodyInPiecesAtAFairPaceArrives) {
  // About 7 KB in pieces of 500 bytes, one every 50 ms: 10 KB/s, for 0.7 s
  // (well past the grace).
  const std::string text(7000, 'p');
  const std::string message =
      EncodeSlaveMessage("record_text", R"({"type":4,"text":")" + text + R"("})");
  size_t sent = 0;
  while (sent < message.size()) {
    const size_t piece = std::min<size_t>(500, message.size() - sent);
    asio::write(theirs_, asio::buffer(message.data() + sent, piece));
    sent += piece;
    io_.run_for(50ms);
  }
  ASSERT_TRUE(WaitRequests(1));
  EXPECT_EQ(HexOf(Requests()[0].value), TextRecordHex(4, text));
  EXPECT_EQ(master_.counters().param_too_slow, 0u);
  EXPECT_FALSE(slave_->Ended());
}

// Messages that arrive together, small ones around a body larger than a read
// buffer, are each carried out, in order, whatever one read took of them.
TEST_F(SlaveCommandTest, MessagesThatArriveTogetherAreEachCarriedOut) {
  constexpr size_t kSmall = 40;
  std::string batch;
  for (size_t i = 0; i < kSmall; ++i) AppendSlaveMessage(batch, "start_transaction", "{}");
  const std::string big(7000, 'B');
  AppendSlaveMessage(batch, "record_text", R"({"type":4,"text":")" + big + R"("})");
  for (size_t i = 0; i < kSmall; ++i) {
    AppendSlaveMessage(batch, "record_text", fmt::format(R"({{"type":4,"text":"t{}"}})", i));
  }
  asio::write(theirs_, asio::buffer(batch));
  ASSERT_TRUE(WaitRequests(kSmall + 1));
  EXPECT_EQ(master_.currentArrivalCount(), kSmall);
  const std::vector<SentRequest> sent = Requests();
  ASSERT_EQ(sent.size(), kSmall + 1);
  EXPECT_EQ(HexOf(sent[0].value), TextRecordHex(4, big));
  for (size_t i = 0; i < kSmall; ++i) {
    EXPECT_EQ(HexOf(sent[i + 1].value), TextRecordHex(4, fmt::format("t{}", i))) << i;
  }
  EXPECT_FALSE(slave_->Ended());
}

// A slave's commands that are already here are handled in turns of at most
// 16 commands or 64 KiB of parameters; the frames of one turn leave in one
// write to the data server, and the slave gives the thread up between turns
// (the flush of a turn runs before the next turn starts).
TEST_F(SlaveCommandTest, CommandsThatArriveTogetherLeaveInOneWritePerTurn) {
  struct Case {
    size_t commands;
    size_t text_bytes;
    uint64_t turns;
  };
  const Case cases[] = {
      {1, 10, 1},     // a lone command
      {16, 10, 1},    // a whole turn of small commands
      {40, 10, 3},    // 16 + 16 + 8
      {12, 7000, 2},  // ten parameters of about 7 KB reach 64 KiB
  };
  size_t sent_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} commands of {} bytes", c.commands, c.text_bytes));
    std::string together;
    for (size_t i = 0; i < c.commands; ++i) {
      // Distinct texts: each is a frame of its own.
      const std::string text =
          fmt::format("{}-{}-{}", c.commands, i, std::string(c.text_bytes, 'x'));
      AppendSlaveMessage(together, "record_text", R"({"type":4,"text":")" + text + R"("})");
    }
    const uint64_t writes_before = master_.counters().link.link_writes;
    const size_t frames_before = ParseFrames(received_).size();
    asio::write(theirs_, asio::buffer(together));
    ASSERT_TRUE(WaitRequests(sent_before + c.commands));
    sent_before += c.commands;
    const uint64_t writes = master_.counters().link.link_writes - writes_before;
    // A keep-alive, should one fall due meanwhile, is a frame and a write of
    // its own.
    const uint64_t other_frames = ParseFrames(received_).size() - frames_before - c.commands;
    EXPECT_GE(writes, c.turns);
    EXPECT_LE(writes, c.turns + other_frames);
  }
  EXPECT_FALSE(slave_->Ended());
}

// Takes all of the parameter budget but `left` bytes, in small pieces, as
// other slaves' small parameters would; returns what it took.
size_t HoldBudget(ParamBudget& budget, size_t left) {
  const size_t held = kParamBudgetBytes - kParamReserveBytes - left;
  size_t taken = 0;
  while (taken < held) {
    const size_t piece = std::min(kSmallParamBytes, held - taken);
    if (!budget.TryTake(piece)) break;
    taken += piece;
  }
  return taken;
}

// While all slaves together hold the whole parameter budget and its reserve,
// a slave with a parameter to read waits, unread, and goes on once memory is
// given back.
TEST_F(SlaveBoundsTest, AParameterWaitsForMemoryAndGoesOnWhenItIsFree) {
  ParamBudget& budget = master_.param_budget();
  const size_t held = HoldBudget(budget, 1000);
  ASSERT_EQ(held, kParamBudgetBytes - kParamReserveBytes - 1000);
  ASSERT_TRUE(budget.TryTakeReserve(kParamReserveBytes));
  Send("record_text", R"({"type":4,"text":")" + std::string(2000, 'w') + R"("})");
  Settle();
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(budget.waiting(), 1u);
  budget.Give(kSmallParamBytes);
  ASSERT_TRUE(WaitRequests(1));
  EXPECT_EQ(master_.counters().param_waits, 1u);
  EXPECT_FALSE(slave_->Ended());
  // Back to what the test itself holds once the slave is idle again.
  ASSERT_TRUE(RunUntil([&] { return budget.used() == held - kSmallParamBytes; }));
  budget.GiveReserve();
}

// While others hold the whole budget, a parameter whose body is here whole
// takes the reserve: it is carried out at once, without a wait, and the
// reserve is free again after its command, for the next one.
TEST_F(SlaveBoundsTest, AParameterHereWholeIsCarriedOutFromTheReserve) {
  ParamBudget& budget = master_.param_budget();
  const size_t held = HoldBudget(budget, 1000);
  for (int i = 0; i < 3; ++i) {
    Send("record_text",
         R"({"type":4,"text":")" + std::string(2000, static_cast<char>('a' + i)) + R"("})");
  }
  ASSERT_TRUE(WaitRequests(3));
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(master_.counters().param_waits, 0u);
  EXPECT_EQ(budget.used(), held);
  // Given back: another one may take it.
  EXPECT_TRUE(budget.TryTakeReserve(kParamReserveBytes));
  budget.GiveReserve();
  EXPECT_FALSE(slave_->Ended());
}

INSTANTIATE_TEST_SUITE_P(Cuts, SlaveCutShortTest,
                         ::testing::Values(CutCase{"RecordText", "record_text", 200, 50},
                                           CutCase{"EndTransaction", "end_transaction", 8000, 4000},
                                           CutCase{"NothingOfTheBody", "record_text", 100, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A request too large for one frame is dropped with a log line; the slave and
// the rest of its command go on.
TEST_F(SlaveCommandTest, OversizedRequestIsDroppedAndTheSlaveGoesOn) {
  testing::LogCapture log;
  const std::string huge(9000, 'x');
  Send("record_text", R"({"type":2,"text":")" + huge + R"("})");
  Send("record_text", R"({"type":4,"text":"small"})");
  ASSERT_TRUE(WaitRequests(1));
  Settle();
  const std::vector<SentRequest> sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(HexOf(sent[0].value), TextRecordHex(4, "small"));
  EXPECT_TRUE(log.Contains(
      "not implemented to request over-sized data: slave(pid: 42) request 722/1 dropped"))
      << log.Text();
  // Only the text that could be sent is kept.
  EXPECT_EQ(master_.text_storage().Size(), 1u);
  EXPECT_FALSE(slave_->Ended());
}

constexpr const char* kMixedTransaction = R"({
  "transaction": {"txid": 77, "elapsed": 120, "service_hash": 5, "client_address": "10.0.0.1",
                  "guid": "g-1", "error_code": 70000},
  "profiler": {"txid": 77, "service_hash": 5, "profiles": [
    {"type": 16, "index": 0, "parent_index": -1, "start_time": 1, "start_cpu": 2,
     "elapsed_time": 3, "elapsed_cpu": 4, "name_hash": 11, "error_hash": 0},
    {"type": 48, "index": 1, "parent_index": 0, "start_time": 5, "start_cpu": 6,
     "elapsed_time": 7, "elapsed_cpu": 8, "query": "select * from t where a = %s and b = 'x'",
     "format": "format", "params": [42], "db": 1, "host": "db.local", "port": 5432,
     "method": 1, "error_hash": 0},
    {"type": 64, "index": 2, "parent_index": 1, "start_time": 9, "start_cpu": 10,
     "elapsed_time": 11, "elapsed_cpu": 12, "count": 3}
  ]}})";

TEST_F(SlaveCommandTest, EndTransactionSendsTextsThenProfileThenTransaction) {
  Send("end_transaction", kMixedTransaction);
  ASSERT_TRUE(WaitRequests(3));
  Settle();
  const std::vector<SentRequest> sent = Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, 1);
  EXPECT_EQ(HexOf(sent[0].value), TextRecordHex(2, "select * from t where a = %s and b = '$'"));
  EXPECT_EQ(sent[1].method, 2);
  EXPECT_EQ(RecordKind(sent[1]), 7u);
  EXPECT_EQ(sent[2].method, 2);
  EXPECT_EQ(RecordKind(sent[2]), 6u);
  // The error code does not fit 16 bits: it stays 0 and the rest is taken.
  EXPECT_EQ(HexOf(sent[2].value), SampleTransactionHex());
  EXPECT_FALSE(slave_->Ended());
}

TEST_F(SlaveCommandTest, EndTransactionWithoutProfilerSendsAnEmptyProfile) {
  Send("end_transaction", R"({"transaction":{"txid":1}})");
  ASSERT_TRUE(WaitRequests(2));
  const std::vector<SentRequest> sent = Requests();
  ASSERT_EQ(sent.size(), 2u);
  // Kind 7, then a Pack content of three: Int64 0, Int 0, an empty Pack.
  EXPECT_EQ(HexOf(sent[0].value), kEmptyProfileHex);
  EXPECT_EQ(RecordKind(sent[1]), 6u);
}

TEST_F(SlaveCommandTest, EndTransactionWithAnUnknownEntryKeepsTextsAndEndsTheSlave) {
  testing::LogCapture log;
  std::string param = kMixedTransaction;
  param.replace(param.find(R"("type": 64)"), 10, R"("type": 160)");
  Send("end_transaction", param);
  ASSERT_TRUE(RunUntil([&] { return slave_->Ended(); }));
  ASSERT_TRUE(WaitRequests(1));
  Settle();
  const std::vector<SentRequest> sent = Requests();
  ASSERT_EQ(sent.size(), 1u) << "only the SQL text";
  EXPECT_EQ(sent[0].method, 1);
  EXPECT_TRUE(log.Contains("unknown profile type: 160")) << log.Text();
  EXPECT_TRUE(log.Contains("error to router slave request: unknown profile type: 160"))
      << log.Text();
}

// A profile too big for one request is dropped with a log line; its texts and
// the transaction record still go out and the slave stays.
TEST_F(SlaveCommandTest, OversizedProfileIsDroppedButTheTransactionGoesOut) {
  testing::LogCapture log;
  std::string entries;
  for (int i = 0; i < 300; ++i) {
    if (i) entries += ',';
    entries += R"({"type":80,"index":)" + std::to_string(i) +
               R"(,"parent_index":0,"start_time":1,"start_cpu":1,"elapsed_time":1,)"
               R"("elapsed_cpu":1,"message":"a message of some length"})";
  }
  Send("end_transaction",
       R"({"transaction":{"txid":9},"profiler":{"profiles":[)" + entries + "]}}");
  ASSERT_TRUE(WaitRequests(1));
  Settle();
  const std::vector<SentRequest> sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(RecordKind(sent[0]), 6u);
  EXPECT_TRUE(log.Contains(
      "not implemented to request over-sized data: slave(pid: 42) request 722/2 dropped"))
      << log.Text();
  EXPECT_FALSE(slave_->Ended());
}

}  // namespace
}  // namespace halvoren::agent
