// BufferedReader over a real socket pair: exact reads across buffer refills,
// decoding in place (Peek, Consume) and bodies read straight into their
// memory with what follows buffered, the end of the stream remembered (a read after the end must
// not wait for an event that never comes), and buffers held only while bytes are.
#include "utils/buffered_reader.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/io_loop.h"

namespace halvoren::utils {
namespace {

using ::halvoren::testing::RunUntil;
using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;

class BufferedReaderTest : public ::testing::Test {
 protected:
  BufferedReaderTest() : ours_(io_), theirs_(io_), reader_(ours_) {
    asio::local::connect_pair(ours_, theirs_);
  }

  void PeerWrites(const std::string& bytes) { asio::write(theirs_, asio::buffer(bytes)); }
  void PeerCloses() { theirs_.close(); }

  // Runs one ReadExact of n bytes; nullopt when it did not complete within a
  // generous bound (it waits for an event that never comes).
  std::optional<std::error_code> Read(size_t n, std::string* out = nullptr) {
    std::vector<uint8_t> dst(n);
    std::optional<std::error_code> result;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { result = co_await reader_.ReadExact(dst.data(), n); },
        asio::detached);
    RunUntil(io_, [&] { return result.has_value(); });
    if (out && result && !*result) out->assign(dst.begin(), dst.end());
    return result;
  }

  std::optional<std::error_code> Skip(uint64_t n) {
    std::optional<std::error_code> result;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { result = co_await reader_.Skip(n); }, asio::detached);
    RunUntil(io_, [&] { return result.has_value(); });
    return result;
  }

  asio::io_context io_;
  Socket ours_;
  Socket theirs_;
  BufferedReader<Socket> reader_;
};

TEST_F(BufferedReaderTest, ReadsExactCountsAcrossRefillsAndLargeReads) {
  std::string sent;
  for (int i = 0; i < 20000; ++i) sent.push_back(static_cast<char>('a' + i % 23));
  PeerWrites(sent);
  std::string got, piece;
  // Small reads through the buffer, one that straddles a refill, and one
  // larger than the buffer (read straight into the destination).
  for (size_t n : {1u, 4095u, 7u, 9000u, 3u, 6894u}) {
    ASSERT_EQ(Read(n, &piece), std::error_code{}) << n;
    got += piece;
  }
  EXPECT_EQ(got, sent);
}

TEST_F(BufferedReaderTest, SkipDiscardsExactlyTheCountAndKeepsWhatFollows) {
  PeerWrites(std::string(10000, 'x') + "next");
  ASSERT_EQ(Skip(10000), std::error_code{});
  std::string piece;
  ASSERT_EQ(Read(4, &piece), std::error_code{});
  EXPECT_EQ(piece, "next");
}

// A read issued after the stream has reported its end, for each way of
// meeting the end: a buffered read, a large direct read, a skip.
struct EndCase {
  const char* name;
  size_t sent;   // bytes the peer writes before closing
  size_t first;  // the read (or skip) that meets the end
  bool skip;
};

class BufferedReaderEndTest : public BufferedReaderTest,
                              public ::testing::WithParamInterface<EndCase> {};

TEST_P(BufferedReaderEndTest, EveryReadAfterTheEndReturnsItAtOnce) {
  const EndCase& c = GetParam();
  PeerWrites(std::string(c.sent, 'q'));
  PeerCloses();
  std::optional<std::error_code> first = c.skip ? Skip(c.first) : Read(c.first);
  ASSERT_TRUE(first.has_value()) << "the read that meets the end never completed";
  EXPECT_EQ(*first, asio::error::eof);
  for (size_t n : {1u, 4u, 5000u}) {
    std::optional<std::error_code> later = Read(n);
    ASSERT_TRUE(later.has_value()) << "a read of " << n << " after the end waits forever";
    EXPECT_EQ(*later, asio::error::eof);
  }
  std::optional<std::error_code> later_skip = Skip(10);
  ASSERT_TRUE(later_skip.has_value());
  EXPECT_EQ(*later_skip, asio::error::eof);
  EXPECT_EQ(reader_.Ended(), asio::error::eof);
  EXPECT_FALSE(reader_.HoldsBuffer());
}

