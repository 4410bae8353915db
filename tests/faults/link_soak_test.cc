// A soak of the data server link: the collector is stalled and restarted on
// a schedule while slaves send about 2,000 transactions a second, with the
// spool off and on. No transaction arrives twice, every one either arrived
// or is counted, the gateway's memory stays flat and no slave write waits
// long. The duration
// comes from HALVOREN_SOAK_SECONDS (25 s when unset, as under ctest).
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "faults/fault_fixture.h"
#include "support/sending_slaves.h"

namespace halvoren::testing {
namespace {

std::chrono::seconds SoakDuration() {
  const char* text = std::getenv("HALVOREN_SOAK_SECONDS");
  const int seconds = text ? std::atoi(text) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 25);
}

// With the spool on, in memory: what the outages would drop is kept.
constexpr uint64_t kSpoolMemoryBytes = uint64_t{16} << 20;

class LinkSoakTest : public FaultTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkSoakTest, UnderStallsAndRestarts) {
  const bool spool = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  // Each new session starts with the frames carried from the last (up to
  // 8 MiB); a collector built with AddressSanitizer prints them far more
  // slowly than the slaves make new ones, so no fault cycle would end. The
  // carried frames' path runs under the sanitizers in the link, writer and
  // supervisor tests.
  GTEST_SKIP() << "a soak: run in the plain build";
#endif
  TestTimings t = FastTimings();
  t.retry_delay_ms = 500;
  t.stall_deadline_ms = 1500;
  StartAndWaitForSession(t, spool ? "\n[SPOOL]\nenabled = true\nmemory_bytes = " +
                                        std::to_string(kSpoolMemoryBytes) + "\n"
                                  : "");
  const int port = collector_->port();
  SendingSlaves slaves(gateway_->socket_path(), 4, 500, 1000, 1000000000);
  ASSERT_TRUE(collector_->WaitFor(IsRecord("transaction"), 20s)) << NotableLog();
  const int64_t rss_start = ResidentKiB(GatewayPid());

  Arrivals arrived;

  const auto end = std::chrono::steady_clock::now() + SoakDuration();
  int cycle = 0;
  while (std::chrono::steady_clock::now() < end && cycle < 10000) {
    ++cycle;
    const int sessions = gateway_->CountMessage("data server session created");
    if (cycle % 2 == 1) {
      // Stalled until the gateway gives the link up and opens a new one.
      collector_->Command("pause");
      ASSERT_TRUE(gateway_->WaitForMessage("data server session created", 60s, sessions + 1))
          << NotableLog();
    } else {
      // Gone and back on the same port.
      collector_->process().Signal(SIGKILL);
      ASSERT_TRUE(collector_->process().Wait(10s).has_value());
      GatherArrivals(arrived);
      ASSERT_TRUE(gateway_->WaitForMessagePrefix(
          kRetryLinePrefix, 30s, gateway_->CountMessagePrefix(kRetryLinePrefix) + 1))
          << NotableLog();
      collector_ = std::make_unique<Collector>(dir_, std::vector<std::string>{},
                                               "collector-" + std::to_string(cycle), port);
      ASSERT_TRUE(gateway_->WaitForMessage("data server session created", 60s, sessions + 1))
          << NotableLog();
    }
    // Transactions flow on the new session before the next fault.
    const int64_t sent_before = Counters()["transactions_sent"];
    ASSERT_TRUE(WaitUntil([&] { return Counters()["transactions_sent"] >= sent_before + 50; }, 30s))
        << NotableLog();
  }
  const int64_t rss_end = ResidentKiB(GatewayPid());
  slaves.Stop();
  for (int pid = 1000; pid < 1004; ++pid) {
    ASSERT_TRUE(
        gateway_->WaitForMessage("slave disconnected(pid: " + std::to_string(pid) + ")", 20s));
  }
  std::string why;
  EXPECT_TRUE(WaitUntil([&] { return LedgerBalances(Counters(), slaves.Sent(), why); }, 60s))
      << why;
  GatherArrivals(arrived);
  const std::map<std::string, int64_t> c = Counters();
  std::cout << "soak" << (spool ? " (spool on)" : "") << ": " << cycle << " faults in "
            << SoakDuration().count() << " s; " << why << "; arrived " << arrived.txids.size()
            << ", duplicates " << arrived.duplicates << "; longest write "
            << slaves.LongestWrite().count() << " ms; RSS " << rss_start << " KiB at start, "
            << rss_end << " KiB at end\n";
  EXPECT_EQ(arrived.duplicates, 0);
  EXPECT_LE(static_cast<int64_t>(arrived.txids.size()), c.at("transactions_sent"));
  EXPECT_GT(arrived.txids.size(), 0u);
  EXPECT_LT(slaves.LongestWrite(), kLongestAllowedWrite);
  if (kMemoryIsMeasurable) {
    // Flat, but for what the link may hold by design when the sample falls
    // on a fault: a stalled connection's queue (8 MiB), the frames carried
    // from it to the next session (8 MiB, passing through the writer that
    // gave them up and the carry-over) and the new connection's queue.
    EXPECT_LT(rss_end - rss_start,
              32 * 1024 + (spool ? static_cast<int64_t>(kSpoolMemoryBytes >> 10) : 0));
  }
  if (spool) {
    EXPECT_EQ(c.at("transactions_dropped_no_session"), 0);
    EXPECT_EQ(c.at("spool_memory_bytes"), 0) << "drained";
  }
}

INSTANTIATE_TEST_SUITE_P(Spool, LinkSoakTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "On" : "Off";
                         });

}  // namespace
}  // namespace halvoren::testing
