// The data server link across a collector that blinks: a restart while a
// slave sends (every missing transaction counted, none twice, the frames a
// given-up link had queued carried to the next session), a collector that
// confirms each session and drops it at once (few attempts, a short log),
// and one that refuses the session (tried again after the long backoff,
// never sooner).
#include <csignal>
#include <iostream>
#include <thread>

#include "faults/fault_fixture.h"
#include "support/sending_slaves.h"

namespace halvoren::testing {
namespace {

class LinkRetryTest : public FaultTest {
 protected:
  // Milliseconds since midnight of a collector line's "time".
  static int64_t LineMillis(const std::string& line) {
    const size_t t = line.find("T", line.find("\"time\""));
    if (t == std::string::npos || line.size() < t + 13) return -1;
    const int64_t h = std::stoll(line.substr(t + 1, 2));
    const int64_t m = std::stoll(line.substr(t + 4, 2));
    const int64_t s = std::stoll(line.substr(t + 7, 2));
    const int64_t ms = std::stoll(line.substr(t + 10, 3));
    return ((h * 60 + m) * 60 + s) * 1000 + ms;
  }
};

// The collector restarts (gone, refusing connections, listening again) with
// the default configuration of the retry; a stall before it makes frames
// queue in the gateway, which go out on the next session.
TEST_F(LinkRetryTest, RestartCarriesQueuedFramesAndCountsEveryMissingTransaction) {
  TestTimings t = FastTimings();
  t.retry_delay_ms = 1000;
  t.stall_deadline_ms = 1500;
  StartAndWaitForSession(t);
  const int port = collector_->port();
  SendingSlaves slaves(gateway_->socket_path(), 2, 200, 900, 7000000000);
  ASSERT_TRUE(collector_->WaitFor(IsRecord("transaction"), 20s)) << NotableLog();

  // A stall: the gateway gives the link up after the deadline, keeping what
  // it had queued for the next session (the same collector, reading again).
  collector_->Command("pause");
  ASSERT_TRUE(gateway_->WaitForMessage(kSessionLine, 60s, 2)) << NotableLog();
  ASSERT_TRUE(gateway_->WaitForMessagePrefix("data server session: ", 10s)) << NotableLog();

  // A restart: gone, refusing for a while, back on the same port.
  Arrivals arrived;
  ASSERT_TRUE(collector_->WaitFor(IsRecord("transaction"), 20s,
                                  collector_->Count(IsRecord("transaction")) + 1));
  collector_->process().Signal(SIGKILL);
  ASSERT_TRUE(collector_->process().Wait(10s).has_value());
  GatherArrivals(arrived);
  ASSERT_TRUE(gateway_->WaitForMessagePrefix(kRetryLinePrefix, 30s)) << NotableLog();
  std::this_thread::sleep_for(3s);  // the length of the outage, not a wait for an event
  const int sessions_before = gateway_->CountMessage(kSessionLine);
  collector_ =
      std::make_unique<Collector>(dir_, std::vector<std::string>{}, "collector-back", port);
  ASSERT_TRUE(gateway_->WaitForMessage(kSessionLine, 30s, sessions_before + 1)) << NotableLog();
  ASSERT_TRUE(collector_->WaitFor(IsRecord("transaction"), 20s)) << NotableLog();
  slaves.Stop();
  EXPECT_LT(slaves.LongestWrite(), kLongestAllowedWrite);
  for (int pid : {900, 901}) {
    ASSERT_TRUE(
        gateway_->WaitForMessage("slave disconnected(pid: " + std::to_string(pid) + ")", 20s));
  }
  std::map<std::string, int64_t> c;
  std::string why;
  ASSERT_TRUE(WaitUntil(
      [&] {
        c = Counters();
        return LedgerBalances(c, slaves.Sent(), why);
      },
      60s))
      << why;
  std::cout << "ledger: " << why << "; carried " << c["frames_carried"] << " frames, "
            << c["transactions_carried"] << " transactions\n";
  EXPECT_GT(c["frames_carried"], 0);
  EXPECT_GT(c["transactions_carried"], 0);
  EXPECT_EQ(c["transactions_carried"] > 0, c["bytes_carried"] > 0);
  GatherArrivals(arrived);
  EXPECT_EQ(arrived.duplicates, 0) << "nothing is sent twice";
  // What did not arrive was counted as lost, or was counted as sent and
  // lost in the kernels with a link given up (the stalled one held much).
  EXPECT_LE(static_cast<int64_t>(arrived.txids.size()), c["transactions_sent"]);
  std::cout << slaves.Sent() - static_cast<int64_t>(arrived.txids.size()) << " of " << slaves.Sent()
            << " transactions missing, "
            << c["transactions_sent"] - static_cast<int64_t>(arrived.txids.size())
            << " of them written to a socket given up\n";
}

// The frames a stalled link had queued arrive on the next session: the
// collector stops reading one connection, the gateway gives it up after the
// stall deadline and carries what it had queued to the next connection,
// which the collector reads. Every carried transaction arrives there, each
// slave's without a hole from the first carried on, none twice.
TEST_F(LinkRetryTest, CarriedFramesArriveOnTheNextSession) {
  TestTimings t = FastTimings();
  t.retry_delay_ms = 1000;
  t.stall_deadline_ms = 1500;
  StartAndWaitForSession(t);
  SendingSlaves slaves(gateway_->socket_path(), 2, 200, 900, 7000000000);
  ASSERT_TRUE(collector_->WaitFor(IsRecord("transaction"), 20s)) << NotableLog();
  collector_->Command("pause");
  ASSERT_TRUE(gateway_->WaitForMessage(kSessionLine, 60s, 2)) << NotableLog();
  ASSERT_TRUE(gateway_->WaitForMessagePrefix("data server session: ", 10s)) << NotableLog();
  // Each slave sends a few more on the new session, so that the ones it
  // had read dropped while no session was confirmed show as a hole before
  // them (a slave stopped at once would end on the hole, and hide it).
  const int64_t sent_at_session[2] = {slaves.SentBy(0), slaves.SentBy(1)};
  ASSERT_TRUE(WaitUntil(
      [&] {
        return slaves.SentBy(0) >= sent_at_session[0] + 5 &&
               slaves.SentBy(1) >= sent_at_session[1] + 5;
      },
      30s));
  slaves.Stop();
  const int64_t carried = Counters()["transactions_carried"];
  ASSERT_GT(carried, 0);
  // The txids printed for the second connection, per slave, in order.
  std::map<int64_t, std::vector<int64_t>> second;
  auto read_second = [&] {
    second.clear();
    int64_t n = 0;
    for (const std::string& line : collector_->Matching(IsRecord("transaction"))) {
      simdjson::dom::parser parser;
      simdjson::dom::element root;
      uint64_t conn = 0;
      int64_t txid = 0;
      if (parser.parse(line).get(root) != simdjson::SUCCESS ||
          root["conn"].get(conn) != simdjson::SUCCESS || conn != 2 ||
          root["value"]["txid"].get(txid) != simdjson::SUCCESS) {
        continue;
      }
      second[(txid - 7000000000) / 100000000].push_back(txid);
      ++n;
    }
    return n;
  };
  // Every slave's last transaction went out on the new session: once each
  // has arrived, so has everything before it.
  auto last_arrived = [&] {
    for (int i = 0; i < 2; ++i) {
      const auto it = second.find(i);
      if (it == second.end() ||
          it->second.back() != 7000000000 + i * 100000000 + slaves.SentBy(i) - 1) {
        return false;
      }
    }
    return true;
  };
  int64_t arrived = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        arrived = read_second();
        return arrived >= carried && last_arrived();
      },
      60s))
      << arrived << " transactions on the second connection, " << carried << " carried";
  int duplicates = 0;
  ArrivedTxids(&duplicates);
  EXPECT_EQ(duplicates, 0) << "nothing is sent twice";
  // Each slave's run: the carried transactions, then (after the ones read
  // while no session was confirmed, dropped) those sent on the new session.
  int64_t gaps = 0;
  for (const auto& [slave, txids] : second) {
    int holes = 0;
    for (size_t i = 1; i < txids.size(); ++i) {
      EXPECT_GT(txids[i], txids[i - 1]) << "slave " << slave << ": out of order";
      if (txids[i] > txids[i - 1] + 1) {
        ++holes;
        gaps += txids[i] - txids[i - 1] - 1;
      }
    }
    EXPECT_LE(holes, 1) << "slave " << slave;
  }
  EXPECT_EQ(gaps, Counters()["transactions_dropped_no_session"])
      << "the only transactions missing between the carried and the new are the ones read while "
         "no session was confirmed";
  std::cout << carried << " transactions carried, " << arrived
            << " arrived on the second connection\n";
}

