// Ten thousand worker processes connected at once: every one is served, and
// the gateway's resident memory per idle connected slave is reported.
#include <iostream>

#include "faults/fault_fixture.h"

namespace halvoren::testing {
namespace {

TEST_F(FaultTest, TenThousandSlavesAreAllServed) {
  constexpr int kSlaves = 10000;
  // This process holds one end of every connection, the gateway the other.
  if (!AllowDescriptors(kSlaves + 256)) {
    GTEST_SKIP() << "the open-files hard limit is below " << kSlaves + 256
                 << "; raise it (ulimit -Hn) to run this test";
  }
  StartAndWaitForSession();
  const int baseline = SteadyDescriptors(GatewayPid());
  const int64_t rss_idle = ResidentKiB(GatewayPid());

  std::vector<std::unique_ptr<SlaveClient>> slaves;
  slaves.reserve(kSlaves);
  for (int i = 0; i < kSlaves; ++i) {
    slaves.push_back(std::make_unique<SlaveClient>(gateway_->socket_path()));
    ASSERT_TRUE(slaves.back()->connected()) << "slave " << i << " could not connect";
    ASSERT_TRUE(slaves.back()->Handshake(100000 + i));
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        return MessagesStartingWith("slave connected(pid: 1").size() ==
               static_cast<size_t>(kSlaves);
      },
      60s))
      << MessagesStartingWith("slave connected(pid: 1").size() << " of " << kSlaves
      << " slaves served";
  const int64_t rss_connected = ResidentKiB(GatewayPid());
  std::cout << "10000 idle slaves: gateway RSS " << rss_idle << " KiB -> " << rss_connected
            << " KiB, " << (rss_connected - rss_idle) * 1024 / kSlaves << " bytes per slave\n";
  RecordProperty("rss_bytes_per_idle_slave",
                 static_cast<int>((rss_connected - rss_idle) * 1024 / kSlaves));

  // Every slave can still be heard: a sample across the registry sends
  // finished transactions, and each arrives.
  for (int i = 0; i < kSlaves; i += 1000) {
    ASSERT_TRUE(slaves[i]->Send("end_transaction", SampleEndTransaction(7000000 + i)));
  }
  for (int i = 0; i < kSlaves; i += 1000) {
    EXPECT_TRUE(collector_->WaitFor(IsTransaction(7000000 + i), 30s)) << "slave " << i;
  }

  slaves.clear();
  EXPECT_TRUE(DescriptorsBackTo(baseline, 30s))
      << OpenDescriptors(GatewayPid()) << " descriptors open, " << baseline << " before";
  EXPECT_TRUE(GatewayRunning());
}

}  // namespace
}  // namespace halvoren::testing
