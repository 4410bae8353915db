// The gateway against the local collector as its data server: preface,
// session request, keep-alive, retries, the data server's requests and their
// answers, refusal, and the instance id written back to the configuration.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/collector.h"
#include "support/gateway.h"
#include "support/slave_client.h"

namespace halvoren::testing {
namespace {

TestTimings FastTimings() {
  TestTimings t;
  t.keep_alive_period_ms = 150;
  t.retry_delay_ms = 200;
  return t;
}

// A loopback port that nothing listens on (just released by us).
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class SessionTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> collector_options = {}, TestTimings t = FastTimings()) {
    collector_ = std::make_unique<Collector>(dir_, std::move(collector_options));
    config_text_ = GatewayConfig("127.0.0.1", collector_->port(), 3, 4, &t);
    gateway_ = std::make_unique<Gateway>(dir_, GatewayOptions{.config_text = config_text_});
  }
  void StartAndWaitForSession() {
    Start();
    ASSERT_TRUE(gateway_->WaitForMessage("data server session created")) << gateway_->Log();
  }
  // Waits until the collector has seen `more` keep-alives beyond those it
  // has now: time passing on the gateway's own timers, the later event a
  // test waits for before it checks that something did not happen.
  bool WaitForKeepAlives(int more) {
    const int before = collector_->Count(IsEvent("keepalive"));
    return collector_->WaitFor(IsEvent("keepalive"), 10s, before + more);
  }
  // Sends a request from the collector and returns the id it was given.
  int64_t SendRequest(const std::string& command) {
    int before = collector_->Count(IsEvent("sent"));
    collector_->Command(command);
    EXPECT_TRUE(collector_->WaitFor(IsEvent("sent"), 10s, before + 1));
    auto sent = collector_->Matching(IsEvent("sent"));
    simdjson::dom::parser parser;
    return IntField(parser.parse(sent.back()).value(), "request_id");
  }

  TempDir dir_;
  std::string config_text_;
  std::unique_ptr<Collector> collector_;
  std::unique_ptr<Gateway> gateway_;
};

TEST_F(SessionTest, PrefaceThenSessionRequestAsTheFirstFrame) {
  StartAndWaitForSession();
  EXPECT_EQ(gateway_->CountMessage("data server connected"), 1);
  auto preface = collector_->Matching(IsEvent("preface"));
  ASSERT_EQ(preface.size(), 1u);
  EXPECT_NE(preface[0].find("\"ok\":true"), std::string::npos) << preface[0];

  auto requests = collector_->Matching(IsRequest(1, 1));
  ASSERT_EQ(requests.size(), 1u);
  simdjson::dom::parser parser;
  auto line = parser.parse(requests[0]).value();
  EXPECT_EQ(IntField(line, "stream"), 1);
  EXPECT_EQ(IntField(line, "request_id"), 1);
  std::string value = ValueJson(requests[0]);
  for (const std::string& expected : std::vector<std::string>{
           R"("sid":{"Int16":3})", R"("inst_id":{"Int16":4})", R"("name":{"String":"Python"})",
           R"("inst_name":{"String":"Python"})", R"("arch":{"String":"amd64"})",
           R"("os":{"String":"linux"})", R"("version":{"String":"5.3.0"})",
           R"("language_type":{"Byte":3})", R"("desc":{"String":""})",
           R"("agentProcessKey":{"String":""})", R"("defaultConfigMap":{"Map":{}})",
           R"("agentLocalIpAddress":{"SmallString":"127.0.0.1"})",
           "\"confFilePath\":{\"String\":\"" + gateway_->config_path() + "\"}"}) {
    EXPECT_NE(value.find(expected), std::string::npos) << expected << " in " << value;
  }
  for (const std::string& key :
       std::vector<std::string>{"\"proc\":{\"Int16\":", "\"hostName\":{\"String\":"}) {
    EXPECT_NE(value.find(key), std::string::npos) << key;
  }
}

TEST_F(SessionTest, KeepAlivesFollowTheSessionRequestAtTheirPeriod) {
  StartAndWaitForSession();
  ASSERT_TRUE(collector_->WaitFor(IsEvent("keepalive"), 10s, 3));
  // Every keep-alive comes after the session request, none before.
  auto lines = collector_->Lines();
  size_t session_at = 0, first_keepalive_at = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("\"category\":1,") != std::string::npos && session_at == 0) session_at = i;
    if (lines[i].find("\"event\":\"keepalive\"") != std::string::npos && !first_keepalive_at) {
      first_keepalive_at = i;
    }
  }
  EXPECT_GT(first_keepalive_at, session_at);
}

