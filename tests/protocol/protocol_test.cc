// TavixProtocol over a loopback connection: New, the frames of requests and
// responses as the data server receives them, stream ids, the handler table,
// the one writer (whole frames, order, sticky failures) and writes after
// Dispose.
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "support/link_suite.h"
#include "utils/failure.h"

namespace halvoren::protocol {
namespace {

using namespace ::halvoren::testing::link_suite;  // NOLINT(google-build-using-namespace)

// Runs New on a fresh io_context and returns its failure text ("" when it
// connected).
std::string NewFailure(const std::string& host, int64_t port) {
  // The result is handed back by the completion handler: an empty text means that New returned a
  // connection. An exception that is not a Failure is not caught there, so it leaves through
  // run_for and fails the test instead of being mistaken for a connection failure.
  asio::io_context io;
  TaskResult result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await TavixProtocol::New(io.get_executor(), host, port);
      },
      [&](std::exception_ptr e) {
        result.done = true;
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const Failure& f) {
          result.failure = f.what();
        }
      });
  // Bounded, so that a New that hangs shows up as "not done" and not as a test that never ends.
  // The coroutine uses host and result by reference, which works because it runs only inside this
  // call.
  io.run_for(3s);
  return result.done ? result.failure : "not done";
}

// Binding to port 0 lets the system pick an unused port. Once the acceptor is destroyed nothing
// listens there, so a connection attempt is refused.
uint16_t ClosedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();  // closed when the acceptor goes
}

TEST(TavixProtocolNew, ConnectionFailures) {
  struct Case {
    std::string host;
    // Wider than a real port so that -1 and 65536 reach New unchanged. As uint16_t they would turn
    // into 65535 and 0 and no longer test the range check.
    int64_t port;
  };
  const uint16_t closed = ClosedPort();
  // Three kinds of input must end in the same text: addresses where the connection is refused or
  // cannot be made, ports just outside 0 to 65535, and hosts with unbalanced, doubled or empty
  // brackets.
  const std::vector<Case> cases = {
      {"127.0.0.1", closed}, {"::1", closed},     {"::1", 80},
      {"fe80::1%lo", 80},    {"127.0.0.1", -1},   {"127.0.0.1", 65536},
      {"[::1", closed},      {"[[::1]]", closed}, {"[]", closed},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so the check below also proves that one failure is logged
    // exactly once.
    halvoren::testing::LogCapture log;
    EXPECT_EQ(NewFailure(c.host, c.port), "data server connection error")
        << c.host << " " << c.port;
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"data server connection error"}) << c.host;
  }
}

TEST(TavixProtocolNew, HostFormsThatConnect) {
  asio::io_context io;
  // Nothing calls accept here. The constructor already listens, and the system completes the
  // handshake for connections waiting in the backlog, which is enough for New to succeed.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // An empty host is this machine, as in ":4000".
  for (const char* host : {"127.0.0.1", "localhost", ""}) {
    EXPECT_EQ(NewFailure(host, acceptor.local_endpoint().port()), "") << host;
  }
}

