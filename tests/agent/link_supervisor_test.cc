// LinkSupervisor with a fake attempt that connects to the test's own loopback
// listener (or fails on request): how reports of broken links, refusals and
// stalls turn into attempts, and which reports change nothing.
#include "agent/link_supervisor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "protocol/dead_peer.h"
#include "protocol/frame.h"
#include "support/loopback.h"
#include "utils/coding.h"

namespace halvoren::agent {
namespace {

using protocol::TavixProtocol;
using State = LinkSupervisor::State;
using ::halvoren::testing::TaskResult;
using namespace std::chrono_literals;

// Runs a real supervisor on the fixture's io_. Every connection an attempt opens is kept in made_
// and the listener's end of it in peers_, both in order of opening, so made_[0] and peers_[0] are
// the two ends of one link. Nothing moves unless a test drives io_, through RunUntil or poll.
class LinkSupervisorTest : public ::halvoren::testing::LoopbackTest {
 protected:
  void Start(LinkSupervisor::Policy policy) {
    link_ = std::make_unique<LinkSupervisor>(
        io_.get_executor(),
        [this]() -> asio::awaitable<std::shared_ptr<TavixProtocol>> {
          // Each throw is one failed attempt for the supervisor, so fail_next_ = 2 makes the third
          // attempt the first to connect. Set it before Start.
          if (fail_next_ > 0) {
            --fail_next_;
            throw Failure("data server connection error");
          }
          protocol::ConnectionOptions options;
          options.counters = &counters_;
          options.keep_alive_period = std::chrono::hours(1);
          auto conn = co_await TavixProtocol::New(io_.get_executor(), "127.0.0.1",
                                                  acceptor_.local_endpoint().port(), options);
          // Told before the attempt returns, so that reports about conn have a link to refer to
          // from the moment it exists. made_ keeps its own reference, which lets tests ask
          // Disposed() after the supervisor has moved on.
          link_->Opened(conn);
          made_.push_back(conn);
          co_return conn;
        },
        policy, reconnections_, counters_, &carry_);
    AcceptPeers();
    SpawnAwaitable(link_->Run(), run_);
  }

  void AcceptPeers() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      peers_.push_back(std::make_unique<asio::ip::tcp::socket>(std::move(s)));
      AcceptPeers();
    });
  }

  // Runs until the supervisor holds its `n`th connection.
  bool HoldsConnection(size_t n) {
    // Being in made_ is not enough: current() must be that very connection, so the wait fails if
    // the supervisor has dropped it or gone on to another.
    return RunUntil([&] { return made_.size() >= n && link_->current() == made_[n - 1]; });
  }

  void TearDown() override {
    // Run is a coroutine working on link_, counters_ and carry_, so it is brought to its end here,
    // before the fixture destroys them.
    if (link_) link_->Stop();
    RunUntil([&] { return run_.done; });
  }

  // Bytes a peer has received so far, read without waiting.
  static void ReadAvailable(asio::ip::tcp::socket& peer, std::vector<uint8_t>& into) {
    // available() comes first because read_some on a socket without data could block the thread
    // that also runs the gateway's side. The buffer grows by n and is then cut to what was read,
    // back to its old size if the read failed.
    std::error_code ec;
    const size_t n = peer.available(ec);
    if (ec || n == 0) return;
    const size_t old = into.size();
    into.resize(old + n);
    into.resize(old + peer.read_some(asio::buffer(into.data() + old, n), ec));
  }

  protocol::LinkCounters counters_;
  CarryOver carry_{size_t{8} << 20, counters_};
  uint64_t reconnections_ = 0;
  int fail_next_ = 0;
  std::vector<std::shared_ptr<TavixProtocol>> made_;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> peers_;
  std::unique_ptr<LinkSupervisor> link_;
  ::halvoren::testing::TaskResult run_;
};

