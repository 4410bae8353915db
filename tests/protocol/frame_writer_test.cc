// FrameWriter over a loopback pair with small socket buffers, so that a
// large write needs many system calls: writers that queue while one is in
// flight must neither interleave nor reorder, and a failure must reach every
// caller whose bytes it hit, and every later one.
#include "protocol/frame_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "protocol/frame.h"
#include "support/io_loop.h"
#include "support/log_capture.h"
#include "support/loopback.h"

namespace halvoren::protocol {
namespace {

using ::halvoren::testing::RunUntil;
using namespace std::chrono_literals;

class FrameWriterTest : public ::testing::Test {
 protected:
  explicit FrameWriterTest(OutboundLimits limits = {})
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        writer_(sender_, limits, &counters_) {
    acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
    sender_.connect(acceptor_.local_endpoint());
    receiver_ = acceptor_.accept();
    sender_.set_option(asio::socket_base::send_buffer_size(4096));
    receiver_->set_option(asio::socket_base::receive_buffer_size(4096));
  }

  // Starts a task that writes `size` bytes of `fill`; its result lands in
  // results_[index].
  void StartWrite(size_t index, size_t size, uint8_t fill) {
    asio::co_spawn(
        io_,
        [this, index, size, fill]() -> asio::awaitable<void> {
          results_[index] =
              co_await writer_.Write(Bytes(wire::ByteBuffer(std::vector<uint8_t>(size, fill))));
        },
        asio::detached);
  }

  // `bytes` handed to the writer as one frame.
  static FrameBatch Bytes(wire::ByteBuffer bytes) {
    return {.bytes = std::move(bytes), .frames = 1, .transactions = 0};
  }

  void StartReceiver() {
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          uint8_t chunk[1024];
          for (;;) {
            auto [ec, n] = co_await receiver_->async_read_some(
                asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable));
            received_.insert(received_.end(), chunk, chunk + n);
            if (ec) break;
          }
        },
        asio::detached);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket sender_{io_};
  std::optional<asio::ip::tcp::socket> receiver_;
  LinkCounters counters_;
  FrameWriter writer_;
  std::vector<std::optional<std::error_code>> results_ =
      std::vector<std::optional<std::error_code>>(16);
  std::vector<uint8_t> received_;
};

TEST_F(FrameWriterTest, QueuedWritesGoOutWholeAndInOrder) {
  constexpr size_t kWriters = 10;
  constexpr size_t kSize = 60000;  // many times the socket buffers
  for (size_t i = 0; i < kWriters; ++i) StartWrite(i, kSize + i, static_cast<uint8_t>(i + 1));
  io_.run_for(20ms);  // nobody reads yet: the first write is stuck, the rest queue
  StartReceiver();
  ASSERT_TRUE(RunUntil(io_, [&] {
    for (size_t i = 0; i < kWriters; ++i) {
      if (!results_[i]) return false;
    }
    return received_.size() == kWriters * kSize + (kWriters - 1) * kWriters / 2;
  }));
  size_t pos = 0;
  for (size_t i = 0; i < kWriters; ++i) {
    EXPECT_FALSE(*results_[i]) << i;
    const size_t size = kSize + i;
    ASSERT_LE(pos + size, received_.size());
    for (size_t k = 0; k < size; ++k) {
      ASSERT_EQ(received_[pos + k], i + 1) << "writer " << i << " byte " << k;
    }
    pos += size;
  }
}

// What a Send for carrying would drop for a full queue goes to the overflow
// sink instead, uncounted as dropped; a Send not for carrying and a Write
// (a report) are dropped as before.
TEST_F(FrameWriterTest, OverflowOfCarryableSendsGoesToTheSink) {
  constexpr size_t kSize = 16 << 10;
  std::vector<FrameBatch> taken;
  FrameWriter writer(
      sender_,
      OutboundLimits{.max_queued_bytes = 64 << 10, .stall_wait = 50ms, .drop_log_period = 10s},
      &counters_, {}, [&taken](const FrameBatch& batch) {
        taken.push_back(batch);
        return true;
      });
  testing::LogCapture log;
  // Nobody reads: the queue fills, first in the socket, then in the writer.
  for (int i = 0; i < 40; ++i) {
    writer.Send(Bytes(wire::ByteBuffer(std::vector<uint8_t>(kSize, 1))), nullptr, /*carry=*/true);
    io_.poll();
  }
  ASSERT_GT(taken.size(), 0u);
  EXPECT_EQ(counters_.frames_dropped, 0u);
  for (const FrameBatch& batch : taken) EXPECT_EQ(batch.bytes.Remaining(), kSize);
  const size_t sunk = taken.size();
  writer.Send(Bytes(wire::ByteBuffer(std::vector<uint8_t>(kSize, 2))), nullptr, /*carry=*/false);
  EXPECT_EQ(counters_.frames_dropped, 1u);
  std::optional<std::error_code> report;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        report = co_await writer.Write(Bytes(wire::ByteBuffer(std::vector<uint8_t>(kSize, 3))));
      },
      asio::detached);
  ASSERT_TRUE(RunUntil(io_, [&] { return report.has_value(); }));
  EXPECT_EQ(counters_.frames_dropped, 2u);
  EXPECT_EQ(taken.size(), sunk);
}

