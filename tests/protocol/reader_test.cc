// The reader task over a loopback connection: skipping keep-alives, handing
// requests and responses to their handlers, and every way it ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "support/link_suite.h"
#include "utils/failure.h"

namespace halvoren::protocol {
namespace {

using namespace ::halvoren::testing::link_suite;  // NOLINT(google-build-using-namespace)

// One call of a handler as the test saw it.
struct Call {
  uint32_t request_id;
  // "absent" is what TypedHex gives for a missing value, so a handler called without a value can
  // be told from one that was given Null.
  std::string value;  // typed form, or "absent"
};

class ReaderTest : public LoopbackTest {
 protected:
  // A handler that records its calls.
  TavixHandler Recorder(std::vector<Call>& calls) {
    // The vector is captured by reference and has to outlive every call of the handler. Each test
    // therefore declares it in its own body and runs the reader there.
    return [&calls](std::shared_ptr<TavixProtocol>, uint32_t id,
                    wire::TypePtr value) -> asio::awaitable<void> {
      calls.push_back({id, TypedHex(value.get())});
      co_return;
    };
  }

  // Registers a handler for (120, 105) that answers with an empty Map, as the
  // gateway does.
  void AnswerOwnConf() {
    conn_->SetRequestHandler(CommandAgentConfig, CommandMethodGetAgentOwnConf,
                             [](std::shared_ptr<TavixProtocol> conn, uint32_t id,
                                wire::TypePtr) -> asio::awaitable<void> {
                               // Answers through the connection passed as a parameter, so the
                               // lambda needs no captures. The empty Map arrives at the peer as 32
                               // 00 00 00 00.
                               co_await conn->Response(id, ResponseStatusOk, wire::EmptyMap());
                             });
  }