// With both periods at an hour, a second attempt within a test can come neither from the retry
// delay nor from a stall, only from the path under test.
constexpr LinkSupervisor::Policy kNoRetrySoon{.retry = {.retry_delay = std::chrono::hours(1)},
                                              .stall_deadline = std::chrono::hours(1)};

TEST_F(LinkSupervisorTest, ManyReportsOfOneBrokenLinkCostOneReconnection) {
  Start(kNoRetrySoon);
  ASSERT_TRUE(HoldsConnection(1));
  EXPECT_EQ(link_->state(), State::kAwaitingSession);
  link_->SessionConfirmed(made_[0]);
  ASSERT_EQ(link_->confirmed(), made_[0]);

  // A slave, a loop and the reader all meet the same failure.
  for (int i = 0; i < 3; ++i) link_->ReportBroken(made_[0]);
  // No RunUntil stands between the reports and these checks: the first report takes effect inside
  // the call, not on a later turn of io_.
  EXPECT_EQ(link_->confirmed(), nullptr) << "commands are discarded from the first report on";
  EXPECT_TRUE(made_[0]->Disposed());
  // A confirmed link that broke is replaced at once, not after retry_delay.
  ASSERT_TRUE(HoldsConnection(2));
  EXPECT_EQ(link_->attempts(), 2u);
  EXPECT_EQ(reconnections_, 1u);

  // A late report about the replaced connection changes nothing.
  link_->SessionConfirmed(made_[1]);
  // Reports name the connection they are about, and made_[0] is no longer current, so neither its
  // failure nor its confirmation may touch made_[1]. The 100 ms below give a wrongly started
  // attempt time to show.
  link_->ReportBroken(made_[0]);
  link_->SessionConfirmed(made_[0]);
  EXPECT_EQ(link_->state(), State::kConfirmed);
  EXPECT_EQ(link_->confirmed(), made_[1]);
  EXPECT_FALSE(made_[1]->Disposed());
  EXPECT_FALSE(RunUntil([&] { return link_->attempts() > 2; }, 100ms));
  EXPECT_EQ(reconnections_, 1u);
}

TEST_F(LinkSupervisorTest, FailedAttemptsWaitTheRetryDelay) {
  fail_next_ = 2;
  Start({.retry = {.retry_delay = std::chrono::milliseconds(20)},
         .stall_deadline = std::chrono::hours(1)});
  ASSERT_TRUE(HoldsConnection(1));
  EXPECT_EQ(link_->attempts(), 3u);
  EXPECT_EQ(reconnections_, 0u) << "retries are not reconnections";
}

TEST_F(LinkSupervisorTest, LinkThatBreaksBeforeItsSessionIsRetriedAfterTheDelay) {
  Start(kNoRetrySoon);
  ASSERT_TRUE(HoldsConnection(1));
  // The same report on a confirmed link would bring a new attempt without the hour's wait. Without
  // a session the link counts like a failed attempt and waits retry_delay.
  link_->ReportBroken(made_[0]);
  EXPECT_EQ(link_->state(), State::kBroken);
  // The next attempt waits an hour: none within this test.
  EXPECT_FALSE(RunUntil([&] { return link_->attempts() > 1; }, 100ms));
  EXPECT_EQ(link_->state(), State::kBroken);
}

TEST_F(LinkSupervisorTest, RefusedSessionStartsNoNewAttempt) {
  // The 1 ms retry delay makes the last check telling: if a refusal were handled like a break, the
  // next attempt would come long before its 100 ms are over.
  Start({.retry = {.retry_delay = std::chrono::milliseconds(1)},
         .stall_deadline = std::chrono::hours(1)});
  ASSERT_TRUE(HoldsConnection(1));
  link_->SessionRefused(made_[0]);
  EXPECT_EQ(link_->state(), State::kRefused);
  link_->ReportBroken(made_[0]);
  link_->SessionConfirmed(made_[0]);
  EXPECT_EQ(link_->state(), State::kRefused);
  EXPECT_EQ(link_->confirmed(), nullptr);
  EXPECT_FALSE(RunUntil([&] { return link_->attempts() > 1; }, 100ms));
}