TEST_F(FrameWriterTest, FailureReachesTheWritersItHitAndSticks) {
  StartReceiver();
  StartWrite(0, 100, 1);
  ASSERT_TRUE(RunUntil(io_, [&] { return results_[0].has_value(); }));
  EXPECT_FALSE(*results_[0]) << "written before the failure";
  ASSERT_TRUE(RunUntil(io_, [&] { return received_.size() == 100; }));

  receiver_->set_option(asio::socket_base::linger(true, 0));
  receiver_->close();  // reset
  // Writes until one fails (the reset may take a moment to arrive).
  size_t next = 1;
  while (next < 12) {
    StartWrite(next, 200000, 2);
    StartWrite(next + 1, 10, 3);  // queued behind it
    ASSERT_TRUE(RunUntil(io_, [&] { return results_[next] && results_[next + 1]; }));
    if (*results_[next]) break;
    next += 2;
  }
  ASSERT_LT(next, 12u) << "no write failed";
  const std::error_code error = writer_.Error();
  ASSERT_TRUE(error);
  EXPECT_EQ(*results_[next], error);
  EXPECT_EQ(*results_[next + 1], error);
  StartWrite(15, 1, 4);  // after the failure: fails at once, the same way
  ASSERT_TRUE(RunUntil(io_, [&] { return results_[15].has_value(); }));
  EXPECT_EQ(*results_[15], error);
}

// A write the socket takes whole returns with nothing queued; one it takes
// only in part queues the rest. Either way each frame counts once.
TEST_F(FrameWriterTest, FramesCountOnceWhetherWrittenAtOnceOrInParts) {
  StartReceiver();
  FrameBatch three_frames{.bytes = {}, .frames = 3, .transactions = 0};
  for (uint8_t fill : {1, 2, 3}) {
    three_frames.bytes.AppendU32(5);
    three_frames.bytes.Append(std::vector<uint8_t>(5, fill));
  }
  FrameBatch large_frame{.bytes = {}, .frames = 1, .transactions = 0};
  large_frame.bytes.AppendU32(200000);  // many times the socket buffers: written in parts
  large_frame.bytes.Append(std::vector<uint8_t>(200000, 4));
  std::vector<std::pair<std::error_code, size_t>> after;  // result, bytes then queued
  uint64_t writes_after_first = 0;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        for (FrameBatch* b : {&three_frames, &large_frame}) {
          const std::error_code ec = co_await writer_.Write(std::move(*b));
          after.emplace_back(ec, writer_.QueuedBytes());
          if (after.size() == 1) writes_after_first = counters_.link_writes;
        }
      },
      asio::detached);
  ASSERT_TRUE(RunUntil(io_, [&] { return after.size() == 2 && received_.size() == 27 + 200004; }));
  EXPECT_EQ(after[0], (std::pair<std::error_code, size_t>{{}, 0}));
  EXPECT_FALSE(after[1].first);
  ASSERT_TRUE(RunUntil(io_, [&] { return writer_.QueuedBytes() == 0; }));
  EXPECT_EQ(counters_.frames_sent, 4u);
  EXPECT_EQ(counters_.bytes_sent, 27u + 200004u);
  // The three small frames left in one system call; the large one in several.
  EXPECT_EQ(writes_after_first, 1u);
  EXPECT_GT(counters_.link_writes, 2u);
  for (size_t k = 27 + 4; k < received_.size(); ++k) ASSERT_EQ(received_[k], 4) << k;
}