// A collector that confirms every session and closes it at once: a few
// attempts in the window, where a reconnection at once after each would
// make hundreds. Timings are the real ones divided by five.
TEST_F(LinkRetryTest, ConfirmAndDropCollectorGetsFewAttempts) {
  collector_ = std::make_unique<Collector>(dir_, std::vector<std::string>{"--close-after-session"});
  TestTimings t = FastTimings();
  t.retry_delay_ms = 2000;
  t.young_link_ms = 2000;
  t.young_backoff_ms = 200;
  gateway_ = std::make_unique<Gateway>(
      dir_,
      GatewayOptions{.config_text = GatewayConfig("127.0.0.1", collector_->port(), 1, 1, &t)});
  ASSERT_TRUE(gateway_->WaitForMessage(kSessionLine, 20s)) << gateway_->Log();
  const size_t lines_before = gateway_->Messages().size();
  const int sessions_before = collector_->Count(IsEvent("session"));
  std::this_thread::sleep_for(4s);  // the window (20 s at the real timings), not an event
  const int attempts = collector_->Count(IsEvent("session")) - sessions_before;
  const size_t lines = gateway_->Messages().size() - lines_before;
  std::cout << attempts << " sessions and " << lines << " log lines in the window\n";
  EXPECT_GE(attempts, 2) << "it goes on trying";
  EXPECT_LE(attempts, 12) << gateway_->Log();
  EXPECT_LE(lines, 12u * 5) << gateway_->Log();
  EXPECT_GE(gateway_->CountMessagePrefix(kRetryLinePrefix), 2) << gateway_->Log();
}