TEST_F(LinkSupervisorTest, StalledLinkIsClosedAndReplacedWithItsFramesCounted) {
  // The hour of retry delay shows that a stalled confirmed link is replaced as a broken one is,
  // without that wait. A 50 ms deadline makes the supervisor look at the link about every 12 ms, a
  // quarter of it.
  Start({.retry = {.retry_delay = std::chrono::hours(1)},
         .stall_deadline = std::chrono::milliseconds(50)});
  ASSERT_TRUE(HoldsConnection(1));
  link_->SessionConfirmed(made_[0]);
  // The peer never reads: fill the socket buffers until bytes queue.
  TaskResult writing;
  Spawn(
      [conn = made_[0]]() -> asio::awaitable<void> {
        // Stops at the first bytes that stay queued. The cap of 4096 frames of 64 KiB, 256 MiB in
        // all, keeps the loop finite if the queue never fills.
        for (int i = 0; i < 4096 && conn->QueuedBytes() == 0; ++i) {
          protocol::FrameBatch frame{.bytes = {}, .frames = 1, .transactions = 1};
          protocol::AppendFrame(frame.bytes, 1, std::vector<uint8_t>(64 * 1024, 7));
          co_await conn->Write(std::move(frame));
        }
      },
      writing);
  ASSERT_TRUE(RunUntil([&] { return writing.done; }, 10s));
  ASSERT_TRUE(HoldsConnection(2));
  EXPECT_EQ(counters_.links_stalled, 1u);
  // Only more than zero is asked for, since how much the kernel takes before the rest queues
  // depends on its socket buffers.
  EXPECT_GT(counters_.frames_abandoned, 0u);
  EXPECT_GT(counters_.transactions_abandoned, 0u);
  EXPECT_EQ(reconnections_, 1u);
  EXPECT_TRUE(made_[0]->Disposed());
}

// A refused session is tried again after the refusal backoff, never
// sooner, and its connection is closed meanwhile; with the backoff at 0 it
// is held and never tried again (see RefusedSessionStartsNoNewAttempt).
TEST_F(LinkSupervisorTest, RefusedSessionIsTriedAgainAfterTheRefusalBackoff) {
  Start({.retry = {.retry_delay = std::chrono::milliseconds(1),
                   .jitter_percent = 0,
                   .refused_retry = std::chrono::milliseconds(400)},
         .stall_deadline = std::chrono::hours(1)});
  ASSERT_TRUE(HoldsConnection(1));
  // Taken before the refusal, so the measured time can only come out longer than the wait, never
  // shorter. A slow machine adds to it, hence a lower bound alone; jitter is 0 because it could
  // pull the wait under 400 ms.
  const auto refused_at = std::chrono::steady_clock::now();
  link_->SessionRefused(made_[0]);
  EXPECT_EQ(link_->state(), State::kRefused);
  ASSERT_TRUE(HoldsConnection(2));
  EXPECT_GE(std::chrono::steady_clock::now() - refused_at, std::chrono::milliseconds(400));
  EXPECT_TRUE(made_[0]->Disposed()) << "the refused connection is closed while waiting";
  EXPECT_EQ(link_->attempts(), 2u);
}

TEST_F(LinkSupervisorTest, RefusalBackoffZeroKeepsTheRefusedConnection) {
  Start({.retry = {.retry_delay = std::chrono::milliseconds(1),
                   .refused_retry = std::chrono::milliseconds(0)},
         .stall_deadline = std::chrono::hours(1)});
  ASSERT_TRUE(HoldsConnection(1));
  link_->SessionRefused(made_[0]);
  EXPECT_FALSE(RunUntil([&] { return link_->attempts() > 1; }, 200ms));
  EXPECT_EQ(link_->current(), made_[0]);
  EXPECT_FALSE(made_[0]->Disposed());
}