// LastDrained marks when the queue last went from empty to holding bytes, or
// bytes last left it: it starts when bytes queue, moves on as the data
// server takes them, and starts anew when a drained queue fills again.
TEST_F(FrameWriterTest, LastDrainedFollowsTheQueue) {
  const auto before_first = std::chrono::steady_clock::now();
  StartWrite(0, 200000, 1);  // many times the socket buffers: most of it queues
  ASSERT_TRUE(RunUntil(io_, [&] { return writer_.QueuedBytes() > 0; }));
  const auto since = writer_.LastDrained();
  EXPECT_GE(since, before_first);
  EXPECT_LE(since, std::chrono::steady_clock::now());

  // The last bytes leave only once the data server reads.
  StartReceiver();
  ASSERT_TRUE(RunUntil(io_, [&] { return writer_.QueuedBytes() == 0 && results_[0].has_value(); }));
  EXPECT_GT(writer_.LastDrained(), since);

  const auto before_second = std::chrono::steady_clock::now();
  StartWrite(2, 200000, 3);
  // Runs after the write has queued its rest and before the flush task
  // takes any of it (tasks start in the order they were spawned).
  std::optional<std::pair<size_t, std::chrono::steady_clock::time_point>> probe;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        probe.emplace(writer_.QueuedBytes(), writer_.LastDrained());
        co_return;
      },
      asio::detached);
  ASSERT_TRUE(RunUntil(io_, [&] { return probe.has_value(); }));
  EXPECT_GT(probe->first, 0u);
  EXPECT_GE(probe->second, before_second);
  ASSERT_TRUE(RunUntil(io_, [&] { return received_.size() == 400000; }));
}

// Sends only queue: the frames of every handler that ran in one wake-up
// leave in one system call, in the order sent, and a Write after them goes
// behind them.
TEST_F(FrameWriterTest, SendsOfOneWakeUpLeaveInOneWriteInOrder) {
  StartReceiver();
  constexpr size_t kSenders = 5;
  for (size_t i = 0; i < kSenders; ++i) {
    asio::post(io_, [this, i] {
      FrameBatch frame = Bytes(wire::ByteBuffer(std::vector<uint8_t>(100, uint8_t(i + 1))));
      frame.transactions = 1;
      writer_.Send(frame);
      EXPECT_EQ(counters_.link_writes, 0u) << "a Send never writes by itself";
    });
  }
  std::optional<std::error_code> written;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        // Runs after the five senders: its bytes leave with theirs.
        written = co_await writer_.Write(Bytes(wire::ByteBuffer(std::vector<uint8_t>(10, 9))));
      },
      asio::detached);
  ASSERT_TRUE(RunUntil(io_, [&] { return received_.size() == kSenders * 100 + 10; }));
  ASSERT_TRUE(RunUntil(io_, [&] { return written.has_value(); }));
  EXPECT_FALSE(*written);
  EXPECT_EQ(counters_.link_writes, 1u);
  EXPECT_EQ(counters_.frames_sent, kSenders + 1);
  EXPECT_EQ(counters_.transactions_sent, kSenders);
  EXPECT_EQ(writer_.QueuedBytes(), 0u);
  for (size_t k = 0; k < received_.size(); ++k) {
    ASSERT_EQ(received_[k], k < kSenders * 100 ? k / 100 + 1 : 9) << k;
  }

  // A later wake-up: a new write.
  asio::post(io_, [this] { writer_.Send(Bytes(wire::ByteBuffer(std::vector<uint8_t>(7, 1)))); });
  ASSERT_TRUE(RunUntil(io_, [&] { return received_.size() == kSenders * 100 + 17; }));
  EXPECT_EQ(counters_.link_writes, 2u);
}

// A wake-up whose frames reach 64 KiB writes them then, without waiting for
// its end; what follows goes out with the next write.
TEST_F(FrameWriterTest, AWakeUpsFramesAreWrittenOnceTheyReach64KiB) {
  StartReceiver();
  constexpr size_t kFrame = 30 * 1024;
  std::vector<uint64_t> writes_after;
  asio::post(io_, [&] {
    for (uint8_t i = 1; i <= 3; ++i) {
      writer_.Send(Bytes(wire::ByteBuffer(std::vector<uint8_t>(kFrame, i))));
      writes_after.push_back(counters_.link_writes);
    }
  });
  ASSERT_TRUE(RunUntil(io_, [&] { return received_.size() == 3 * kFrame; }));
  // 30 and 60 KiB wait for the wake-up's end; 90 KiB leave at once.
  EXPECT_EQ(writes_after, (std::vector<uint64_t>{0, 0, 1}));
  EXPECT_EQ(counters_.frames_sent, 3u);
  for (size_t k = 0; k < received_.size(); k += 1024) {
    ASSERT_EQ(received_[k], k / kFrame + 1) << k;
  }
}