TEST(TavixProtocolNew, BracketedIpv6AddressConnects) {
  asio::io_context io;
  std::error_code ec;
  // Opened step by step with error codes, since the constructor that takes an endpoint throws. A
  // machine without an IPv6 loopback then skips the test. Each step runs only if the one before it
  // succeeded, so ec keeps the first error.
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(asio::ip::tcp::v6(), ec);
  if (!ec) acceptor.bind({asio::ip::make_address("::1"), 0}, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  EXPECT_EQ(NewFailure("[::1]", acceptor.local_endpoint().port()), "");
}

class TavixProtocolTest : public LoopbackTest {};

TEST_F(TavixProtocolTest, RecordsTheLocalAddress) {
  Open();
  EXPECT_EQ(conn_->LocalAddr().address().to_string(), "127.0.0.1");
  // Both are the gateway's end of the same TCP connection, seen from either side.
  EXPECT_EQ(conn_->LocalAddr(), peer_->remote_endpoint());
  EXPECT_FALSE(conn_->Disposed());
}

TEST_F(TavixProtocolTest, FirstRequestGoldenBytes) {
  Open();
  StartPeerReader();
  TaskResult sent;
  Spawn(
      [this]() -> asio::awaitable<void> {
        co_await conn_->Request(CommandAgentData, CommandMethodPutRecord, wire::Int(5));
      },
      sent);
  // A finished send only means that the system took the bytes, so the test also waits until the
  // peer has read all 26: the 4 length bytes and the 22 (hex 16) that they announce.
  ASSERT_TRUE(RunUntil([&] { return sent.done && received_.size() >= 26; }));
  EXPECT_EQ(sent.failure, "");
  // In order: length 22, flag 00, stream id 1, then the envelope with kind 00, request id 1, a
  // four-byte field, two bytes of command and one of method. The value follows as type byte 03 and
  // a four-byte 5. The length counts everything after itself: 5 bytes of flag and stream id, 12 of
  // envelope, 5 of value.
  EXPECT_EQ(HexOf(received_),
            "00 00 00 16 00 00 00 00 01 00 00 00 00 01 00 00 0F A0 02 D2 01 03 00 00 00 05");
}

TEST_F(TavixProtocolTest, ResponseGoldenBytesAfterLastId3) {
  // The argument is the last id already used, so the response goes out with stream id 4.
  Open(LastStreamId(3));
  StartPeerReader();
  TaskResult sent;
  Spawn(
      [this]() -> asio::awaitable<void> {
        co_await conn_->Response(9, ResponseStatusOk, wire::EmptyStrings());
      },
      sent);
  ASSERT_TRUE(RunUntil([&] { return sent.done && received_.size() >= 18; }));
  EXPECT_EQ(sent.failure, "");
  // The request id quoted in the payload (9) is separate from the frame's own stream id (4).
  // Length 0E is 14: 5 bytes of flag and stream id plus 9 of payload.
  EXPECT_EQ(HexOf(received_), "00 00 00 0E 00 00 00 00 04 01 00 00 00 09 01 2C 00 00");
}

TEST_F(TavixProtocolTest, RequestsAndResponsesShareStreamIdsAndFailedRequestsUseTheirs) {
  Open();
  StartPeerReader();
  halvoren::testing::LogCapture log;
  std::vector<std::string> failures;
  TaskResult task;
  Spawn(
      [&]() -> asio::awaitable<void> {
        // A request envelope takes 12 bytes before the value, so 8180 + 12 = 8192 is the largest
        // that is accepted, and one byte more is refused.
        wire::ByteBuffer exact(std::vector<uint8_t>(8180, 0x11));  // envelope of 8192
        wire::ByteBuffer over(std::vector<uint8_t>(8181, 0x22));   // 8193
        co_await conn_->Request(CommandAgentData, CommandMethodPutRawRecord, exact);  // id 1
        try {
          co_await conn_->Request(CommandAgentData, CommandMethodPutRawRecord, over);  // id 2
        } catch (const Failure& f) {
          failures.push_back(f.what());
        }
        co_await conn_->Response(77, ResponseStatusOk, wire::Null());  // id 3
        try {
          // A null value pointer is refused as undefined data, but only after the request has
          // taken its id.
          const wire::Type* none = nullptr;
          co_await conn_->Request(CommandAgentData, CommandMethodPutRecord, none);  // id 4
        } catch (const Failure& f) {
          failures.push_back(f.what());
        }
        co_await conn_->Request(CommandAgentData, CommandMethodPutRawRecord, wire::Number(1));
      },
      task);
  std::vector<PeerFrame> frames;
  ASSERT_TRUE(RunUntil([&] {
    frames = ParseFrames(received_);
    return task.done && frames.size() >= 3;
  }));
  EXPECT_EQ(task.failure, "");
  EXPECT_EQ(failures, (std::vector<std::string>{"not implemented to request over-sized data",
                                                "protocol request undefined type data"}));
  // Only the null value is logged. The over-sized request throws without a log entry, so its
  // caller alone learns of it.
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"protocol request undefined type data"});
  ASSERT_EQ(frames.size(), 3u);
  // The gaps in the ids are the point: 2 and 4 went to the failed requests and are not given out
  // again, while the response took 3 from the same counter.
  EXPECT_EQ(frames[0].stream_id, 1u);
  EXPECT_EQ(frames[0].length, 8192u + 5);
  EXPECT_EQ(frames[1].stream_id, 3u);
  EXPECT_EQ(HexOf(frames[1].payload), "01 00 00 00 4D 01 00");
  EXPECT_EQ(frames[2].stream_id, 5u);
  // Number(1) is written in the short form 01 01, the same bytes that Byte(1) gives.
  EXPECT_EQ(HexOf(frames[2].payload), "00 00 00 00 05 00 00 0F A0 02 D2 02 01 01");
  std::vector<uint8_t> rest;
  // Bytes left over after the last whole frame would mean that a refused request had still written
  // something.
  ParseFrames(received_, &rest);
  EXPECT_TRUE(rest.empty());
}