  // A frame as the data server sends it: length, flag 00, stream id, payload.
  static std::vector<uint8_t> Frame(uint32_t stream_id, const char* payload) {
    wire::ByteBuffer out;
    const std::vector<uint8_t> bytes = Hex(payload);
    // The length covers the flag and the stream id as well as the payload, but not itself: a
    // payload of 14 bytes gives 19, and the whole frame takes 23.
    out.AppendU32(static_cast<uint32_t>(bytes.size() + 5));
    out.AppendU8(0);
    out.AppendU32(stream_id);
    out.Append(bytes);
    return out.Bytes();
  }
};

TEST_F(ReaderTest, KeepAliveIsSkippedAndRequestsReachTheirHandler) {
  Open();
  std::vector<Call> calls;
  conn_->SetRequestHandler(CommandActiveService, CommandMethodDetail, Recorder(calls));
  StartReader();
  // A keep-alive is a length of 1 and the flag 01, with no stream id. One comes before each
  // request, so a reader that expected a stream id there would lose its place in the stream.
  PeerSend(Hex("00 00 00 01 01"));
  PeerSend(Frame(77,
                 "00 00 00 00 2A 00 00 0F A0 01 F4 14 "
                 "32 00 00 00 01 04 74 78 69 64 04 00 00 00 00 00 00 00 2A"));
  PeerSend(Hex("00 00 00 01 01"));
  // The payload ends right after the 12 bytes of the envelope. The handler is still called, with a
  // null value.
  PeerSend(Frame(78, "00 00 00 00 2B 00 00 0F A0 01 F4 14"));  // no value
  ASSERT_TRUE(RunUntil([&] { return calls.size() >= 2; }));
  EXPECT_EQ(calls[0].request_id, 42u) << "the envelope's request id, not the stream id";
  EXPECT_EQ(calls[0].value, "32 00 00 00 01 04 74 78 69 64 04 00 00 00 00 00 00 00 2A");
  EXPECT_EQ(calls[1].request_id, 43u);
  EXPECT_EQ(calls[1].value, "absent");
  EXPECT_FALSE(reader_.done);
}

// TCP may deliver a frame in pieces, even its length field (1 + 3 bytes).
TEST_F(ReaderTest, FramesSplitAcrossSegmentsArriveWhole) {
  Open();
  std::vector<Call> calls;
  conn_->SetRequestHandler(CommandActiveService, CommandMethodDetail, Recorder(calls));
  StartReader();
  const std::vector<uint8_t> frame = Frame(1, "00 00 00 00 2A 00 00 0F A0 01 F4 14 01 07");
  // The cuts fall inside the length, after it, after the flag, after the stream id and after the
  // request id (5 + 4 + 5 = 14). The last must be the full size, or the frame would never be
  // completed.
  const std::vector<size_t> cuts = {1, 4, 5, 9, 14, frame.size()};
  size_t from = 0;
  for (size_t cut : cuts) {
    PeerSend(std::vector<uint8_t>(frame.begin() + static_cast<std::ptrdiff_t>(from),
                                  frame.begin() + static_cast<std::ptrdiff_t>(cut)));
    from = cut;
    // Lets the reader take in each piece before the next is sent. Without this the pieces could
    // pile up in the socket and be read as one.
    io_.run_for(5ms);
    if (cut < frame.size()) {
      EXPECT_TRUE(calls.empty()) << "handled before the frame was whole";
    }
  }
  ASSERT_TRUE(RunUntil([&] { return !calls.empty(); }));
  EXPECT_EQ(calls[0].request_id, 42u);
  EXPECT_EQ(calls[0].value, "01 07");
}

TEST_F(ReaderTest, RequestIsAnsweredQuotingItsRequestId) {
  Open();
  AnswerOwnConf();
  StartPeerReader();
  StartReader();
  // Request id 00 00 01 2C is 300, and the frame has stream id 5. The two differ so that the reply
  // shows which one is quoted.
  PeerSend(Frame(5, "00 00 00 01 2C 00 00 0F A0 00 78 69 00"));
  std::vector<PeerFrame> frames;
  ASSERT_TRUE(RunUntil([&] {
    frames = ParseFrames(received_);
    return !frames.empty();
  }));
  ASSERT_EQ(frames.size(), 1u);
  // The reply has the gateway's own next stream id, not the 5 of the request's frame; only the
  // request id links the two.
  EXPECT_EQ(frames[0].stream_id, 1u);
  EXPECT_EQ(HexOf(frames[0].payload), "01 00 00 01 2C 01 32 00 00 00 00");
}

TEST_F(ReaderTest, UnsupportedRequestIsLoggedAndNotAnswered) {
  Open();
  AnswerOwnConf();
  StartPeerReader();
  halvoren::testing::LogCapture log;
  StartReader();
  // Command 00 09 and method 09 have no handler; they appear in the log as (9-9).
  PeerSend(Frame(5, "00 00 00 00 01 00 00 0F A0 00 09 09 01 05"));
  // A supported request after it shows that the reader went on, and that
  // nothing was sent for the first one.
  PeerSend(Frame(6, "00 00 00 00 02 00 00 0F A0 00 78 69"));
  std::vector<PeerFrame> frames;
  ASSERT_TRUE(RunUntil([&] {
    frames = ParseFrames(received_);
    return !frames.empty();
  }));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(HexOf(frames[0].payload), "01 00 00 00 02 01 32 00 00 00 00");
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"data server request unsupport method(9-9)"});
}

