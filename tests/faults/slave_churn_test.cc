// Workers come and go: some die in the middle of a message (killed by a
// time-out or the OOM killer), many connect, send a command and leave. The
// gateway must let every one of them go: its descriptors return to where
// they were, its registry empties and its memory does not creep.
#include <iostream>

#include "faults/fault_fixture.h"

namespace halvoren::testing {
namespace {

TEST_F(FaultTest, SlavesThatVanishMidMessageAreAllLetGo) {
  constexpr int kSlaves = 500;
  StartAndWaitForSession();
  const int baseline = SteadyDescriptors(GatewayPid());
  const std::string transaction = SlaveClient::Encode("end_transaction", SampleEndTransaction(5));
  const std::string text =
      SlaveClient::Encode("record_text", R"({"type":4,"text":")" + std::string(200, 't') + R"("})");
  for (int i = 0; i < kSlaves; ++i) {
    SlaveClient slave(gateway_->socket_path());
    ASSERT_TRUE(slave.Handshake(30000 + i));
    // Half of an end_transaction (about 9 KB), or a record_text cut after
    // 50 bytes of its parameter, then gone.
    const std::string cut =
        i % 2 == 0 ? transaction.substr(0, 4000) : text.substr(0, 1 + 11 + 4 + 50);
    ASSERT_TRUE(slave.SendRaw(cut));
  }  // each slave closes here
  // pids 30000..30499: every one is logged as gone, so none is left in the
  // registry (a slave leaves the registry as its task ends).
  EXPECT_TRUE(WaitUntil(
      [&] { return MessagesStartingWith("slave disconnected(pid: 30").size() == kSlaves; }, 20s))
      << MessagesStartingWith("slave disconnected(pid: 30").size() << " of " << kSlaves
      << " slaves let go";
  EXPECT_TRUE(DescriptorsBackTo(baseline))
      << OpenDescriptors(GatewayPid()) << " descriptors open, " << baseline << " before";
  std::cout << "vanishing slaves: descriptors " << baseline << " before, "
            << OpenDescriptors(GatewayPid()) << " after " << kSlaves << " slaves\n";
  EXPECT_TRUE(TransactionArrives(99));
}

TEST_F(FaultTest, ThousandsOfShortLivedSlavesLeaveNothingBehind) {
  constexpr int kWarmUp = 200;
  constexpr int kCycles = 2000;
  StartAndWaitForSession();
  const std::string command =
      SlaveClient::Encode("record_text", R"({"type":4,"text":"GET /health"})");
  auto cycle = [&](int pid) {
    SlaveClient slave(gateway_->socket_path());
    ASSERT_TRUE(slave.Handshake(pid));
    ASSERT_TRUE(slave.SendRaw(command));
  };
  // The first cycles settle the allocator and the text storage.
  for (int i = 0; i < kWarmUp; ++i) cycle(40000 + i);
  ASSERT_TRUE(WaitUntil(
      [&] { return MessagesStartingWith("slave disconnected(pid: 4").size() == kWarmUp; }, 20s));
  const int baseline = SteadyDescriptors(GatewayPid());
  const int64_t rss_start = ResidentKiB(GatewayPid());

  for (int i = 0; i < kCycles; ++i) cycle(50000 + i);
  ASSERT_TRUE(WaitUntil(
      [&] { return MessagesStartingWith("slave disconnected(pid: 5").size() == kCycles; }, 30s));
  EXPECT_TRUE(DescriptorsBackTo(baseline))
      << OpenDescriptors(GatewayPid()) << " descriptors open, " << baseline << " before";
  const int64_t rss_end = ResidentKiB(GatewayPid());
  std::cout << "short-lived slaves: " << kCycles << " cycles, RSS " << rss_start << " KiB -> "
            << rss_end << " KiB, descriptors " << baseline << " -> "
            << OpenDescriptors(GatewayPid()) << "\n";
  if (kMemoryIsMeasurable) {
    EXPECT_LT(rss_end - rss_start, 4 * 1024) << "memory crept by " << rss_end - rss_start << " KiB";
  }
  EXPECT_TRUE(GatewayRunning());
}

}  // namespace
}  // namespace halvoren::testing