TEST_F(TavixProtocolTest, StreamIdsWrapAfterTheLargest) {
  // One below the largest 32-bit value: the first request gets FFFFFFFF, then the counter
  // overflows to 0 and goes on with 1. Id 0 is used like any other.
  Open(LastStreamId(0xFFFFFFFE));
  StartPeerReader();
  TaskResult task;
  Spawn(
      [this]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          co_await conn_->Request(CommandAgentData, CommandMethodPutRecord, wire::Byte(1));
        }
      },
      task);
  std::vector<PeerFrame> frames;
  ASSERT_TRUE(RunUntil([&] {
    frames = ParseFrames(received_);
    return task.done && frames.size() >= 3;
  }));
  ASSERT_EQ(frames.size(), 3u);
  const std::vector<uint32_t> ids = {0xFFFFFFFF, 0, 1};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].stream_id, ids[i]);
    wire::ByteBuffer payload(frames[i].payload);
    payload.ReadU8();
    EXPECT_EQ(payload.ReadU32(), ids[i]) << "request id equals stream id";
  }
  // NextStreamId takes an id and does not just look at the counter, so this call uses up id 2.
  EXPECT_EQ(conn_->NextStreamId(), 2u);
}

// A request without a handler, or one that failed, leaves nothing that a
// response could reach: only the handler given with request 2 is called,
// however the data server answers.
TEST_F(TavixProtocolTest, OnlyRequestsWithAHandlerLeaveAnEntry) {
  Open();
  std::vector<uint32_t> answered;
  TavixHandler handler = [&answered](std::shared_ptr<TavixProtocol>, uint32_t id,
                                     wire::TypePtr) -> asio::awaitable<void> {
    answered.push_back(id);
    co_return;
  };
  // Built (and their handlers stored) at the call; never awaited, so never
  // written: the answers below need no request on the wire.
  (void)conn_->Request(CommandAgentData, CommandMethodPutRecord, wire::Byte(1));
  (void)conn_->Request(CommandSession, CommandMethodCreateSession, wire::Byte(1), handler);
  wire::ByteBuffer over(std::vector<uint8_t>(9000, 0));
  // The failure comes from the call itself, with nothing awaited: 9000 bytes plus the 12 of the
  // envelope exceed 8192. The handler passed along must not stay behind under id 3.
  EXPECT_THROW((void)conn_->Request(CommandAgentData, CommandMethodPutRawRecord, over, handler),
               Failure);
  // This check itself takes id 4, which is why the answer to 4 below belongs to no request.
  EXPECT_EQ(conn_->NextStreamId(), 4u) << "the failed request used id 3";
  StartReader();
  // Answers to 1 (no handler), 3 (failed) and 4 (no request), then to 2.
  PeerSend(Hex("00 00 00 0B 00 00 00 00 05 01 00 00 00 01 01"));
  PeerSend(Hex("00 00 00 0B 00 00 00 00 06 01 00 00 00 03 01"));
  PeerSend(Hex("00 00 00 0B 00 00 00 00 07 01 00 00 00 04 01"));
  PeerSend(Hex("00 00 00 0B 00 00 00 00 08 01 00 00 00 02 01"));
  // Frames are handled in order and the answer to 2 is sent last, so a wrong call for 1, 3 or 4
  // would already be in the list.
  ASSERT_TRUE(RunUntil([&] { return !answered.empty(); }));
  EXPECT_EQ(answered, std::vector<uint32_t>{2});
  // Answers that nobody waits for are dropped without ending the reader.
  EXPECT_FALSE(reader_.done) << reader_.failure;
}