// After a failed write every Send is counted as abandoned, and the owner is
// told once, after the call that met the failure.
TEST_F(FrameWriterTest, SendsAfterAFailureAreAbandonedAndTheFailureToldOnce) {
  int told = 0;
  FrameWriter writer(sender_, {}, &counters_, [&told] { ++told; });
  receiver_->set_option(asio::socket_base::linger(true, 0));
  receiver_->close();  // reset
  // Sends until one meets the reset (it may take a moment to arrive).
  uint64_t handed_over = 0;
  for (int i = 0; i < 200 && !writer.Error(); ++i) {
    ++handed_over;
    writer.Send(
        {.bytes = wire::ByteBuffer(std::vector<uint8_t>(1000, 1)), .frames = 2, .transactions = 1});
    ASSERT_TRUE(RunUntil(io_, [&] { return writer.QueuedBytes() == 0 || writer.Error(); }));
  }
  ASSERT_TRUE(writer.Error()) << "no write failed";
  ASSERT_TRUE(RunUntil(io_, [&] { return told == 1; }));
  const uint64_t abandoned = counters_.transactions_abandoned;
  EXPECT_GE(abandoned, 1u);
  const uint64_t frames_abandoned = counters_.frames_abandoned;
  writer.Send(
      {.bytes = wire::ByteBuffer(std::vector<uint8_t>(10, 1)), .frames = 3, .transactions = 2});
  handed_over += 2;
  EXPECT_EQ(counters_.transactions_abandoned, abandoned + 2);
  EXPECT_EQ(counters_.frames_abandoned, frames_abandoned + 3);
  io_.poll();
  EXPECT_EQ(told, 1);
  // Every transaction handed over is either sent or abandoned.
  EXPECT_EQ(counters_.transactions_sent + counters_.transactions_abandoned, handed_over);
}

// A data server that stops reading: callers are never held past the stall
// wait, frames queue up to the bound and the rest are dropped and counted;
// when it reads again the queued frames arrive whole and in order.
class StalledFrameWriterTest : public FrameWriterTest {
 protected:
  static constexpr size_t kMaxQueued = 256 * 1024;
  StalledFrameWriterTest()
      : FrameWriterTest(OutboundLimits{.max_queued_bytes = kMaxQueued,
                                       .stall_wait = std::chrono::milliseconds(50),
                                       .drop_log_period = std::chrono::milliseconds(0)}) {}

  // One frame: a 4-byte length and `size` bytes of `fill`.
  static FrameBatch Frame(size_t size, uint8_t fill) {
    wire::ByteBuffer b;
    b.AppendU32(static_cast<uint32_t>(size));
    b.Append(std::vector<uint8_t>(size, fill));
    return Bytes(std::move(b));
  }
};

