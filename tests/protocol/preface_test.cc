// Connect over a loopback connection: the preface check and echo, the session
// request as the first frame, the keep-alive task and its end at Dispose.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/protocol.h"
#include "support/link_suite.h"
#include "utils/failure.h"

namespace halvoren::protocol {
namespace {

using namespace ::halvoren::testing::link_suite;  // NOLINT(google-build-using-namespace)

constexpr auto kFastKeepAlive = 50ms;

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

class PrefaceTest : public LoopbackTest {
 protected:
  // Starts Connect with an Int 5 as the session record; session_values_
  // collects what the session handler receives.
  void StartConnect(TaskResult& result) {
    Spawn(
        [this]() -> asio::awaitable<void> {
          wire::Int session(5);
          co_await conn_->Connect(
              session,
              [this](std::shared_ptr<TavixProtocol>, uint32_t id,
                     wire::TypePtr value) -> asio::awaitable<void> {
                session_values_.push_back(std::to_string(id) + ": " + TypedHex(value.get()));
                co_return;
              });
        },
        result);
  }

  // The frames after the 17-byte echo; empty while the echo is incomplete.
  std::vector<PeerFrame> FramesAfterEcho() {
    if (received_.size() < kPreface.size()) return {};
    return ParseFrames(std::vector<uint8_t>(received_.begin() + kPreface.size(), received_.end()));
  }

  static size_t KeepAlives(const std::vector<PeerFrame>& frames) {
    return static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [](const PeerFrame& f) {
      return f.length == 1 && f.flag == 1;
    }));
  }

  std::vector<std::string> session_values_;
};

TEST_F(PrefaceTest, EchoThenSessionRequestThenKeepAlives) {
  Open(KeepAlive(kFastKeepAlive));
  StartPeerReader();
  PeerSend(Bytes("Halvoren5Protocol"));
  TaskResult connected;
  StartConnect(connected);
  std::vector<PeerFrame> frames;
  ASSERT_TRUE(RunUntil([&] {
    frames = FramesAfterEcho();
    return connected.done && frames.size() >= 2;
  }));
  EXPECT_EQ(connected.failure, "");
  EXPECT_EQ(std::string(received_.begin(), received_.begin() + 17), "Halvoren5Protocol");
  EXPECT_EQ(frames[0].stream_id, 1u);
  EXPECT_EQ(HexOf(frames[0].payload), "00 00 00 00 01 00 00 0F A0 00 01 01 03 00 00 00 05");
  EXPECT_EQ(KeepAlives(frames), frames.size() - 1) << "only keep-alives follow";
  EXPECT_GE(KeepAlives(frames), 1u);

  // The data server's answer reaches the session handler.
  StartReader();
  PeerSend(Hex("00 00 00 10 00 00 00 00 01 01 00 00 00 01 01 32 00 00 00 00"));
  ASSERT_TRUE(RunUntil([&] { return !session_values_.empty(); }));
  EXPECT_EQ(session_values_, std::vector<std::string>{"1: 32 00 00 00 00"});
}

TEST_F(PrefaceTest, BytesAfterThePrefaceAreLeftForTheReader) {
  Open();
  std::vector<uint8_t> bytes = Bytes("Halvoren5Protocol");
  const std::vector<uint8_t> answer =
      Hex("00 00 00 0D 00 00 00 00 01 01 00 00 00 01 02 01 2A");  // status 2
  bytes.insert(bytes.end(), answer.begin(), answer.end());
  PeerSend(bytes);
  TaskResult connected;
  StartConnect(connected);
  ASSERT_TRUE(RunUntil([&] { return connected.done; }));
  EXPECT_EQ(connected.failure, "");
  StartReader();
  ASSERT_TRUE(RunUntil([&] { return !session_values_.empty(); }));
  EXPECT_EQ(session_values_, std::vector<std::string>{"1: absent"});
}

class WrongPrefaceTest : public PrefaceTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WrongPrefaceTest, FailsAndNothingIsSent) {
  Open(KeepAlive(10ms));
  StartPeerReader();
  halvoren::testing::LogCapture log;
  PeerSend(Bytes(GetParam()));
  TaskResult connected;
  StartConnect(connected);
  ASSERT_TRUE(RunUntil([&] { return connected.done; }));
  io_.run_for(60ms);  // a keep-alive task, had it started, would have sent by now
  EXPECT_EQ(connected.failure, "failed to check data server preface");
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"failed to check data server preface"});
  EXPECT_TRUE(received_.empty());
}