INSTANTIATE_TEST_SUITE_P(Ends, BufferedReaderEndTest,
                         ::testing::Values(EndCase{"BufferedBodyCutShort", 50, 200, false},
                                           EndCase{"LargeBodyCutShort", 4000, 8000, false},
                                           EndCase{"NothingLeft", 0, 1, false},
                                           EndCase{"SkipCutShort", 300, 9000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BufferedReaderTest, HoldsABufferOnlyWhileBytesAreBuffered) {
  PeerWrites("abcdef");
  std::string piece;
  ASSERT_EQ(Read(2, &piece), std::error_code{});
  EXPECT_TRUE(reader_.HoldsBuffer());  // "cdef" still buffered
  EXPECT_EQ(reader_.Buffered(), 4u);
  ASSERT_EQ(Read(4, &piece), std::error_code{});
  EXPECT_EQ(piece, "cdef");
  EXPECT_FALSE(reader_.HoldsBuffer());

  // Waiting on an idle socket holds no buffer either; the bytes that end the
  // wait are read whole.
  std::vector<uint8_t> dst(3);
  std::optional<std::error_code> result;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { result = co_await reader_.ReadExact(dst.data(), 3); },
      asio::detached);
  io_.restart();
  io_.poll();
  EXPECT_FALSE(result.has_value());
  EXPECT_FALSE(reader_.HoldsBuffer());
  PeerWrites("xyz");
  RunUntil(io_, [&] { return result.has_value(); });
  ASSERT_EQ(result, std::error_code{});
  EXPECT_EQ(std::string(dst.begin(), dst.end()), "xyz");
  EXPECT_FALSE(reader_.HoldsBuffer());
}

// Decoding in place: one Fill takes every byte the socket holds (up to a
// buffer), Peek shows them, Consume hands them out, and the buffer goes
// back once all are.
TEST_F(BufferedReaderTest, FillTakesWhatTheSocketHoldsForPeekAndConsume) {
  PeerWrites(
      "one"
      "two"
      "three");
  std::optional<std::error_code> filled;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { filled = co_await reader_.Fill(); }, asio::detached);
  RunUntil(io_, [&] { return filled.has_value(); });
  ASSERT_EQ(filled, std::error_code{});
  const std::span<const uint8_t> bytes = reader_.Peek();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "onetwothree");
  reader_.Consume(3);
  std::string piece;
  ASSERT_EQ(Read(3, &piece), std::error_code{});
  EXPECT_EQ(piece, "two");
  EXPECT_EQ(reader_.Buffered(), 5u);
  reader_.Consume(5);
  EXPECT_FALSE(reader_.HoldsBuffer());
  EXPECT_TRUE(reader_.Peek().empty());
}

// TryReadInto: a body straight into its memory and the bytes after it into
// the buffer, in one read; an empty socket asks for a wait; the end is
// remembered and nothing is taken.
TEST_F(BufferedReaderTest, TryReadIntoFillsTheBodyAndBuffersWhatFollows) {
  std::vector<uint8_t> body(6000);
  auto none = reader_.TryReadInto(body.data(), body.size());
  EXPECT_TRUE(none.would_block);
  EXPECT_EQ(none.taken, 0u);
  EXPECT_FALSE(reader_.HoldsBuffer());

  const std::string part(2500, 'b');
  PeerWrites(part);
  auto first = reader_.TryReadInto(body.data(), body.size());
  EXPECT_FALSE(first.would_block);
  ASSERT_EQ(first.taken, part.size());
  EXPECT_EQ(reader_.Buffered(), 0u);
  EXPECT_FALSE(reader_.HoldsBuffer());

  PeerWrites(std::string(3500, 'c') + "next message");
  auto rest = reader_.TryReadInto(body.data() + first.taken, body.size() - first.taken);
  ASSERT_EQ(rest.taken, 3500u);
  EXPECT_EQ(std::string(body.begin(), body.end()), part + std::string(3500, 'c'));
  const std::span<const uint8_t> after = reader_.Peek();
  EXPECT_EQ(std::string(after.begin(), after.end()), "next message");
  reader_.Consume(after.size());

  PeerCloses();
  auto end = reader_.TryReadInto(body.data(), body.size());
  EXPECT_FALSE(end.would_block);
  EXPECT_EQ(end.taken, 0u);
  EXPECT_EQ(reader_.Ended(), asio::error::eof);
  EXPECT_FALSE(reader_.HoldsBuffer());
  std::optional<std::error_code> later = Read(1);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, asio::error::eof);
}

}  // namespace
}  // namespace halvoren::utils