// A refused session is tried again after the refusal backoff (1.5 s here,
// with the jitter at most 20 % sooner), never at the usual pace.
TEST_F(LinkRetryTest, RefusedSessionIsTriedAgainAfterTheLongBackoff) {
  collector_ = std::make_unique<Collector>(dir_, std::vector<std::string>{"--refuse", "busy"});
  TestTimings t = FastTimings();  // retry_delay 200 ms
  t.refused_retry_ms = 1500;
  gateway_ = std::make_unique<Gateway>(
      dir_,
      GatewayOptions{.config_text = GatewayConfig("127.0.0.1", collector_->port(), 1, 1, &t)});
  ASSERT_TRUE(gateway_->WaitForMessage("failed to create session: busy", 20s, 3))
      << gateway_->Log();
  const std::vector<std::string> sessions = collector_->Matching(IsEvent("session"));
  ASSERT_GE(sessions.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    const int64_t gap = LineMillis(sessions[i]) - LineMillis(sessions[i - 1]);
    // The first refusal waits 1.5 s, the second 3 s, each within -20 %.
    EXPECT_GE(gap, static_cast<int64_t>(1500 * i * 8 / 10)) << sessions[i];
  }
  EXPECT_GE(gateway_->CountMessagePrefix(kRetryLinePrefix), 2) << gateway_->Log();
  EXPECT_EQ(gateway_->CountMessage(kSessionLine), 0);
}

// With the refusal backoff at 0 a refused session is never tried again.
TEST_F(LinkRetryTest, RefusalBackoffZeroNeverRetries) {
  collector_ = std::make_unique<Collector>(dir_, std::vector<std::string>{"--refuse", "busy"});
  TestTimings t = FastTimings();
  t.refused_retry_ms = 0;
  gateway_ = std::make_unique<Gateway>(
      dir_,
      GatewayOptions{.config_text = GatewayConfig("127.0.0.1", collector_->port(), 1, 1, &t)});
  ASSERT_TRUE(gateway_->WaitForMessage("failed to create session: busy", 20s)) << gateway_->Log();
  // Several keep-alives of the held connection: time enough for many retries.
  ASSERT_TRUE(collector_->WaitFor(IsEvent("keepalive"), 10s, 3)) << gateway_->Log();
  EXPECT_EQ(collector_->Count(IsEvent("session")), 1);
  EXPECT_EQ(gateway_->CountMessagePrefix(kRetryLinePrefix), 0);
}

}  // namespace
}  // namespace halvoren::testing
