// The data server link under the failures a network brings: an outage while
// slaves send, a data server that stops reading, one that accepts and never
// speaks, and an address that never answers a connect. The application's
// workers never wait on any of them, each is given up after its deadline,
// and every transaction the slaves sent either arrived or is counted.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <thread>

#include "faults/fault_fixture.h"
#include "support/sending_slaves.h"

namespace halvoren::testing {
namespace {

class DataServerLinkTest : public FaultTest {
 protected:
  static TestTimings LinkTimings() {
    TestTimings t = FastTimings();
    t.retry_delay_ms = 1000;
    return t;
  }

  // Waits until nothing is queued any more and the gateway's ledger balances
  // for `sent` transactions.
  void ExpectLedgerBalances(int64_t sent) {
    std::string why;
    const bool balanced = WaitUntil([&] { return LedgerBalances(Counters(), sent, why); }, 60s);
    EXPECT_TRUE(balanced) << why;
    std::cout << "ledger: " << why << "\n";
  }
};

TEST_F(DataServerLinkTest, OutageNeverBlocksTheSlavesAndTheLinkComesBack) {
  constexpr auto kOutage = 25s;
  StartAndWaitForSession(LinkTimings());
  const int port = collector_->port();
  SendingSlaves flat_out(gateway_->socket_path(), 2, 0, 600, 1000000000);
  SendingSlaves steady(gateway_->socket_path(), 2, 100, 700, 5000000000);
  ASSERT_TRUE(collector_->WaitFor(IsRecord("transaction"), 20s)) << gateway_->Log();

  // The data server goes away and its port refuses connections.
  collector_->process().Signal(SIGKILL);
  ASSERT_TRUE(collector_->process().Wait(10s).has_value());
  ASSERT_TRUE(gateway_->WaitForMessagePrefix(kRetryLinePrefix, 30s)) << NotableLog();
  std::this_thread::sleep_for(kOutage);  // the length of the outage, not a wait for an event

  const int retries_before = gateway_->CountMessagePrefix(kRetryLinePrefix);
  const int sessions_before = gateway_->CountMessage(kSessionLine);
  EXPECT_GE(retries_before, 5) << "the port refused for the whole outage\n" << NotableLog();
  collector_ =
      std::make_unique<Collector>(dir_, std::vector<std::string>{}, "collector-back", port);
  ASSERT_TRUE(gateway_->WaitForMessage(kSessionLine, 30s, sessions_before + 1)) << NotableLog();
  EXPECT_LE(gateway_->CountMessagePrefix(kRetryLinePrefix) - retries_before, 1)
      << "back within one retry period\n"
      << NotableLog();
  // The same slaves' transactions arrive on the new session.
  EXPECT_TRUE(collector_->WaitFor(IsRecord("transaction"), 30s, 20)) << NotableLog();

  flat_out.Stop();
  steady.Stop();
  std::cout << "outage: " << flat_out.Sent() + steady.Sent() << " transactions sent; longest write "
            << flat_out.LongestWrite().count() << " ms flat out, " << steady.LongestWrite().count()
            << " ms steady\n";
  EXPECT_LT(flat_out.LongestWrite(), kLongestAllowedWrite);
  EXPECT_LT(steady.LongestWrite(), kLongestAllowedWrite);
  // Every slave's last message is read before the ledger is taken.
  for (int pid : {600, 601, 700, 701}) {
    ASSERT_TRUE(
        gateway_->WaitForMessage("slave disconnected(pid: " + std::to_string(pid) + ")", 20s));
  }
  ExpectLedgerBalances(flat_out.Sent() + steady.Sent());
  int duplicates = 0;
  ArrivedTxids(&duplicates);
  EXPECT_EQ(duplicates, 0);
}

TEST_F(DataServerLinkTest, StalledLinkIsAbandonedAfterTheDeadline) {
  TestTimings t = LinkTimings();
  t.stall_deadline_ms = 1500;
  StartAndWaitForSession(t);
  ASSERT_NO_FATAL_FAILURE(PauseDataServer());
  SendingSlaves slaves(gateway_->socket_path(), 2, 0, 800, 1000000000);

  // Nothing drains: the connection is given up and a new session opened.
  ASSERT_TRUE(gateway_->WaitForMessage(kSessionLine, 60s, 2)) << NotableLog();
  const std::vector<std::string> stalled = MessagesStartingWith("data server link stalled: ");
  ASSERT_EQ(stalled.size(), 1u) << NotableLog();
  const std::vector<std::string> closed = MessagesStartingWith("data server connection closed: ");
  ASSERT_FALSE(closed.empty()) << NotableLog();
  EXPECT_TRUE(closed.front().find(" frames (") != std::string::npos) << closed.front();
  // The first connection was closed by the gateway, the second one carries.
  EXPECT_TRUE(collector_->WaitFor(IsEvent("connected"), 10s, 2));
  ASSERT_NO_FATAL_FAILURE(StopSlaves(slaves, 800, 2));
  std::map<std::string, int64_t> c = Counters();
  EXPECT_EQ(c["links_stalled"], 1);
  EXPECT_GT(c["frames_abandoned"], 0);
  EXPECT_GT(c["transactions_abandoned"] + c["transactions_dropped"], 0);
  ExpectLedgerBalances(slaves.Sent());
}

// A listener on loopback that is never accepted from. Without `fill` the
// kernel completes every connect and nobody ever speaks; with `fill` its
// backlog of 0 is filled first, so the kernel drops further SYNs: a connect
// to it is never answered.
class SilentListener {
 public:
  explicit SilentListener(bool fill) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_, fill ? 0 : 64) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(addr.sin_port);
    if (!ok_ || !fill) return;
    // The accept queue holds backlog + 1 connections; more fillers than that
    // make sure it is full, and a non-blocking connect never waits here.
    for (int i = 0; i < 4; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
  }
  ~SilentListener() {
    for (int c : fillers_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::vector<int> fillers_;
};

TEST_F(DataServerLinkTest, SilentPeersCostOneTimedOutAttemptEach) {
  const struct {
    const char* name;
    bool fill_backlog;  // false: connects, but never sends the preface
    const char* timeout_line;
  } cases[] = {
      {"accepts and never sends the preface", false, "data server preface timed out after 700 ms"},
      {"never answers a connect", true, "data server connection timed out after 700 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SilentListener silent(c.fill_backlog);
    ASSERT_TRUE(silent.ok());
    TestTimings t = LinkTimings();
    t.connect_timeout_ms = 700;
    t.retry_delay_ms = 300;
    Gateway gateway(
        dir, GatewayOptions{.config_text = GatewayConfig("127.0.0.1", silent.port(), 1, 1, &t)});
    // Two attempts: each times out once and is followed by the retry line.
    ASSERT_TRUE(gateway.WaitForMessage(c.timeout_line, 30s, 2)) << gateway.Log();
    ASSERT_TRUE(gateway.WaitForMessagePrefix(kRetryLinePrefix, 30s, 2)) << gateway.Log();
    const std::vector<std::string> messages = gateway.Messages();
    auto timeout_at = std::find(messages.begin(), messages.end(), c.timeout_line);
    ASSERT_NE(timeout_at, messages.end());
    ASSERT_NE(timeout_at + 1, messages.end());
    EXPECT_TRUE((timeout_at + 1)->starts_with(kRetryLinePrefix)) << gateway.Log();
    EXPECT_EQ(gateway.CountMessage(kSessionLine), 0);
    if (c.fill_backlog) {
      EXPECT_EQ(gateway.CountMessage("data server connected"), 0);
    } else {
      EXPECT_GE(gateway.CountMessage("data server connected"), 2);
    }
  }
}

}  // namespace
}  // namespace halvoren::testing