TEST_F(SessionTest, RetriesUntilTheDataServerComesUp) {
  int port = FreePort();
  TestTimings t = FastTimings();
  Gateway gateway(dir_, {.config_text = GatewayConfig("127.0.0.1", port, 3, 4, &t)});
  ASSERT_TRUE(gateway.WaitForMessagePrefix(kRetryLinePrefix, 10s, 2));
  EXPECT_GE(gateway.CountMessage("data server connection error"), 2);
  // Slaves are served meanwhile; their commands are discarded.
  ASSERT_TRUE(gateway.WaitListening());
  SlaveClient slave(gateway.socket_path());
  ASSERT_TRUE(slave.Handshake(31));
  ASSERT_TRUE(slave.Send("record_text", R"({"type":1,"text":"x"})"));
  ASSERT_TRUE(gateway.WaitForMessage("slave connected(pid: 31)"));

  Collector late(dir_, {"--port", std::to_string(port)}, "late");
  EXPECT_TRUE(gateway.WaitForMessage("data server session created")) << gateway.Log();
  EXPECT_EQ(gateway.CountMessage("data server connected"), 1);
  // What the slave sent before the session is not relayed.
  EXPECT_EQ(late.Count(IsRecord("text")), 0);
}

struct FixedAnswerCase {
  int category;
  int method;
  const char* value;  // the collector's JSON of the answer
};

class FixedAnswerTest : public SessionTest,
                        public ::testing::WithParamInterface<FixedAnswerCase> {};

TEST_P(FixedAnswerTest, IsAnsweredWithStatusOneQuotingTheRequestId) {
  const auto& c = GetParam();
  StartAndWaitForSession();
  // The request's own value is ignored: send one with a txid to show it.
  int64_t id = SendRequest("request " + std::to_string(c.category) + " " +
                           std::to_string(c.method) + " txid 5");
  ASSERT_TRUE(collector_->WaitFor(IsResponseTo(static_cast<int>(id)))) << gateway_->Log();
  auto responses = collector_->Matching(IsResponseTo(static_cast<int>(id)));
  ASSERT_EQ(responses.size(), 1u);
  simdjson::dom::parser parser;
  EXPECT_EQ(IntField(parser.parse(responses[0]).value(), "status"), 1);
  EXPECT_EQ(ValueJson(responses[0]), c.value);
}

INSTANTIATE_TEST_SUITE_P(Requests, FixedAnswerTest,
                         ::testing::Values(FixedAnswerCase{120, 71, R"({"Strings":[]})"},
                                           FixedAnswerCase{120, 81, R"({"Strings":[]})"},
                                           FixedAnswerCase{120, 102, R"({"Strings":[]})"},
                                           FixedAnswerCase{120, 105, R"({"Map":{}})"},
                                           FixedAnswerCase{120, 107, R"({"Strings":[]})"},
                                           FixedAnswerCase{170, 30, R"({"Byte":0})"},
                                           FixedAnswerCase{721, 1, "null"}),
                         [](const auto& info) {
                           return std::to_string(info.param.category) + "_" +
                                  std::to_string(info.param.method);
                         });

TEST_F(SessionTest, UnsupportedRequestIsLoggedAndNotAnswered) {
  StartAndWaitForSession();
  int64_t unsupported = SendRequest("request 9 9");
  ASSERT_TRUE(gateway_->WaitForMessage("data server request unsupport method(9-9)"));
  // The reader goes on: a later request is still answered.
  int64_t later = SendRequest("request 120 107");
  ASSERT_TRUE(collector_->WaitFor(IsResponseTo(static_cast<int>(later))));
  EXPECT_EQ(collector_->Count(IsResponseTo(static_cast<int>(unsupported))), 0);
}

