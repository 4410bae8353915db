// A data server that completes the session and then stops reading (alive,
// but stalled) while four slaves send typical finished transactions as fast
// as they can. The application's workers must not wait on it: no slave's
// write blocks for long, frames beyond the gateway's bounded queue are dropped
// and logged, memory stays bounded, and once the data server reads again new
// transactions arrive.
#include <atomic>
#include <iostream>
#include <thread>

#include "faults/fault_fixture.h"

namespace halvoren::testing {
namespace {

constexpr auto kStall = 10s;
constexpr int kSlaves = 4;
// The gateway's bound on bytes queued for the data server.
constexpr int64_t kQueueBoundKiB = 8 * 1024;

TEST_F(FaultTest, StalledDataServerNeverBlocksTheSlaves) {
  StartAndWaitForSession();
  collector_->Command("pause");
  ASSERT_TRUE(collector_->WaitFor(IsEvent("paused")));
  const int64_t rss_before = ResidentKiB(GatewayPid());

  std::atomic<bool> stop{false};
  std::vector<std::chrono::nanoseconds> longest(kSlaves);
  std::vector<int64_t> sent(kSlaves);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSlaves; ++i) {
    threads.emplace_back([&, i] {
      SlaveClient slave(gateway_->socket_path());
      if (!slave.Handshake(500 + i)) return;
      int64_t txid = 1000000 * (i + 1);
      while (!stop) {
        const std::string message =
            SlaveClient::Encode("end_transaction", SampleEndTransaction(txid++));
        const auto start = std::chrono::steady_clock::now();
        if (!slave.SendRaw(message)) break;
        longest[i] = std::max(longest[i], std::chrono::steady_clock::now() - start);
        ++sent[i];
      }
    });
  }
  std::this_thread::sleep_for(kStall);  // the length of the stall, not a wait for an event
  stop = true;
  for (std::thread& t : threads) t.join();

  int64_t total_sent = 0;
  for (int i = 0; i < kSlaves; ++i) {
    total_sent += sent[i];
    EXPECT_LT(longest[i], kLongestAllowedWrite)
        << "slave " << i << " was held "
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest[i]).count()
        << " ms by one write";
  }
  const int64_t rss_stalled = ResidentKiB(GatewayPid());
  std::cout << "stall: " << total_sent << " transactions sent by " << kSlaves << " slaves in "
            << kStall.count() << " s; longest write per slave (ms):";
  for (auto l : longest) {
    std::cout << " " << std::chrono::duration_cast<std::chrono::milliseconds>(l).count();
  }
  std::cout << "; gateway RSS " << rss_before << " KiB before, " << rss_stalled
            << " KiB during the stall\n";

  ASSERT_TRUE(GatewayRunning());
  EXPECT_TRUE(gateway_->WaitForMessage(
      "data server stalled: outbound queue full (8388608 bytes), dropping frames", 10s))
      << gateway_->Log();
  // The queue's bound and some slack for the allocator and the slaves' data.
  if (kMemoryIsMeasurable) {
    EXPECT_LT(rss_stalled - rss_before, kQueueBoundKiB + 16 * 1024);
  }

  collector_->Command("resume");
  ASSERT_TRUE(
      WaitUntil([&] { return !MessagesStartingWith("data server link drained: ").empty(); }, 60s))
      << gateway_->Log();
  EXPECT_TRUE(TransactionArrives(42424242, 30s));
  EXPECT_EQ(collector_->Count(IsEvent("connected")), 1) << "the link carried on, no reconnection\n"
                                                        << NotableLog();
  for (const std::string& line : collector_->Matching(IsEvent("disconnected"))) {
    ADD_FAILURE() << line;
  }
}

}  // namespace
}  // namespace halvoren::testing