TEST_F(ReaderTest, ResponseReachesItsHandlerOnceThenTheEntryIsGone) {
  Open();
  std::vector<Call> calls;
  TaskResult sent;
  Spawn(
      [&]() -> asio::awaitable<void> {
        // The four requests get ids 1 to 4 on a new connection, and each stores a handler of its
        // own under its id.
        for (int i = 0; i < 4; ++i) {
          co_await conn_->Request(CommandSession, CommandMethodCreateSession, wire::Byte(0),
                                  Recorder(calls));
        }
      },
      sent);
  // All requests are sent before the reader starts, so every handler is in place when the first
  // answer is read.
  ASSERT_TRUE(RunUntil([&] { return sent.done; }));
  StartReader();
  PeerSend(Frame(9, "01 00 00 00 01 01 01 2A"));   // id 1, status 1, Byte 42
  PeerSend(Frame(10, "01 00 00 00 01 01 01 2B"));  // id 1 again: entry gone, dropped
  // With status 2 the handler is called without a value, although the frame has one (01 2A). The
  // call still uses up the entry, as the repeated answer to id 2 further down shows.
  PeerSend(Frame(11, "01 00 00 00 02 02 01 2A"));  // id 2, status 2: absent
  PeerSend(Frame(12, "01 00 00 00 03 01"));        // id 3, status 1, nothing after
  PeerSend(Frame(13, "01 00 00 00 63 01 01 01"));  // id 99: nobody waits
  PeerSend(Frame(14, "01 00 00 00 02 01 01 2B"));  // ids 2 and 3 again: dropped
  PeerSend(Frame(15, "01 00 00 00 03 01 01 2B"));
  // Frames are handled in order: once the answer to request 4 has arrived,
  // any wrongly repeated call before it has been made.
  PeerSend(Frame(16, "01 00 00 00 04 01 01 2C"));
  // The list is checked for being empty first, because back() on an empty vector is undefined.
  ASSERT_TRUE(RunUntil([&] { return !calls.empty() && calls.back().request_id == 4; }));
  // Eight answers but four calls: the three repeats and the one for id 99 are dropped silently.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].request_id, 1u);
  EXPECT_EQ(calls[0].value, "01 2A");
  EXPECT_EQ(calls[1].request_id, 2u);
  EXPECT_EQ(calls[1].value, "absent");
  EXPECT_EQ(calls[2].request_id, 3u);
  EXPECT_EQ(calls[2].value, "absent");
  EXPECT_EQ(calls[3].value, "01 2C");
  EXPECT_FALSE(reader_.done);
}

// Ways the reader task ends: each logs (or not) and leaves the task done,
// with no failure escaping it.
struct EndCase {
  // Written by the peer as they stand, and then the stream ends.
  const char* bytes;
  std::string log;
};

class ReaderEndTest : public ReaderTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ReaderEndTest, EndsOnAFrameItCannotAccept) {
  Open();
  AnswerOwnConf();
  halvoren::testing::LogCapture log;
  StartReader();
  PeerSend(Hex(GetParam().bytes));
  // Closes only the sending direction. A reader waiting for the rest of a cut frame then sees the
  // end of the stream at once, while the connection stays open the other way.
  peer_->shutdown(asio::ip::tcp::socket::shutdown_send);
  ASSERT_TRUE(RunUntil([&] { return reader_.done; }));
  // The reader handles its own failures: the log tells why it stopped, and nothing is thrown out
  // of the task.
  EXPECT_EQ(reader_.failure, "");
  EXPECT_EQ(log.Messages(), std::vector<std::string>{GetParam().log});
}

// An empty frame is also tried after a keep-alive, which must be skipped first. The oversized
// cases are refused on the length alone, since the announced payload never comes: 01 00 00 01 is
// 16777217, and FF FF FF FF must be printed as unsigned. In the decoding case the 12 envelope
// bytes are sound and the value starts with type byte 06, which is not accepted.
INSTANTIATE_TEST_SUITE_P(
    Frames, ReaderEndTest,
    ::testing::Values(
        EndCase{"00 00 00 00", "tavix protocol receive empty frame"},
        EndCase{"00 00 00 01 01 00 00 00 00", "tavix protocol receive empty frame"},
        EndCase{"01 00 00 01 00", "tavix protocol receive oversized frame (length: 16777217)"},
        EndCase{"FF FF FF FF 00", "tavix protocol receive oversized frame (length: 4294967295)"},
        EndCase{"00 00 00 12 00 00 00 00 01 00 00 00 00 01 00 00 0F A0 00 78 69 06",
                "error to decode tavix protocol packet (type: 6)"},
        // Cut short by the end of the stream.
        EndCase{"00 00 00 10 00 00 00", "failed to read data server"},
        EndCase{"00 00", "failed to read data server"}, EndCase{"", "failed to read data server"}));