TEST_F(TavixProtocolTest, BatchOfRequestsGoesOutInOneWrite) {
  Open();
  StartPeerReader();
  TaskResult task;
  Spawn(
      [this]() -> asio::awaitable<void> {
        RequestBatch batch(*conn_);
        const wire::Int one(1);
        // EXPECT and not ASSERT inside the coroutine: a failed ASSERT uses a plain return, which a
        // coroutine does not allow.
        EXPECT_TRUE(batch.AppendRequest(CommandAgentData, CommandMethodPutRecord, &one));
        wire::ByteBuffer over(std::vector<uint8_t>(8181, 0));
        // An over-sized request is reported by the return value here, where Request throws. It
        // adds no frame but still uses id 2, so the response after it gets id 3.
        EXPECT_FALSE(batch.AppendRequest(CommandAgentData, CommandMethodPutRawRecord, &over));
        batch.AppendResponse(6, ResponseStatusOk, wire::Byte(0));
        EXPECT_EQ(batch.Frames(), 2u);
        // Appending only collects frames; nothing is sent until the taken batch is written.
        co_await conn_->Write(batch.Take());
      },
      task);
  std::vector<PeerFrame> frames;
  ASSERT_TRUE(RunUntil([&] {
    frames = ParseFrames(received_);
    return task.done && frames.size() >= 2;
  }));
  EXPECT_EQ(task.failure, "");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].stream_id, 1u);
  EXPECT_EQ(HexOf(frames[0].payload), "00 00 00 00 01 00 00 0F A0 02 D2 01 03 00 00 00 01");
  EXPECT_EQ(frames[1].stream_id, 3u);
  EXPECT_EQ(HexOf(frames[1].payload), "01 00 00 00 06 01 01 00");
}

TEST_F(TavixProtocolTest, WriteFrameAndWriteString) {
  Open();
  StartPeerReader();
  TaskResult task;
  Spawn(
      [this]() -> asio::awaitable<void> {
        // WriteString sends the bare characters, without a length or stream id in front.
        co_await conn_->WriteString("abc");
        const std::vector<uint8_t> payload = Hex("AA BB CC");
        co_await conn_->WriteFrame(7, payload);
        co_await conn_->WriteByte(kKeepAliveFrame);
      },
      task);
  // 20 bytes in all: 3 of text, 12 for the frame (4 of length, 5 of flag and stream id, 3 of
  // payload) and 5 for the keep-alive, which is a length of 1 and the byte 01.
  ASSERT_TRUE(RunUntil([&] { return task.done && received_.size() >= 20; }));
  EXPECT_EQ(task.failure, "");
  EXPECT_EQ(HexOf(received_), "61 62 63 00 00 00 08 00 00 00 00 07 AA BB CC 00 00 00 01 01");
}

// Many tasks write at once: every frame arrives whole, in the order in which
// the tasks took their ids, however the writes were grouped.
TEST_F(TavixProtocolTest, ConcurrentRequestsArriveAsWholeFramesInIdOrder) {
  Open();
  StartPeerReader();
  constexpr int kTasks = 40;
  // Sized once and never grown, because each task reports into its own element by reference.
  std::vector<TaskResult> tasks(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    Spawn(
        [this, i]() -> asio::awaitable<void> {
          // Sizes vary so that some writes are in flight while others queue.
          wire::ByteBuffer value(
              std::vector<uint8_t>(1 + (i * 997) % 8000, static_cast<uint8_t>(i)));
          // The fill byte and the size both follow from i, so the receiving side can tell which
          // task a frame came from and whether it is complete. For i = 9 the size is 1 + 8973 %
          // 8000 = 974. The largest possible, 8000, stays within the limit for a request.
          co_await conn_->Request(CommandAgentData, CommandMethodPutRawRecord, value);
          co_await conn_->Response(static_cast<uint32_t>(1000 + i), ResponseStatusOk,
                                   wire::Byte(static_cast<uint8_t>(i)));
        },
        tasks[i]);
  }
  std::vector<PeerFrame> frames;
  ASSERT_TRUE(RunUntil([&] {
    frames = ParseFrames(received_);
    return frames.size() >= 2 * kTasks;
  }));
  for (const TaskResult& t : tasks) EXPECT_EQ(t.failure, "");
  ASSERT_EQ(frames.size(), 2u * kTasks);
  std::vector<int> requests_seen;
  for (size_t k = 0; k < frames.size(); ++k) {
    const PeerFrame& f = frames[k];
    // Ids are taken when a frame is built. Finding k + 1 at position k shows that no frame
    // overtook another between that moment and the wire.
    EXPECT_EQ(f.stream_id, k + 1) << "ids in order";
    wire::ByteBuffer payload(f.payload);
    const uint8_t kind = payload.ReadU8();
    const uint32_t request_id = payload.ReadU32();
    if (kind == 0x00) {
      EXPECT_EQ(request_id, f.stream_id);
      // Skips the four-byte field, the command and the method, so that only the value is left in
      // the buffer.
      payload.ReadU32();
      payload.ReadU16();
      payload.ReadU8();
      auto body = payload.Unread();
      ASSERT_FALSE(body.empty());
      const int i = body[0];
      EXPECT_EQ(body.size(), 1u + (i * 997) % 8000);
      // If two writes were mixed, bytes of another task would appear among these and the count
      // would fall short of the size.
      EXPECT_EQ(std::count(body.begin(), body.end(), body[0]), static_cast<long>(body.size()))
          << "frame " << k << " is whole and unmixed";
      requests_seen.push_back(i);
    } else {
      EXPECT_EQ(kind, 0x01);
      EXPECT_GE(request_id, 1000u);
    }
  }
  std::vector<int> expected(kTasks);
  for (int i = 0; i < kTasks; ++i) expected[i] = i;
  // Tasks start in the order they were spawned, and each takes the id of its request before it
  // first waits, so the requests arrive as 0 to 39. The responses may fall anywhere between them.
  EXPECT_EQ(requests_seen, expected);
}