TEST_F(SessionTest, AFloodOfUnsupportedRequestsIsLoggedOnce) {
  StartAndWaitForSession();
  constexpr int kFlood = 200;
  const int before = collector_->Count(IsEvent("sent"));
  for (int i = 0; i < kFlood; ++i) collector_->Command("request 9 9");
  ASSERT_TRUE(collector_->WaitFor(IsEvent("sent"), 30s, before + kFlood));
  // Frames are handled in order: once a later request is answered, every
  // unsupported one before it has been seen.
  const int64_t later = SendRequest("request 120 107");
  ASSERT_TRUE(collector_->WaitFor(IsResponseTo(static_cast<int>(later))));
  EXPECT_EQ(gateway_->CountMessage("data server request unsupport method(9-9)"), 1)
      << gateway_->Log();
  EXPECT_EQ(gateway_->Log().find("similar lines suppressed"), std::string::npos)
      << "a summary within the first 10 s";
}

TEST_F(SessionTest, ActiveDetailForATransactionNoSlaveRunsIsNotAnswered) {
  StartAndWaitForSession();
  ASSERT_TRUE(gateway_->WaitListening());
  SlaveClient slave(gateway_->socket_path());
  ASSERT_TRUE(slave.Handshake(44));
  ASSERT_TRUE(gateway_->WaitForMessage("slave connected(pid: 44)"));
  int64_t id = SendRequest("request 500 20 txid 42");
  int64_t later = SendRequest("request 170 30");
  ASSERT_TRUE(collector_->WaitFor(IsResponseTo(static_cast<int>(later))));
  EXPECT_EQ(collector_->Count(IsResponseTo(static_cast<int>(id))), 0);
  EXPECT_FALSE(slave.Read(300ms).has_value()) << "no command may reach the slave";
}

TEST_F(SessionTest, RefusedSessionIsLoggedAndNotRetriedAtTheUsualPace) {
  Start({"--refuse", "license expired"});
  ASSERT_TRUE(gateway_->WaitForMessage("failed to create session: license expired"))
      << gateway_->Log();
  // The refused connection is closed, and the next attempt waits the long
  // refusal backoff (5 minutes, within its jitter), not the 200 ms retry
  // delay.
  ASSERT_TRUE(collector_->WaitFor(IsEvent("disconnected"))) << gateway_->Log();
  ASSERT_TRUE(gateway_->WaitForMessagePrefix(kRetryLinePrefix)) << gateway_->Log();
  const std::string log = gateway_->Log();
  const size_t at = log.find(kRetryLinePrefix);
  ASSERT_NE(at, std::string::npos);
  const double wait_s = std::stod(log.substr(at + std::string(kRetryLinePrefix).size()));
  EXPECT_GE(wait_s, 240.0) << log;
  EXPECT_LE(wait_s, 360.0) << log;
  EXPECT_EQ(gateway_->CountMessage("data server connected"), 1);
  EXPECT_EQ(gateway_->CountMessage("data server session created"), 0);
  EXPECT_EQ(collector_->Count(IsEvent("connected")), 1);
}

TEST_F(SessionTest, RefusedSessionWithoutABackoffIsHeldAndNeverRetried) {
  TestTimings t = FastTimings();
  t.refused_retry_ms = 0;
  Start({"--refuse", "license expired"}, t);
  ASSERT_TRUE(gateway_->WaitForMessage("failed to create session: license expired"))
      << gateway_->Log();
  // Several retry periods later (four keep-alives at 150 ms against a
  // 200 ms retry delay): still one connection, no session.
  ASSERT_TRUE(WaitForKeepAlives(4)) << gateway_->Log();
  EXPECT_EQ(gateway_->CountMessage("data server connected"), 1);
  EXPECT_EQ(gateway_->CountMessage("data server session created"), 0);
  EXPECT_EQ(collector_->Count(IsEvent("connected")), 1);
}

struct RefusalCase {
  const char* name;
  std::string reason;
  std::string logged;
};