TEST_F(ReaderTest, HandlerFailureEndsTheReaderButNotTheConnection) {
  Open();
  StartPeerReader();
  conn_->SetRequestHandler(
      CommandAgentConfig, CommandMethodGetAgentOwnConf,
      [](std::shared_ptr<TavixProtocol>, uint32_t, wire::TypePtr) -> asio::awaitable<void> {
        // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
        // failure is therefore raised when the reader awaits the handler, not when it calls it.
        throw Failure("handler failed");
        co_return;
      });
  StartReader();
  PeerSend(Frame(5, "00 00 00 00 01 00 00 0F A0 00 78 69"));
  ASSERT_TRUE(RunUntil([&] { return reader_.done; }));
  // The end of the reader leaves the socket open, so sending has to go on working for the other
  // tasks.
  EXPECT_EQ(reader_.failure, "");
  // Another task can still send.
  TaskResult sent;
  Spawn(
      [this]() -> asio::awaitable<void> {
        co_await conn_->Request(CommandSession, CommandMethodCreateSession, wire::Byte(0),
                                [](std::shared_ptr<TavixProtocol>, uint32_t,
                                   wire::TypePtr) -> asio::awaitable<void> { co_return; });
      },
      sent);
  ASSERT_TRUE(RunUntil([&] { return sent.done && !ParseFrames(received_).empty(); }));
  EXPECT_EQ(sent.failure, "");
}

TEST_F(ReaderTest, ResponseHandlerFailureEndsTheReader) {
  Open();
  TaskResult sent;
  Spawn(
      [&]() -> asio::awaitable<void> {
        co_await conn_->Request(
            CommandSession, CommandMethodCreateSession, wire::Byte(0),
            [](std::shared_ptr<TavixProtocol>, uint32_t, wire::TypePtr) -> asio::awaitable<void> {
              // Logs the text and throws it, so the failure is already on record when it reaches
              // the reader.
              LogAndThrow("failed to create session: no");
              co_return;
            });
      },
      sent);
  ASSERT_TRUE(RunUntil([&] { return sent.done; }));
  // Started after the request has gone out, so that only what the reader does is captured.
  halvoren::testing::LogCapture log;
  StartReader();
  PeerSend(Frame(1, "01 00 00 00 01 01 32 00 00 00 00"));
  ASSERT_TRUE(RunUntil([&] { return reader_.done; }));
  // Exactly one entry: the reader ends without logging the handler's failure a second time.
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"failed to create session: no"});
}

// A handler may answer and then find the table changed under it: the reader
// runs a copy, so replacing the handler while it runs is safe.
TEST_F(ReaderTest, HandlerMayReplaceItselfWhileRunning) {
  Open();
  StartPeerReader();
  int calls = 0;
  conn_->SetRequestHandler(CommandAgentConfig, CommandMethodGetAgentOwnConf,
                           [&calls](std::shared_ptr<TavixProtocol> conn, uint32_t id,
                                    wire::TypePtr) -> asio::awaitable<void> {
                             // Storing nullptr empties the table entry while its handler is
                             // running. If the reader ran the stored function itself, this would
                             // destroy the lambda together with the reference to calls used on the
                             // next line.
                             conn->SetRequestHandler(CommandAgentConfig,
                                                     CommandMethodGetAgentOwnConf, nullptr);
                             ++calls;  // the running handler's captures are still alive
                             co_await conn->Response(id, ResponseStatusOk, wire::EmptyMap());
                           });
  halvoren::testing::LogCapture log;
  StartReader();
  PeerSend(Frame(5, "00 00 00 00 01 00 00 0F A0 00 78 69"));
  PeerSend(Frame(6, "00 00 00 00 02 00 00 0F A0 00 78 69"));
  // Waits for both results: the reply to the first request, and the log entry for the second,
  // which finds no handler any more.
  ASSERT_TRUE(RunUntil([&] { return !ParseFrames(received_).empty() && !log.Messages().empty(); }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"data server request unsupport method(120-105)"});
}