// Once a write has failed, every later write fails the same way; each
// failing caller logs once.
TEST_F(TavixProtocolTest, WriteFailureIsReportedToEachWriterAndSticks) {
  Open();
  // With a linger time of zero, close sends a reset at once in place of the normal shutdown.
  peer_->set_option(asio::socket_base::linger(true, 0));
  peer_->close();  // reset: the gateway's writes fail
  peer_.reset();
  halvoren::testing::LogCapture log;
  std::vector<std::string> failures;
  int attempts = 0;
  TaskResult task;
  Spawn(
      [&]() -> asio::awaitable<void> {
        // The reset may need a moment to arrive; a bounded number of tries.
        while (failures.empty() && attempts < 50) {
          // The first writes may still succeed, since the system accepts bytes until it has seen
          // the reset.
          ++attempts;
          try {
            co_await conn_->Request(CommandAgentData, CommandMethodPutRecord, wire::Int(1));
          } catch (const Failure& f) {
            failures.push_back(f.what());
          }
          // Placed after the handler because co_await is not allowed inside a catch block.
          asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
        // With the error already recorded, both responses must fail without any retry, which
        // brings the list to three: one from the loop and two from here.
        for (int i = 0; i < 2; ++i) {
          try {
            co_await conn_->Response(1, ResponseStatusOk, wire::Null());
          } catch (const Failure& f) {
            failures.push_back(f.what());
          }
        }
        co_await conn_->WriteString("ignored");
        co_await conn_->WriteByte(kKeepAliveFrame);
      },
      task);
  ASSERT_TRUE(RunUntil([&] { return task.done; }, 5s));
  // Checked before its message is used below; if no write failed, the later comparisons would only
  // mislead.
  ASSERT_TRUE(conn_->WriteError()) << "no write failed in " << attempts << " attempts";
  const std::string keep_alive_text =
      "failed to send data to data server: " + conn_->WriteError().message();
  EXPECT_EQ(task.failure, keep_alive_text);
  EXPECT_EQ(failures, std::vector<std::string>(3, "failed to write data server"));
  std::vector<std::string> expected_log(3, "failed to write data server");
  expected_log.push_back(keep_alive_text);
  // Four entries: one for each of the three failed requests and responses, then the keep-alive
  // text, which is also the failure that ends the task.
  EXPECT_EQ(log.Messages(), expected_log);
}

TEST_F(TavixProtocolTest, WritesStillGoOutAfterDispose) {
  Open();
  StartPeerReader();
  // Dispose stops the reading side only, so a request sent afterwards must still reach the peer in
  // full.
  conn_->Dispose();
  EXPECT_TRUE(conn_->Disposed());
  TaskResult task;
  Spawn(
      [this]() -> asio::awaitable<void> {
        co_await conn_->Request(CommandAgentData, CommandMethodPutRecord, wire::Int(5));
      },
      task);
  ASSERT_TRUE(RunUntil([&] { return task.done && received_.size() >= 26; }));
  EXPECT_EQ(task.failure, "");
  EXPECT_EQ(ParseFrames(received_).size(), 1u);
}

}  // namespace
}  // namespace halvoren::protocol