class RefusalReasonTest : public SessionTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalReasonTest, IsLoggedEscapedAndCut) {
  Start({"--refuse", GetParam().reason});
  ASSERT_TRUE(gateway_->WaitForMessage("failed to create session: " + GetParam().logged))
      << gateway_->Log();
  // No line of the log was forged.
  EXPECT_EQ(gateway_->CountMessage("agent stop"), 0) << gateway_->Log();
  EXPECT_EQ(gateway_->Log().find('\x1b'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalReasonTest,
    ::testing::Values(
        RefusalCase{"ForgedLineAndEscapes", "expired\n2026/01/01 00:00:00 agent stop\x1b[2J",
                    "expired\\n2026/01/01 00:00:00 agent stop\\x1b[2J"},
        RefusalCase{"Long", std::string(5000, 'r'), std::string(256, 'r') + "...(5000 bytes)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, AssignedInstanceIdIsWrittenBackKeepingTheRestOfTheFile) {
  Start({"--assign-id", "42"});
  ASSERT_TRUE(gateway_->WaitForMessage("data server session created")) << gateway_->Log();
  std::string expected = config_text_;
  expected.replace(expected.find("inst_id = 4\n"), 12, "inst_id = 42\n");
  EXPECT_EQ(ReadFile(gateway_->config_path()), expected);
}

TEST_F(SessionTest, AssignedInstanceIdIsNotWrittenIntoAReadOnlyFile) {
  collector_ = std::make_unique<Collector>(dir_, std::vector<std::string>{"--assign-id", "42"});
  TestTimings t = FastTimings();
  const std::string path = dir_.File("readonly.ini");
  const std::string text = GatewayConfig("127.0.0.1", collector_->port(), 3, 4, &t);
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  gateway_ = std::make_unique<Gateway>(dir_, GatewayOptions{.config_path = path});
  ASSERT_TRUE(
      gateway_->WaitForMessage("config file " + path + " is read-only: inst_id 42 not saved"))
      << gateway_->Log();
  ASSERT_TRUE(gateway_->WaitForMessage("data server session created")) << gateway_->Log();
  EXPECT_EQ(ReadFile(path), text);
}

TEST_F(SessionTest, SessionWithoutAssignedIdLeavesTheFileUntouched) {
  Start({"--result", "WELCOME"});
  ASSERT_TRUE(gateway_->WaitForMessage("data server session created")) << gateway_->Log();
  EXPECT_EQ(ReadFile(gateway_->config_path()), config_text_);
}

TEST_F(SessionTest, MalformedSessionAnswerLeavesNoSession) {
  // A response whose value is an Int, not a Map: taken as a refusal, held
  // here (no refusal backoff) so that its keep-alives tell time passing.
  TestTimings t = FastTimings();
  t.refused_retry_ms = 0;
  Start({"--session-value", "0300000001"}, t);
  ASSERT_TRUE(collector_->WaitFor(IsEvent("session")));
  // The answer went out before these keep-alives came: the gateway has had
  // three periods to act on it.
  ASSERT_TRUE(WaitForKeepAlives(3)) << gateway_->Log();
  EXPECT_EQ(gateway_->CountMessage("data server session created"), 0);
  EXPECT_TRUE(gateway_->process().Running());
}

TEST_F(SessionTest, BadPrefaceIsRefusedAndRetried) {
  Start({"--bad-preface"});
  ASSERT_TRUE(gateway_->WaitForMessage("failed to check data server preface", 10s, 2))
      << gateway_->Log();
  EXPECT_GE(gateway_->CountMessagePrefix(kRetryLinePrefix), 2);
  EXPECT_EQ(collector_->Count(IsRequest(1, 1)), 0);
}

TEST_F(SessionTest, DataServerClosingTheLinkWhileASlaveSendsHarmsNothingElse) {
  StartAndWaitForSession();
  ASSERT_TRUE(gateway_->WaitListening());
  SlaveClient slave(gateway_->socket_path());
  ASSERT_TRUE(slave.Handshake(55));
  ASSERT_TRUE(gateway_->WaitForMessage("slave connected(pid: 55)"));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(slave.Send("start_transaction", "{}"));
  collector_->Command("close");
  ASSERT_TRUE(gateway_->WaitForMessage("failed to read data server")) << gateway_->Log();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(slave.Send("start_transaction", "{}"));
  // The old connection's keep-alive task ends with its dispose line, not
  // with a failure of the connection the gateway closed.
  EXPECT_TRUE(gateway_->WaitForMessage("dispose keep alive", 10s)) << gateway_->Log();
  EXPECT_EQ(gateway_->Log().find("failed to send data to data server: "), std::string::npos)
      << gateway_->Log();
  EXPECT_TRUE(gateway_->process().Running());
  EXPECT_EQ(gateway_->CountMessage("slave disconnected(pid: 55)"), 0);
  slave.Close();
  EXPECT_TRUE(gateway_->WaitForMessage("slave disconnected(pid: 55)"));
}

}  // namespace
}  // namespace halvoren::testing
