// The command handlers without a socket: each over a Context of its own and
// a Host that records what it was asked, so that what a handler counts,
// builds and hands on is checked one command at a time.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/command/context.h"
#include "agent/command/detail_questions.h"
#include "agent/command/vocabulary.h"
#include "agent/slave_limits.h"
#include "protocol/frame.h"
#include "protocol/request_batch.h"
#include "protocol/types/base/containers.h"
#include "protocol/types/base/scalars.h"
#include "protocol/types/base/texts.h"
#include "support/command_records.h"
#include "support/log_capture.h"
#include "support/sent_requests.h"
#include "support/stream_ids.h"
#include "utils/failure.h"

namespace halvoren::agent::command {
namespace {

using ::halvoren::testing::HexOf;
using ::halvoren::testing::ParseRequests;
using ::halvoren::testing::RecordKind;
using ::halvoren::testing::SentRequest;

// Records what the handlers ask; the batch is left in place so the test
// reads it.
class RecordingHost final : public Host {
 public:
  explicit RecordingHost(const protocol::RequestBatch& batch) : batch_(batch) {}

  void Send(bool answer) override {
    sends.push_back(answer);
    frames_sent.push_back(batch_.Frames());
  }
  void CountArrival() override { ++arrivals; }
  int16_t instanceId() const override { return 7; }

  std::vector<bool> sends;          // the `answer` of each Send
  std::vector<size_t> frames_sent;  // the batch's frames at each Send
  int arrivals = 0;

 private:
  const protocol::RequestBatch& batch_;
};

class HandlersTest : public ::testing::Test {
 protected:
  HandlersTest() { slave_.pid = 42; }

  // Carries out `command` with `json` as its parameter; returns the context
  // (for what it noted) and whether the handler threw a Failure.
  bool Run(Command command, std::string_view json) {
    param_ = simdjson::padded_string(json);
    Context ctx{.param = utils::JsonText::Padded(std::string_view(param_.data(), json.size())),
                .parser = parser_,
                .reader = reader_,
                .texts = texts_,
                .batch = batch_,
                .profile = profile_,
                .counters = counters_,
                .profile_failures = profile_failures_,
                .slave = slave_,
                .host = host_};
    bool failed = false;
    try {
      kCommands[command].handler(ctx);
    } catch (const Failure&) {
      failed = true;
    }
    transaction_counted_ = ctx.transaction_counted;
    return failed;
  }

  std::vector<SentRequest> Requests() const { return ParseRequests(batch_.Bytes().Bytes()); }