TEST_F(StalledFrameWriterTest, CallersGoOnWhileTheLinkIsStalledAndQueuedFramesLeaveInOrder) {
  testing::LogCapture log;
  constexpr size_t kFrames = 60;
  constexpr size_t kSize = 20000;  // 60 x 20 KB: far more than the queue and the socket hold
  std::vector<uint64_t> queued_after;
  bool done = false;
  // One task writes every frame in turn, as one slave's commands would: it
  // only gets through them all if no write holds it while nobody reads.
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        for (size_t i = 0; i < kFrames; ++i) {
          const std::error_code ec = co_await writer_.Write(Frame(kSize, static_cast<uint8_t>(i)));
          EXPECT_FALSE(ec) << i;
          queued_after.push_back(writer_.QueuedBytes());
        }
        done = true;
      },
      asio::detached);
  ASSERT_TRUE(RunUntil(io_, [&] { return done; })) << "a write waited on the stalled link";
  EXPECT_TRUE(writer_.Stalled());
  for (uint64_t q : queued_after) EXPECT_LE(q, kMaxQueued);
  ASSERT_GT(writer_.DroppedFrames(), 0u);
  EXPECT_EQ(writer_.DroppedBytes(), writer_.DroppedFrames() * (kSize + 4));
  EXPECT_TRUE(
      log.Contains("data server stalled: outbound queue full (262144 bytes), dropping frames"))
      << log.Text();
  bool progress_logged = false;
  for (const std::string& m : log.Messages()) {
    progress_logged |= m.starts_with("data server stalled: ") && m.ends_with(" dropped so far");
  }
  EXPECT_TRUE(progress_logged) << log.Text();

  StartReceiver();
  const size_t delivered = kFrames - writer_.DroppedFrames();
  ASSERT_TRUE(RunUntil(io_, [&] { return received_.size() == delivered * (kSize + 4); }));
  ASSERT_TRUE(RunUntil(io_, [&] { return !writer_.Stalled(); }));
  EXPECT_EQ(writer_.QueuedBytes(), 0u);
  EXPECT_TRUE(log.Contains(
      fmt::format("data server link drained: {} frames ({} bytes) dropped during the stall",
                  writer_.DroppedFrames(), writer_.DroppedBytes())))
      << log.Text();
  // Frames arrive whole, in the order written: each one's fill is above the
  // one before it (dropped frames leave gaps, never a reordering).
  int last_fill = -1;
  for (size_t pos = 0; pos < received_.size(); pos += kSize + 4) {
    const uint8_t fill = received_[pos + 4];
    EXPECT_GT(int{fill}, last_fill) << "frame at " << pos;
    for (size_t k = 0; k < kSize; ++k) ASSERT_EQ(received_[pos + 4 + k], fill) << pos;
    last_fill = fill;
  }

  // The link carries on normally: a new write waits for its bytes again.
  std::optional<std::error_code> after;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { after = co_await writer_.Write(Frame(10, 0xEE)); },
      asio::detached);
  ASSERT_TRUE(RunUntil(io_, [&] { return after.has_value(); }));
  EXPECT_FALSE(*after);
  ASSERT_TRUE(RunUntil(io_, [&] { return received_.size() == delivered * (kSize + 4) + 14; }));
  EXPECT_FALSE(writer_.Stalled());

  // The gateway's counters saw the same: every frame either sent or dropped.
  EXPECT_EQ(counters_.frames_dropped, writer_.DroppedFrames());
  EXPECT_EQ(counters_.bytes_dropped, writer_.DroppedBytes());
  EXPECT_EQ(counters_.frames_sent, delivered + 1);
  EXPECT_EQ(counters_.bytes_sent, delivered * (kSize + 4) + 14);
}

// Frames given up with a connection: the request frames of batches marked
// for carrying that no byte of reached the socket are kept, in order, and
// nothing the socket took is kept; answers and keep-alives are abandoned.
class CarryFrameWriterTest : public FrameWriterTest {
 protected:
  CarryFrameWriterTest()
      : FrameWriterTest(OutboundLimits{.max_queued_bytes = 1 << 20,
                                       .stall_wait = std::chrono::milliseconds(50),
                                       .drop_log_period = std::chrono::milliseconds(0)}) {}

  // A batch of one request frame whose stream id, request id and payload
  // tell `seq`, carrying one transaction.
  static FrameBatch Request(uint32_t seq, size_t size = 700) {
    FrameBatch batch{.bytes = {}, .frames = 1, .transactions = 1};
    wire::ByteBuffer value(std::vector<uint8_t>(size, static_cast<uint8_t>(seq)));
    EXPECT_TRUE(AppendRequestFrame(batch.bytes, seq, 722, 2, RequestValue(&value)));
    return batch;
  }
  static FrameBatch Answer(uint32_t seq) {
    FrameBatch batch{.bytes = {}, .frames = 1, .transactions = 0};
    AppendFrame(batch.bytes, seq, std::vector<uint8_t>{0x01, 0, 0, 0, 9, 0x01, 0x00});
    return batch;
  }

  // Everything the peer received once the sender is closed.
  std::vector<uint8_t> DrainPeer() {
    std::error_code ec;
    sender_.close(ec);
    std::vector<uint8_t> all;
    uint8_t chunk[4096];
    for (int i = 0; i < 100000; ++i) {
      const size_t n = receiver_->read_some(asio::buffer(chunk), ec);
      all.insert(all.end(), chunk, chunk + n);
      if (ec) break;
    }
    return all;
  }
};