TEST_F(ReaderTest, DisposeEndsAWaitingReaderAndReleasesIt) {
  Open();
  halvoren::testing::LogCapture log;
  StartReader();
  // Long enough for the reader to start and wait on the socket, so that Dispose has to wake it and
  // is not merely noticed before the first read.
  io_.run_for(20ms);  // the reader now waits for a frame
  EXPECT_FALSE(reader_.done);
  // One reference is the fixture's, the other the reader's. While the reader waits, the connection
  // cannot be destroyed under it.
  EXPECT_EQ(conn_.use_count(), 2) << "the reader holds a reference";
  conn_->Dispose();
  ASSERT_TRUE(RunUntil([&] { return reader_.done; }));
  EXPECT_EQ(reader_.failure, "");
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"dispose process server message"});
  // The reader has let go of its reference. If it had not, the connection would live on after its
  // owner dropped it.
  EXPECT_EQ(conn_.use_count(), 1);
}

TEST_F(ReaderTest, DisposeBetweenFramesStopsAfterTheCurrentOne) {
  Open();
  std::vector<Call> calls;
  conn_->SetRequestHandler(CommandAgentConfig, CommandMethodGetAgentOwnConf,
                           [&calls](std::shared_ptr<TavixProtocol> c, uint32_t id,
                                    wire::TypePtr) -> asio::awaitable<void> {
                             calls.push_back({id, ""});
                             // The running handler is allowed to finish. The reader notices the
                             // Dispose before it handles the next frame, so the second request is
                             // never passed on, even if its bytes have already arrived.
                             c->Dispose();  // while handling a frame
                             co_return;
                           });
  halvoren::testing::LogCapture log;
  StartReader();
  PeerSend(Frame(5, "00 00 00 00 01 00 00 0F A0 00 78 69"));
  PeerSend(Frame(6, "00 00 00 00 02 00 00 0F A0 00 78 69"));
  ASSERT_TRUE(RunUntil([&] { return reader_.done; }));
  EXPECT_EQ(calls.size(), 1u);
  // Ending through Dispose gives the same text whether the reader was waiting or busy, and no read
  // failure is logged beside it.
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"dispose process server message"});
}

TEST_F(ReaderTest, PeerCloseIsAReadFailure) {
  Open();
  halvoren::testing::LogCapture log;
  StartReader();
  // Without a Dispose, the end of the stream counts as a read failure even when it falls between
  // two frames.
  peer_->close();
  ASSERT_TRUE(RunUntil([&] { return reader_.done; }));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"failed to read data server"});
}

TEST_F(ReaderTest, LargeFramesArriveWhole) {
  Open();
  std::vector<Call> calls;
  conn_->SetRequestHandler(CommandActiveService, CommandMethodDetail, Recorder(calls));
  StartReader();
  // A String of 100000 bytes: bigger than the read buffer.
  wire::ByteBuffer payload(Hex("00 00 00 00 03 00 00 0F A0 01 F4 14"));
  // Added after the 12 envelope bytes, this takes 100005 bytes: 5 in front of the text and the
  // text itself. The payload is then 100017 bytes and the frame length 100022.
  wire::String(std::string(100000, 'q')).Write(payload);
  wire::ByteBuffer whole;
  whole.AppendU32(static_cast<uint32_t>(payload.Size() + 5));
  whole.AppendU8(0);
  whole.AppendU32(1);
  whole.Append(payload.Unread());
  TaskResult sender;
  Spawn(
      [&]() -> asio::awaitable<void> {
        // Sent from a task because a frame of this size may not fit into the socket buffers. While
        // the write waits for room, the same io_context can run the reader that empties them. The
        // buffer does not copy the bytes, so whole must live until the write is done.
        co_await asio::async_write(*peer_, asio::buffer(whole.Bytes()), asio::use_awaitable);
      },
      sender);
  ASSERT_TRUE(RunUntil([&] { return calls.size() == 1; }));
  EXPECT_EQ(calls[0].request_id, 3u);
  // In hex each byte takes two digits and a space, except that the last has no space: 3 * 100005 -
  // 1 = 300014 characters.
  EXPECT_EQ(calls[0].value.size(), 3 * (5 + 100000) - 1);
}

}  // namespace
}  // namespace halvoren::protocol