  ::halvoren::testing::CountingStreamIds ids_;
  protocol::RequestBatch batch_{ids_};
  records::TextStorage texts_;
  simdjson::dom::parser parser_;
  OnePassReader reader_;
  simdjson::padded_string param_;
  profile::Data profile_;
  GatewayCounters counters_;
  utils::LogThrottle profile_failures_{"profile decoding failure"};
  SlaveState slave_;
  RecordingHost host_{batch_};
  bool transaction_counted_ = false;
};

// Every handler decodes its parameter the one way: a parameter that is not
// JSON is counted once and the command goes on with zero values.
TEST_F(HandlersTest, EveryHandlerCountsAParameterThatIsNotJsonOnce) {
  const struct {
    Command command;
    bool fails;  // what the zero values make of it
    size_t sends;
  } cases[] = {
      {kRecordText, false, 1},    {kStartTransaction, false, 0}, {kActiveDetail, false, 0},
      {kActiveService, false, 0}, {kRecordMetric, true, 1},      {kEndTransaction, false, 1},
  };
  static_assert(std::size(cases) == kUnknownCommand);
  for (const auto& c : cases) {
    SCOPED_TRACE(kCommands[c.command].name);
    ::halvoren::testing::LogCapture log;
    counters_ = GatewayCounters{};
    host_.sends.clear();
    EXPECT_EQ(Run(c.command, "{not json"), c.fails);
    EXPECT_EQ(counters_.decode_failures, 1u);
    EXPECT_EQ(host_.sends.size(), c.sends);
    batch_.Clear();
  }
}

TEST_F(HandlersTest, StartTransactionCountsTheArrivalAndBuildsNothing) {
  EXPECT_FALSE(Run(kStartTransaction, R"({"txid":1})"));
  EXPECT_EQ(host_.arrivals, 1);
  EXPECT_TRUE(host_.sends.empty());
  EXPECT_TRUE(batch_.Empty());
}

// The answer is written through its layout straight from the parameter: byte
// for byte the 15-entry map of the generic containers, entries in the order
// the data server reads them, texts cut to kMaxDetailTextLength.
TEST_F(HandlersTest, ActiveDetailAnswerIsTheFifteenEntryMapByteForByte) {
  slave_.details.Remember(17);
  const std::string stack(kMaxDetailTextLength + 5, 's');
  ASSERT_FALSE(Run(kActiveDetail,
                   R"({"thread_id":140234,"service_name":"/a","elapsed":12,"method":"GET",)"
                   R"("query":"q=1","txid":99,"sql_count":2,"sql_time":3,"tx_count":4,)"
                   R"("tx_time":5,"fetch_count":6,"stack":")" +
                       stack + R"(","cpu_time":7,"start_time":1700000000000,"request_id":17})"));
  wire::Map map;
  map.Set("threadName", std::make_unique<wire::String>("140234"));
  map.Set("serviceName", std::make_unique<wire::String>("/a"));
  map.Set("elapsed", std::make_unique<wire::Int>(12));
  map.Set("httpMethod", std::make_unique<wire::String>("GET"));
  map.Set("httpQuery", std::make_unique<wire::String>("q=1"));
  map.Set("txid", std::make_unique<wire::Int64>(99));
  map.Set("sqlCount", std::make_unique<wire::Int>(2));
  map.Set("sqlTime", std::make_unique<wire::Int>(3));
  map.Set("txcallCount", std::make_unique<wire::Int>(4));
  map.Set("txcallTime", std::make_unique<wire::Int>(5));
  map.Set("fetchCount", std::make_unique<wire::Int>(6));
  map.Set("stack", std::make_unique<wire::String>(stack.substr(0, kMaxDetailTextLength)));
  map.Set("cpuTime", std::make_unique<wire::Int>(7));
  map.Set("threadSuspended", std::make_unique<wire::Byte>(0));
  map.Set("agentStartTime", std::make_unique<wire::Int64>(1700000000000));
  ::halvoren::testing::CountingStreamIds ids;
  protocol::RequestBatch expected{ids};
  expected.AppendResponse(17, protocol::ResponseStatusOk, map);
  EXPECT_EQ(HexOf(batch_.Bytes().Bytes()), HexOf(expected.Bytes().Bytes()));
  EXPECT_EQ(counters_.detail_texts_cut, 1u);
}

TEST_F(HandlersTest, ActiveDetailAnswersOnlyAQuestionTheSlaveWasAsked) {
  ::halvoren::testing::LogCapture log;
  slave_.details.Remember(17);
  EXPECT_FALSE(Run(kActiveDetail, R"({"txid":5,"request_id":17,"service_name":"/a"})"));
  ASSERT_EQ(host_.sends, std::vector<bool>{true}) << "an answer, to the connection that asked";
  EXPECT_EQ(host_.frames_sent, std::vector<size_t>{1});
  EXPECT_EQ(counters_.details_unasked, 0u);

  // Answered: the same request id again is not forwarded, and logged once.
  batch_.Clear();
  EXPECT_FALSE(Run(kActiveDetail, R"({"txid":5,"request_id":17})"));
  EXPECT_FALSE(Run(kActiveDetail, R"({"txid":5,"request_id":18})"));
  EXPECT_EQ(host_.sends.size(), 1u);
  EXPECT_TRUE(batch_.Empty());
  EXPECT_EQ(counters_.details_unasked, 2u);
  const std::vector<std::string> lines = log.Messages();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("which it was not asked: not forwarded") !=
                                   std::string::npos;
                          }),
            1)
      << log.Text();
}