TEST_F(CarryFrameWriterTest, AbandonKeepsWhatNeverReachedTheSocketOnceAndInOrder) {
  // Nobody reads: the socket buffers fill and the rest queues.
  constexpr uint32_t kRequests = 120;
  uint64_t frames = 0;
  for (uint32_t seq = 1; seq <= kRequests; ++seq) {
    writer_.Send(Request(seq), nullptr, /*carry=*/true);
    ++frames;
    if (seq % 10 == 0) {
      writer_.Send(Answer(1000 + seq));  // an answer: never carried
      ++frames;
    }
    io_.poll();
  }
  ASSERT_TRUE(RunUntil(io_, [&] { return writer_.QueuedBytes() > 0; }));
  writer_.Abandon();
  FrameBatch carried = writer_.TakeCarried();
  EXPECT_TRUE(writer_.TakeCarried().bytes.Empty()) << "handed out once";

  std::vector<uint8_t> rest;
  const std::vector<testing::PeerFrame> got = testing::ParseFrames(DrainPeer(), &rest);
  const std::vector<testing::PeerFrame> kept = testing::ParseFrames(carried.bytes.Bytes());
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.size(), carried.frames);
  std::vector<uint32_t> seen;
  for (const auto& f : got) seen.push_back(f.stream_id);
  const size_t whole_received = seen.size();
  for (const auto& f : kept) {
    EXPECT_EQ(f.payload[0], 0x00) << "only requests are carried";
    EXPECT_LT(f.stream_id, 1000u);
    seen.push_back(f.stream_id);
  }
  // Received whole, then carried: every id once, in the order sent (an
  // answer went right after request id - 1000); at most one frame (the one
  // cut by the socket) is missing between the two.
  auto order = [](uint32_t id) { return id < 1000 ? 2 * id : 2 * (id - 1000) + 1; };
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(order(seen[i - 1]), order(seen[i])) << i;
  uint32_t missing_requests = kRequests;
  for (uint32_t id : seen) missing_requests -= id < 1000 ? 1 : 0;
  const bool cut = !rest.empty();
  EXPECT_LE(missing_requests, cut ? 1u : 0u);
  EXPECT_GT(whole_received, 0u);
  // The ledger: each frame and transaction once.
  EXPECT_EQ(counters_.frames_sent + counters_.frames_abandoned + carried.frames, frames);
  EXPECT_EQ(counters_.transactions_sent + counters_.transactions_abandoned + carried.transactions,
            kRequests);
  EXPECT_EQ(carried.transactions, kept.size()) << "one transaction per whole batch kept";
}

TEST_F(CarryFrameWriterTest, AfterAFailureCarriedSendsAreKeptWithinTheBoundAndOthersAbandoned) {
  receiver_->set_option(asio::socket_base::linger(true, 0));
  receiver_->close();  // reset
  for (uint32_t seq = 1; seq <= 200 && !writer_.Error(); ++seq) {
    writer_.Send(Answer(seq));
    ASSERT_TRUE(RunUntil(io_, [&] { return writer_.QueuedBytes() == 0 || writer_.Error(); }));
  }
  ASSERT_TRUE(writer_.Error());
  const LinkCounters before = counters_;
  writer_.Send(Request(1), nullptr, /*carry=*/true);
  writer_.Send(Answer(2), nullptr, /*carry=*/false);
  // Over the bound of 1 MiB: dropped and counted.
  constexpr uint32_t kBig = 2000;
  for (uint32_t seq = 3; seq < kBig; ++seq) writer_.Send(Request(seq), nullptr, true);
  FrameBatch carried = writer_.TakeCarried();
  const std::vector<testing::PeerFrame> kept = testing::ParseFrames(carried.bytes.Bytes());
  ASSERT_GE(kept.size(), 2u);
  EXPECT_EQ(kept[0].stream_id, 1u);
  EXPECT_EQ(kept[1].stream_id, 3u);
  EXPECT_LE(carried.bytes.Size(), size_t{1} << 20);
  EXPECT_EQ(counters_.frames_abandoned, before.frames_abandoned + 1) << "the answer";
  EXPECT_GT(counters_.frames_dropped, 0u);
  EXPECT_EQ(carried.frames + counters_.frames_dropped - before.frames_dropped, kBig - 2);
  EXPECT_EQ(carried.transactions + counters_.transactions_dropped - before.transactions_dropped,
            kBig - 2);
}

}  // namespace
}  // namespace halvoren::protocol