// A confirmed link that dies young is replaced after the young backoff,
// doubling; one that lived long is replaced at once.
TEST_F(LinkSupervisorTest, YoungLinksAreReplacedAfterABackoffLongLivedOnesAtOnce) {
  Start({.retry = {.retry_delay = std::chrono::hours(1),
                   .jitter_percent = 0,
                   .young_link = std::chrono::milliseconds(1000),
                   .young_backoff = std::chrono::milliseconds(400)},
         .stall_deadline = std::chrono::hours(1)});
  ASSERT_TRUE(HoldsConnection(1));
  // Both links break right after their confirmation, far under the 1000 ms threshold: the first is
  // replaced after 400 ms, the second after twice that.
  const std::chrono::milliseconds expected[] = {std::chrono::milliseconds(400),
                                                std::chrono::milliseconds(800)};
  for (size_t i = 0; i < 2; ++i) {
    link_->SessionConfirmed(made_[i]);
    const auto broke_at = std::chrono::steady_clock::now();
    link_->ReportBroken(made_[i]);
    ASSERT_TRUE(HoldsConnection(i + 2));
    EXPECT_GE(std::chrono::steady_clock::now() - broke_at, expected[i]) << i;
  }
  // Lives past the threshold: the next one comes at once.
  link_->SessionConfirmed(made_[2]);
  // Keeps io_ running for 1050 ms, just over young_link. Had the third link counted as young, its
  // successor would have waited 1600 ms, or 400 ms with the doubling reset; arriving in under 400
  // ms rules out both.
  RunUntil([] { return false; }, 1050ms);
  const auto broke_at = std::chrono::steady_clock::now();
  link_->ReportBroken(made_[2]);
  ASSERT_TRUE(HoldsConnection(4));
  EXPECT_LT(std::chrono::steady_clock::now() - broke_at, std::chrono::milliseconds(400));
}