TEST_F(HandlersTest, RecordMetricSendsItsRecordsBeforeRefusingMissingDbCounts) {
  EXPECT_FALSE(Run(kRecordMetric, R"({"gc_time":3,"gc_count":1,"db_connection":[5,2,9]})"));
  EXPECT_EQ(slave_.db_connections.Total, 5);
  EXPECT_EQ(slave_.db_connections.Active, 2);
  EXPECT_EQ(slave_.db_connections.InstanceId, 7);

  batch_.Clear();
  EXPECT_TRUE(Run(kRecordMetric, R"({"gc_time":4,"db_connection":[1]})"));
  EXPECT_EQ(host_.frames_sent.back(), 3u) << "the three GC records were handed on first";
  EXPECT_EQ(slave_.db_connections.Total, 5) << "the last good counts stay";
}

TEST_F(HandlersTest, ActiveServiceReplacesTheListAndCountsWhatIsCut) {
  ::halvoren::testing::LogCapture log;
  std::string many = R"({"active_services":[)";
  for (size_t i = 0; i <= kMaxActiveServices; ++i) {
    if (i) many += ',';
    many += R"({"txid":)" + std::to_string(i + 1) + "}";
  }
  many += "]}";
  EXPECT_FALSE(Run(kActiveService, many));
  EXPECT_EQ(slave_.active_services.size(), kMaxActiveServices);
  EXPECT_EQ(counters_.elements_cut, 1u);
  EXPECT_TRUE(
      log.Contains("slave(pid: 42) sent 1 elements of active_services beyond the limit of " +
                   std::to_string(kMaxActiveServices) + ": ignored"))
      << log.Text();

  EXPECT_FALSE(Run(kActiveService, R"({"active_services":[{"txid":9}]})"));
  ASSERT_EQ(slave_.active_services.size(), 1u);
  EXPECT_EQ(slave_.active_services[0].Id, 9);
}

// A rejected profile: its transaction is counted as failed (and noted as
// counted, so the dispatcher does not count it again), the texts before the
// bad entry are still handed on, and the failure goes up.
TEST_F(HandlersTest, EndTransactionWithARejectedProfileIsCountedOnceAndFails) {
  ::halvoren::testing::LogCapture log;
  EXPECT_TRUE(Run(kEndTransaction, R"({"transaction":{"txid":1},"profiler":{"profiles":[)"
                                   R"({"type":160,"index":0,"parent_index":0,"start_time":1,)"
                                   R"("start_cpu":1,"elapsed_time":1,"elapsed_cpu":1}]}})"));
  EXPECT_TRUE(transaction_counted_);
  EXPECT_EQ(counters_.transactions_failed, 1u);
  EXPECT_EQ(host_.sends.size(), 1u);
  EXPECT_EQ(batch_.Transactions(), 0u);

  batch_.Clear();
  EXPECT_FALSE(Run(kEndTransaction, R"({"transaction":{"txid":2}})"));
  EXPECT_TRUE(transaction_counted_);
  EXPECT_EQ(counters_.transactions_failed, 1u);
  const std::vector<SentRequest> sent = Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(RecordKind(sent[0]), 7u);
  EXPECT_EQ(RecordKind(sent[1]), 6u);
}

TEST(DetailQuestions, RemembersTheLastQuestionsAndForgetsEachOnceAnswered) {
  DetailQuestions questions;
  questions.Remember(0);
  EXPECT_FALSE(questions.Take(0)) << "request id 0 is never forwarded";
  for (uint32_t id = 1; id <= kMaxPendingDetails + 1; ++id) questions.Remember(id);
  questions.Remember(5);  // asked again: still one question
  EXPECT_FALSE(questions.Take(1)) << "the oldest was forgotten";
  EXPECT_TRUE(questions.Take(2));
  EXPECT_FALSE(questions.Take(2)) << "a second answer";
  EXPECT_TRUE(questions.Take(5));
  EXPECT_TRUE(questions.Take(kMaxPendingDetails + 1));
}

}  // namespace
}  // namespace halvoren::agent::command
