// One loopback run of the collector's server: preface, session answer, a
// request from the command line, and the connections it closes.
#include "collector/server.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collector/frames.h"
#include "collector/json_writer.h"
#include "collector/output.h"
#include "collector/tests/test_util.h"

namespace halvoren::collector {
namespace {

using testing::Bytes;
using testing::FromHex;

// Plays the gateway's side of a TCP conversation against a real Collector on loopback and checks
// both the bytes it sends and the JSON lines it prints. Each test calls Listen for a port, then
// Start, then spawns client coroutines on the same io_context as the collector. The test body
// drives that context in short slices until a flag set by the coroutine shows the exchange is
// over. Printed lines reach lines_ through the global line sink, which the fixture installs before
// and replaces after each test. Expectations on the output come last, once the exchange has
// finished.
class CollectorServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The view is copied into a string because lines_ is read long after the sink call has
    // returned.
    SetLineSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // The sink is global and its lambda holds `this`, so it must be replaced before the fixture is
  // destroyed; a later line would otherwise be appended to a dead vector.
  void TearDown() override { SetLineSink({}); }

  // Matches a substring of a single line, so an expectation can leave out parts that vary. It says
  // nothing about the order of lines or how often one occurs.
  bool HasLine(std::string_view part) const {
    for (const auto &line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Kept in the order of printing, which the counting test relies on when it looks only at lines
  // after the session.
  std::vector<std::string> lines_;
};

// Returns the frame with its 4-byte length prefix still in front, so that it compares directly
// with what the Build...Frame functions return. A read error or early close throws out of the
// coroutine.
asio::awaitable<Bytes> ReadFrame(asio::ip::tcp::socket &socket) {
  Bytes frame(4);
  co_await asio::async_read(socket, asio::buffer(frame), asio::use_awaitable);
  // The length is big-endian and does not count itself: 00 00 01 02 means 258 more bytes. The
  // casts to uint32_t keep a first byte of 0x80 or more from being shifted into the sign bit of an
  // int.
  uint32_t length =
      uint32_t{frame[0]} << 24 | uint32_t{frame[1]} << 16 | uint32_t{frame[2]} << 8 | frame[3];
  // Resizing may move the storage, so the second buffer is taken from frame.data() only
  // afterwards. The four length bytes stay in place.
  frame.resize(4 + length);
  co_await asio::async_read(socket, asio::buffer(frame.data() + 4, length), asio::use_awaitable);
  co_return frame;
}

// Follows one connection from the preface to a request typed as a command, checking each step on
// the wire and in the printed lines.
TEST_F(CollectorServerTest, AnswersTheSessionAndSendsCommandRequests) {
  asio::io_context io;
  Options options;
  // The value 7 has to appear twice later: in the encoded session answer and in the printed
  // session line.
  options.answer.assigned_instance_id = 7;
  Collector collector(io, options);
  uint16_t port = collector.Listen();
  collector.Start(/*read_stdin=*/false);

  // With nobody connected the command only yields an error line. The later command still goes out
  // as stream 2 and request id 2.
  collector.HandleCommand("request 120 105");  // no gateway yet

  std::string preface;
  Bytes answer;
  Bytes request;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket socket(io);
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                      asio::use_awaitable);
        // async_read fills exactly the size of the buffer, so the string needs its length first;
        // an empty one would read nothing and echo nothing.
        preface.resize(kPreface.size());
        co_await asio::async_read(socket, asio::buffer(preface), asio::use_awaitable);
        co_await asio::async_write(socket, asio::buffer(preface), asio::use_awaitable);
        // The value is code 32 with a count of 0, an empty map, which is printed as {"Map":{}}.
        Bytes session = BuildRequestFrame(1, 1, 1, 1, FromHex("32 00 00 00 00"));
        co_await asio::async_write(socket, asio::buffer(session), asio::use_awaitable);
        // A keep-alive is a frame of length 1 holding the byte 01. The temporary from FromHex
        // lives until the whole co_await expression ends, so the buffer stays valid while the
        // coroutine is suspended.
        co_await asio::async_write(socket, asio::buffer(FromHex("00 00 00 01 01")),
                                   asio::use_awaitable);
        answer = co_await ReadFrame(socket);
        // Given only after the answer has arrived, so a connection with a finished session exists.
        // The call runs inside a handler of the io_context, on the thread that drives the
        // collector.
        collector.HandleCommand("request 500 20 txid 42");
        request = co_await ReadFrame(socket);
        done = true;
      },
      asio::detached);
  // Gives the exchange up to 200 slices of 10 ms, about two seconds. The bound keeps a stalled
  // exchange from hanging the test.
  for (int i = 0; i < 200 && !done; ++i) io.run_for(std::chrono::milliseconds(10));