// Slaves' frames queued on a confirmed link that broke go out on the next
// confirmed session, before anything else, in order, with that connection's
// stream ids; nothing the first peer received whole comes again.
TEST_F(LinkSupervisorTest, QueuedFramesAreCarriedToTheNextConfirmedSession) {
  // Accepted sockets inherit the listener's buffer size, so it has to be set before the supervisor
  // connects. A small buffer makes the peer's side fill sooner.
  acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
  Start(kNoRetrySoon);
  ASSERT_TRUE(HoldsConnection(1));
  link_->SessionConfirmed(made_[0]);
  // The first peer reads nothing: the socket fills and frames queue.
  constexpr uint32_t kRequests = 4000;  // 6 MB: more than the sockets hold
  protocol::RequestBatch batch(*made_[0]);
  for (uint32_t seq = 1; seq <= kRequests; ++seq) {
    wire::ByteBuffer value;
    value.AppendU32(seq);
    value.Append(std::vector<uint8_t>(1500, 7));
    ASSERT_TRUE(batch.AppendRequest(722, 2, &value));
    // One transaction per request keeps the count of transactions equal to that of frames, which
    // the last check relies on.
    batch.AddTransactions(1);
    made_[0]->Send(batch);
    // Gives the connection a turn to write every 20 requests, so the first peer gets some whole
    // frames before the rest pile up.
    if (seq % 20 == 0) io_.poll();
  }
  ASSERT_TRUE(RunUntil([&] { return made_[0]->QueuedBytes() > 0; }));
  link_->ReportBroken(made_[0]);
  ASSERT_GT(carry_.Frames(), 0u);
  // Read now, because confirming the next session empties carry_.
  const size_t carried_bytes = carry_.Bytes();
  ASSERT_TRUE(HoldsConnection(2));
  ASSERT_EQ(peers_.size(), 2u);
  std::vector<uint8_t> second;
  RunUntil([&] { return false; }, 50ms);
  ReadAvailable(*peers_[1], second);
  EXPECT_TRUE(second.empty()) << "nothing carried before the session is confirmed";

  link_->SessionConfirmed(made_[1]);
  EXPECT_EQ(carry_.Frames(), 0u);
  EXPECT_EQ(counters_.bytes_carried, carried_bytes);
  ASSERT_TRUE(RunUntil([&] {
    ReadAvailable(*peers_[1], second);
    return second.size() >= carried_bytes;
  }));
  std::vector<uint8_t> first;
  ASSERT_TRUE(RunUntil([&] {
    std::error_code ec;
    uint8_t chunk[65536];
    // A blocking read can be used here: the gateway has closed its end, so each call returns data
    // or, with n at 0, the end of the stream.
    const size_t n = peers_[0]->read_some(asio::buffer(chunk), ec);
    first.insert(first.end(), chunk, chunk + n);
    return static_cast<bool>(ec);  // the end: the gateway closed it
  }));

  // The value begins 12 bytes into the payload, and its first four bytes are the sequence number
  // written when the request was built.
  auto seq_of = [](const testing::PeerFrame& f) { return utils::DecodeBig32(&f.payload[12]); };
  std::vector<uint32_t> seqs;
  for (const auto& f : testing::ParseFrames(first)) seqs.push_back(seq_of(f));
  const size_t whole_first = seqs.size();
  const std::vector<testing::PeerFrame> carried = testing::ParseFrames(second);
  ASSERT_EQ(carried.size(), counters_.frames_carried);
  for (size_t i = 0; i < carried.size(); ++i) {
    EXPECT_EQ(carried[i].stream_id, i + 1) << "the new connection's ids";
    EXPECT_EQ(utils::DecodeBig32(&carried[i].payload[1]), i + 1) << "request id = stream id";
    seqs.push_back(seq_of(carried[i]));
  }
  // A strict rise over the first peer's frames followed by the second's excludes duplicates and
  // reordering but not gaps. The count below limits those to one: at least 3999 of the 4000
  // requests must have arrived.
  for (size_t i = 1; i < seqs.size(); ++i) EXPECT_LT(seqs[i - 1], seqs[i]) << "once, in order";
  EXPECT_GE(seqs.size() + 1, kRequests) << "at most the frame cut by the break is lost";
  EXPECT_GT(whole_first, 0u);
  EXPECT_EQ(counters_.transactions_carried, carried.size());
}

TEST(DeadPeerOptionsTest, DerivedFromTheTimeoutAndSetOnTheSocket) {
  // For 30000 ms the first probe comes after a third, 10 s, and 4 probes 5 s apart follow: 10 + 4
  // * 5 = 30 s in all. Keep-alive times are whole seconds, so 300 ms is raised to 1 s for both,
  // and only user_timeout_ms, in milliseconds, holds the short timeout exactly.
  const struct {
    std::chrono::milliseconds timeout;
    int idle_s, interval_s, probes;
    unsigned user_timeout_ms;
  } cases[] = {
      {std::chrono::milliseconds(30000), 10, 5, 4, 30000},
      {std::chrono::milliseconds(300), 1, 1, 4, 300},
  };
  for (const auto& c : cases) {
    const protocol::DeadPeerOptions o = protocol::DeadPeerOptionsFor(c.timeout);
    EXPECT_EQ(o.idle_s, c.idle_s);
    EXPECT_EQ(o.interval_s, c.interval_s);
    EXPECT_EQ(o.probes, c.probes);
    EXPECT_EQ(o.user_timeout_ms, c.user_timeout_ms);

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_FALSE(protocol::ApplyDeadPeerOptions(fd, c.timeout));
    auto get = [fd](int level, int name) {
      // Starts at -1 so that a getsockopt that fails cannot pass for an option that was set.
      int value = -1;
      socklen_t len = sizeof value;
      EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
      return value;
    };
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), c.idle_s);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), c.interval_s);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), c.probes);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_USER_TIMEOUT), static_cast<int>(c.user_timeout_ms));
    ::close(fd);
  }
}

}  // namespace
}  // namespace halvoren::agent