INSTANTIATE_TEST_SUITE_P(Prefaces, WrongPrefaceTest,
                         ::testing::Values("halvoren5protocol", "HALVOREN5PROTOCOL",
                                           "Halvoren5Protocom", "Halvoren6Protocol",
                                           "Halvoren5Protoco!"));

TEST_F(PrefaceTest, ConnectionClosedBeforeThePrefaceFails) {
  Open(KeepAlive(10ms));
  StartPeerReader();
  halvoren::testing::LogCapture log;
  PeerSend(Bytes("Halvoren5Pro"));
  peer_->shutdown(asio::ip::tcp::socket::shutdown_send);
  TaskResult connected;
  StartConnect(connected);
  ASSERT_TRUE(RunUntil([&] { return connected.done; }));
  io_.run_for(60ms);
  EXPECT_EQ(connected.failure, "failed to read data server");
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"failed to read data server"});
  EXPECT_TRUE(received_.empty());
}

TEST_F(PrefaceTest, DisposeEndsKeepAliveAndReader) {
  Open(KeepAlive(kFastKeepAlive));
  StartPeerReader();
  PeerSend(Bytes("Halvoren5Protocol"));
  TaskResult connected;
  StartConnect(connected);
  ASSERT_TRUE(RunUntil([&] { return connected.done && KeepAlives(FramesAfterEcho()) >= 1; }));
  StartReader();
  for (int i = 0; i < 5; ++i) io_.poll();  // deliver what has been written
  halvoren::testing::LogCapture log;
  const size_t before = KeepAlives(FramesAfterEcho());
  conn_->Dispose();
  ASSERT_TRUE(RunUntil([&] { return log.Contains("dispose keep alive") && reader_.done; }));
  io_.run_for(3 * kFastKeepAlive);  // no further keep-alive comes
  const std::vector<std::string> messages = log.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "dispose keep alive"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "dispose process server message"), 1);
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_LE(KeepAlives(FramesAfterEcho()) - before, 1u);
  EXPECT_EQ(conn_.use_count(), 1) << "both tasks released the connection";
}

// A connection the gateway closes (Close, as when it is replaced) ends its
// keep-alive and reader tasks with their dispose lines alone, at once,
// whether the keep-alive task was waiting (a long period) or writing (a
// period of 1 ms); a write after the close fails without a log line.
class ClosedConnectionTest : public PrefaceTest,
                             public ::testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(ClosedConnectionTest, TasksEndWithTheirDisposeLinesAlone) {
  Open(KeepAlive(GetParam()));
  StartPeerReader();
  PeerSend(Bytes("Halvoren5Protocol"));
  TaskResult connected;
  StartConnect(connected);
  ASSERT_TRUE(RunUntil([&] { return connected.done; }));
  ASSERT_EQ(connected.failure, "");
  StartReader();
  for (int i = 0; i < 20; ++i) io_.poll();  // the keep-alive task waits or writes
  halvoren::testing::LogCapture log;
  conn_->Close();
  // Well within the 10 s period: the wait ends with the close.
  ASSERT_TRUE(RunUntil([&] { return log.Contains("dispose keep alive") && reader_.done; }, 3s))
      << log.Text();
  TaskResult write;
  Spawn([this]() -> asio::awaitable<void> { co_await conn_->WriteFrame(9, Bytes("x")); }, write);
  ASSERT_TRUE(RunUntil([&] { return write.done; }));
  EXPECT_EQ(write.failure, "failed to write data server");
  io_.run_for(20ms);  // a posted failure report, had there been one
  std::vector<std::string> messages = log.Messages();
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages,
            (std::vector<std::string>{"dispose keep alive", "dispose process server message"}));
  EXPECT_EQ(conn_.use_count(), 1) << "both tasks released the connection";
}

INSTANTIATE_TEST_SUITE_P(KeepAlivePeriods, ClosedConnectionTest,
                         ::testing::Values(std::chrono::milliseconds(1),
                                           std::chrono::milliseconds(10000)));

TEST_F(PrefaceTest, KeepAliveWriteFailureEndsTheTask) {
  Open(KeepAlive(10ms));
  PeerSend(Bytes("Halvoren5Protocol"));
  TaskResult connected;
  StartConnect(connected);
  ASSERT_TRUE(RunUntil([&] { return connected.done; }));
  halvoren::testing::LogCapture log;
  peer_->set_option(asio::socket_base::linger(true, 0));
  peer_->close();
  ASSERT_TRUE(RunUntil([&] { return conn_.use_count() == 1; }));
  ASSERT_TRUE(conn_->WriteError());
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"failed to send data to data server: " +
                                                     conn_->WriteError().message()});
}

}  // namespace
}  // namespace halvoren::protocol