  // An exception in the coroutine is dropped by asio::detached and shows up only as `done` staying
  // false. Stopping here avoids comparing buffers that were never filled.
  ASSERT_TRUE(done);
  EXPECT_EQ(preface, kPreface);
  EXPECT_EQ(answer, BuildResponseFrame(1, 1, 1, EncodeSessionAnswer({"OK", {}, 7})));
  // The words "txid 42" become a map with one entry: count 1, key length 4, the letters of txid,
  // then code 04 and 42 (2a) in eight bytes.
  EXPECT_EQ(request,
            BuildRequestFrame(2, 2, 500, 20,
                              FromHex("32 00 00 00 01 04 74 78 69 64 04 00 00 00 00 00 00 00 2a")));
  EXPECT_TRUE(HasLine(R"("event":"error","message":"no connection for: request 120 105")"));
  // The fragment stops at the colon because the client's port differs from run to run.
  EXPECT_TRUE(HasLine(R"("conn":1,"event":"connected","peer":"127.0.0.1:)"));
  EXPECT_TRUE(HasLine(R"("conn":1,"event":"preface","ok":true})"));
  EXPECT_TRUE(HasLine(R"("conn":1,"stream":1,"kind":"request","request_id":1,"timeout":4000,)"
                      R"("category":1,"method":1,"value":{"Map":{}}})"));
  EXPECT_TRUE(HasLine(R"("conn":1,"event":"session","request_id":1,"status":1,"answered":"OK",)"
                      R"("assigned_instance_id":7})"));
  EXPECT_TRUE(HasLine(R"("conn":1,"event":"keepalive"})"));
  EXPECT_TRUE(HasLine(R"("conn":1,"event":"sent","stream":2,"request_id":2,"category":500,)"
                      R"("method":20})"));
}

// Runs three bad gateways one after another. Each loop waits for the close before the next client
// starts, which is what makes the connection numbers 1, 2 and 3 predictable.
TEST_F(CollectorServerTest, WrongPrefaceEchoAndOversizedFramesCloseTheConnection) {
  asio::io_context io;
  Collector collector(io, Options{});
  uint16_t port = collector.Listen();
  collector.Start(/*read_stdin=*/false);

  int closed = 0;
  // The arguments are taken by value so that they live in the coroutine frame; references to the
  // temporaries at the calls would dangle once the body resumes. The captures belong to the named
  // lambda, which therefore has to outlive the loops below.
  auto gateway = [&](std::string echo, Bytes after) -> asio::awaitable<void> {
    asio::ip::tcp::socket socket(io);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    std::string preface(kPreface.size(), '\0');
    co_await asio::async_read(socket, asio::buffer(preface), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(echo), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(after), asio::use_awaitable);
    char byte;
    // as_tuple delivers the error as a value instead of throwing, so the expected end of stream
    // can be examined.
    auto [ec, n] = co_await socket.async_read_some(
        asio::buffer(&byte, 1), asio::experimental::as_tuple(asio::use_awaitable));
    // Only an orderly close counts; a reset or a received byte leaves the counter unchanged and
    // fails the test.
    if (ec == asio::error::eof) ++closed;
  };
  asio::co_spawn(io, gateway("HALVOREN5PROTOCOL", {}), asio::detached);
  for (int i = 0; i < 200 && closed < 1; ++i) io.run_for(std::chrono::milliseconds(10));
  // The length 01 00 00 01 is 16777217, one above the limit. A single payload byte follows, so the
  // refusal has to come from the length alone.
  asio::co_spawn(io, gateway(std::string(kPreface), FromHex("01 00 00 01 01")), asio::detached);
  for (int i = 0; i < 200 && closed < 2; ++i) io.run_for(std::chrono::milliseconds(10));
  asio::co_spawn(io, gateway(std::string(kPreface), FromHex("00 00 00 00")), asio::detached);
  for (int i = 0; i < 200 && closed < 3; ++i) io.run_for(std::chrono::milliseconds(10));

  EXPECT_EQ(closed, 3);
  EXPECT_TRUE(HasLine(R"("conn":1,"event":"preface","ok":false,"received":"HALVOREN5PROTOCOL"})"));
  EXPECT_TRUE(HasLine(R"("conn":1,"event":"disconnected","reason":"bad preface echo"})"));
  // The delimiter j is needed because the text itself contains a parenthesis followed by a quote,
  // which would end a plain raw string.
  EXPECT_TRUE(HasLine(
      R"j("conn":2,"event":"error","message":"frame of 16777217 bytes refused (limit 16777216)"})j"));
  EXPECT_TRUE(HasLine(R"("conn":2,"event":"disconnected","reason":"frame too large"})"));
  EXPECT_TRUE(HasLine(R"("conn":3,"event":"error","message":"empty frame"})"));
}

// Checks that counting mode still prints and answers the session, then replaces the printing of
// frames by a running total.
TEST_F(CollectorServerTest, CountingModeAnswersTheSessionThenCountsTransactionRecords) {
  asio::io_context io;
  Options options;
  options.count_transactions = true;
  Collector collector(io, options);
  uint16_t port = collector.Listen();
  collector.Start(/*read_stdin=*/false);

  // After the session: 300 transaction records (kind 6), each after a
  // profile data record (kind 7) and a keep-alive, written in one go.
  Bytes frames;
  // Ids start at 2 because the session request used 1.
  for (uint32_t i = 0; i < 300; ++i) {
    for (uint8_t kind : {7, 6}) {
      Bytes value = {0, 0, 0, kind, 0x16, 0x01, 0x05};
      // The padding grows by 40 bytes per round and wraps at 2000 (1960 at i = 49, 0 at i = 50),
      // so frame boundaries fall at varying places in the collector's reads.
      value.resize(value.size() + 40 * i % 2000, 0);
      Bytes frame = BuildRequestFrame(2 + i, 2 + i, kCategoryAgentData, kMethodPutRawRecord, value);
      frames.insert(frames.end(), frame.begin(), frame.end());
    }
    for (uint8_t b : FromHex("00 00 00 01 01")) frames.push_back(b);
  }
  Bytes answer;
  bool closed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::tcp::socket socket(io);
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                      asio::use_awaitable);
        std::string preface(kPreface.size(), '\0');
        co_await asio::async_read(socket, asio::buffer(preface), asio::use_awaitable);
        co_await asio::async_write(socket, asio::buffer(preface), asio::use_awaitable);
        Bytes session = BuildRequestFrame(1, 1, 1, 1, FromHex("32 00 00 00 00"));
        co_await asio::async_write(socket, asio::buffer(session), asio::use_awaitable);
        answer = co_await ReadFrame(socket);
        co_await asio::async_write(socket, asio::buffer(frames), asio::use_awaitable);
        // Closes only the sending side. The collector sees the end of the stream after the last
        // frame, while this socket can still wait for the collector to close.
        socket.shutdown(asio::ip::tcp::socket::shutdown_send);
        char byte;
        auto [ec, n] = co_await socket.async_read_some(
            asio::buffer(&byte, 1), asio::experimental::as_tuple(asio::use_awaitable));
        closed = ec == asio::error::eof;
      },
      asio::detached);
  for (int i = 0; i < 500 && !closed; ++i) io.run_for(std::chrono::milliseconds(10));

  ASSERT_TRUE(closed);
  EXPECT_EQ(answer, BuildResponseFrame(1, 1, 1, EncodeSessionAnswer({})));
  EXPECT_TRUE(HasLine(R"("conn":1,"event":"session","request_id":1,"status":1,"answered":"OK"})"));
  // The counts grow to 300; no frame after the session is printed.
  constexpr std::string_view kCount = R"("event":"transactions","count":)";
  uint64_t last = 0;
  bool answered = false;
  for (const auto &line : lines_) {
    const auto at = line.find(kCount);
    if (at != std::string::npos) {
      // stoull stops at the first character that is not a digit, so the rest of the JSON line does
      // no harm.
      const uint64_t count = std::stoull(line.substr(at + kCount.size()));
      // Since `last` starts at 0, this refuses a printed count of zero as well as a repeated one.
      EXPECT_GT(count, last);
      last = count;
    } else if (answered) {
      EXPECT_EQ(line.find(R"("stream":)"), std::string::npos) << line;
    }
    // Updated after the checks, so the session line and those before it may mention a stream.
    answered = answered || line.find(R"("event":"session")") != std::string::npos;
  }
  // Counting the profile records too would give 600. The last total has to be printed even though
  // the stream ends right after it.
  EXPECT_EQ(last, 300u);
  EXPECT_TRUE(HasLine(R"("conn":1,"event":"disconnected","reason":"eof"})"));
}

}  // namespace
}  // namespace halvoren::collector
