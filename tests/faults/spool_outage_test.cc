// The spool across a collector outage: what slaves send while no session is
// confirmed is kept (in memory, or on disk beyond a small memory bound) and
// arrives once the collector is back, in order per slave and never twice;
// and what a killed gateway left on disk arrives through the next gateway
// started on the same directory.
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "faults/fault_fixture.h"
#include "support/proc_probe.h"
#include "support/sending_slaves.h"

namespace halvoren::testing {
namespace {

constexpr int64_t kFirstTxid = 8000000000;
// SendingSlaves gives slave i the txids from first_txid + i * kSlaveTxids.
constexpr int64_t kSlaveTxids = 100000000;

// The least share of the slaves' transactions that must arrive across a
// collector that is killed: what the kernel and the killed collector's socket
// held at that moment is lost with it. A collector built with the sanitizers
// reads so slowly that its socket holds far more.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kLeastShareArrived = 0.8;
#else
constexpr double kLeastShareArrived = 0.995;
#endif

class SpoolOutageTest : public FaultTest {
 protected:
  struct Arrivals {
    std::set<int64_t> txids;
    int duplicates = 0;
    // Per slave, a txid that arrived after a greater one of the same slave.
    int out_of_order = 0;
  };

  static TestTimings SpoolTimings() {
    TestTimings t = FastTimings();
    t.retry_delay_ms = 500;
    return t;
  }

  // `spool_dir` empty: the spool keeps to memory.
  void StartWithSpool(uint64_t memory_bytes, const std::string& spool_dir, int port = 0) {
    if (!collector_) {
      collector_ = std::make_unique<Collector>(dir_, collector_options_, "collector", port);
    }
    const TestTimings t = SpoolTimings();
    std::string config = GatewayConfig("127.0.0.1", collector_->port(), 1, 1, &t);
    config += "\n[SPOOL]\nenabled = true\nmemory_bytes = " + std::to_string(memory_bytes) + "\n";
    if (!spool_dir.empty()) config += "dir = " + spool_dir + "\nmin_free_bytes = 0\n";
    config += "\n[METRICS]\ntextfile = " + dir_.File("metrics.prom") + "\n";
    gateway_ = std::make_unique<Gateway>(dir_, GatewayOptions{.config_text = config});
    ASSERT_TRUE(gateway_->WaitForMessage(kSessionLine, 20s)) << gateway_->Log();
    ASSERT_TRUE(gateway_->WaitListening());
  }

  std::string SpoolDir() {
    const std::string path = dir_.File("spool");
    ::mkdir(path.c_str(), 0700);
    return path;
  }

  // The collector goes away with the link (killed) and the gateway finds it
  // gone; the port refuses connections until RestartCollector.
  void KillCollector() {
    gather();
    collector_->process().Signal(SIGKILL);
    ASSERT_TRUE(collector_->process().Wait(10s).has_value());
    ASSERT_TRUE(gateway_->WaitForMessagePrefix(kRetryLinePrefix, 30s)) << NotableLog();
  }
  void RestartCollector(int port) {
    const int sessions_before = gateway_->CountMessage(kSessionLine);
    collector_ = std::make_unique<Collector>(dir_, collector_options_, "collector-back", port);
    ASSERT_TRUE(gateway_->WaitForMessage(kSessionLine, 30s, sessions_before + 1)) << NotableLog();
  }

  // Adds what the current collector printed to arrivals_ (call once per
  // collector, before it goes).
  void gather() {
    for (int64_t txid : collector_->TransactionIds()) {
      if (!arrivals_.txids.insert(txid).second) ++arrivals_.duplicates;
      const int64_t slave = (txid - kFirstTxid) / kSlaveTxids;
      int64_t& last = last_of_slave_[slave];
      if (txid < last) ++arrivals_.out_of_order;
      last = std::max(last, txid);
    }
  }

  // Waits until the spool has drained and the counters stop moving, and
  // returns them.
  std::map<std::string, int64_t> DrainedCounters(std::chrono::milliseconds limit = 60s) {
    std::map<std::string, int64_t> c;
    EXPECT_TRUE(WaitUntil(
        [&] {
          c = Counters();
          return c["spool_memory_bytes"] == 0 && c["spool_disk_bytes"] == 0 &&
                 c["transactions_replayed"] + c["transactions_spool_full"] >=
                     c["transactions_spooled"] &&
                 c["transactions_sent"] == Printed() + collector_sent_before_;
        },
        limit))
        << "sent " << c["transactions_sent"] << ", printed by the collectors "
        << Printed() + collector_sent_before_ << ", spool memory " << c["spool_memory_bytes"]
        << ", disk " << c["spool_disk_bytes"] << "\n"
        << gateway_->Log().substr(0, 4000);
    return c;
  }

  // Transaction records the current collector received.
  int64_t Printed() const { return static_cast<int64_t>(collector_->TransactionIds().size()); }

  static void Show(const char* what, const std::map<std::string, int64_t>& c, int64_t sent,
                   const Arrivals& a) {
    std::cout << what << ": slaves sent " << sent << ", arrived " << a.txids.size() << " ("
              << (sent > 0 ? 100.0 * static_cast<double>(a.txids.size()) / sent : 0.0)
              << " %), twice " << a.duplicates << ", out of order " << a.out_of_order
              << "; spooled " << c.at("transactions_spooled") << ", replayed "
              << c.at("transactions_replayed") << ", spool full " << c.at("transactions_spool_full")
              << ", carried " << c.at("transactions_carried") << ", no session "
              << c.at("transactions_dropped_no_session") << ", bytes unsent at close "
              << c.at("bytes_unsent_at_close") << "\n";
  }

  // Options of every collector the test starts.
  std::vector<std::string> collector_options_;
  Arrivals arrivals_;
  std::map<int64_t, int64_t> last_of_slave_;
  // Transactions the gateway counted as sent to collectors that are gone.
  int64_t collector_sent_before_ = 0;
};

// A memory spool: one slave at a steady rate, the collector gone and
// refusing for a while, then back. Nearly everything arrives (only what the
// kernel held at the break may be lost), nothing twice.
TEST_F(SpoolOutageTest, MemorySpoolKeepsAnOutage) {
  ASSERT_NO_FATAL_FAILURE(StartWithSpool(uint64_t{64} << 20, ""));
  const int port = collector_->port();
  SendingSlaves slaves(gateway_->socket_path(), 1, 200, 900, kFirstTxid);
  ASSERT_TRUE(collector_->WaitFor(IsRecord("transaction"), 20s, 50)) << NotableLog();
  ASSERT_NO_FATAL_FAILURE(KillCollector());
  collector_sent_before_ = Counters()["transactions_sent"];
  std::this_thread::sleep_for(2s);  // the length of the outage, not a wait for an event
  ASSERT_NO_FATAL_FAILURE(RestartCollector(port));
  ASSERT_TRUE(collector_->WaitFor(IsRecord("transaction"), 20s, 100)) << NotableLog();
  slaves.Stop();
  ASSERT_TRUE(gateway_->WaitForMessage("slave disconnected(pid: 900)", 20s));
  const std::map<std::string, int64_t> c = DrainedCounters();
  gather();
  Show("memory spool", c, slaves.Sent(), arrivals_);
  EXPECT_LT(slaves.LongestWrite(), kLongestAllowedWrite);
  EXPECT_GT(c.at("transactions_spooled"), 100) << "the outage went to the spool";
  EXPECT_EQ(c.at("transactions_dropped_no_session"), 0);
  EXPECT_EQ(c.at("transactions_spool_full"), 0) << NotableLog();
  EXPECT_EQ(arrivals_.duplicates, 0) << "nothing is sent twice";
  EXPECT_EQ(arrivals_.out_of_order, 0);
  EXPECT_GE(static_cast<double>(arrivals_.txids.size()),
            kLeastShareArrived * static_cast<double>(slaves.Sent()))
      << NotableLog();
  // The metrics file shows the same tallies.
  const std::string replayed = "halvoren_spool_transactions_total{outcome=\"replayed\"} " +
                               std::to_string(c.at("transactions_replayed")) + "\n";
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string metrics = ReadFile(dir_.File("metrics.prom"));
        return metrics.find(replayed) != std::string::npos &&
               metrics.find("halvoren_spool_memory_bytes 0\n") != std::string::npos;
      },
      10s))
      << ReadFile(dir_.File("metrics.prom"));
}

// A disk spool whose memory holds under two seconds of the traffic: the
// outage goes to disk and comes back from it, in order per slave, once the
// collector is back. (Memory of half a second lost records as spool full
// when a busy machine held the disk thread back for longer.)
TEST_F(SpoolOutageTest, DiskSpoolKeepsAnOutageInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartWithSpool(4 << 20, SpoolDir()));
  const int port = collector_->port();
  SendingSlaves slaves(gateway_->socket_path(), 2, 300, 900, kFirstTxid);
  ASSERT_TRUE(collector_->WaitFor(IsRecord("transaction"), 20s, 50)) << NotableLog();
  ASSERT_NO_FATAL_FAILURE(KillCollector());
  collector_sent_before_ = Counters()["transactions_sent"];
  // Enough spooled that most of it is on disk (a few seconds).
  ASSERT_TRUE(WaitUntil([&] { return Counters()["spool_disk_bytes"] > (4 << 20); }, 30s))
      << NotableLog();
  ASSERT_NO_FATAL_FAILURE(RestartCollector(port));
  ASSERT_TRUE(collector_->WaitFor(IsRecord("transaction"), 20s, 100)) << NotableLog();
  slaves.Stop();
  for (int pid : {900, 901}) {
    ASSERT_TRUE(
        gateway_->WaitForMessage("slave disconnected(pid: " + std::to_string(pid) + ")", 20s));
  }
  const std::map<std::string, int64_t> c = DrainedCounters();
  gather();
  Show("disk spool", c, slaves.Sent(), arrivals_);
  EXPECT_EQ(c.at("transactions_spool_full"), 0) << NotableLog();
  EXPECT_EQ(c.at("transactions_spool_corrupt"), 0);
  EXPECT_EQ(c.at("transactions_replayed"), c.at("transactions_spooled"));
  EXPECT_EQ(arrivals_.duplicates, 0) << "nothing is sent twice";
  EXPECT_EQ(arrivals_.out_of_order, 0) << "in order per slave";
  // Only what the kernel held when the collector was killed may be missing.
  EXPECT_GE(static_cast<double>(arrivals_.txids.size()),
            kLeastShareArrived * static_cast<double>(slaves.Sent()))
      << NotableLog();
}

// The length of the long outage: HALVOREN_OUTAGE_SECONDS, 60 s when unset
// (as under ctest).
std::chrono::seconds LongOutage() {
  const char* text = std::getenv("HALVOREN_OUTAGE_SECONDS");
  const int seconds = text ? std::atoi(text) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

// A long outage at about 2,000 transactions a second, with a memory bound of
// 16 MiB and a disk spool: the whole outage goes to disk and, once
// the collector is back, arrives from it in order per slave, none twice, while the gateway's memory
// stays within the bound plus a few MiB. The collector only reads the txids, so that it keeps up
// with the replay.
TEST_F(SpoolOutageTest, LongOutageAtTwoThousandPerSecondComesBackFromDisk) {
#if defined(__SANITIZE_ADDRESS__)
  // Slaves, gateway and collector built with AddressSanitizer do not reach
  // the rate; the spool's disk paths run under the sanitizers in the
  // shorter tests here and in the spool's unit tests.
  GTEST_SKIP() << "a load run: run in the plain build";
#endif
  // Two seconds of the traffic: room for the disk thread to fall behind
  // for a while on a busy machine without the spool dropping any.
  constexpr uint64_t kMemoryBytes = uint64_t{16} << 20;
  collector_options_ = {"--transaction-ids"};
  ASSERT_NO_FATAL_FAILURE(StartWithSpool(kMemoryBytes, SpoolDir()));
  const int port = collector_->port();
  SendingSlaves slaves(gateway_->socket_path(), 4, 500, 900, kFirstTxid);
  ASSERT_TRUE(WaitUntil([&] { return Printed() >= 2000; }, 30s)) << NotableLog();
  const int64_t peak_before_kib = PeakResidentKiB(GatewayPid());
  ASSERT_NO_FATAL_FAILURE(KillCollector());
  const auto outage_start = std::chrono::steady_clock::now();
  std::map<std::string, int64_t> c = Counters();
  collector_sent_before_ = c["transactions_sent"];
  const int64_t spooled_before = c["transactions_spooled"];
  // The outage's length, not a wait for an event.
  std::this_thread::sleep_until(outage_start + LongOutage());
  c = Counters();
  const int64_t spooled = c["transactions_spooled"] - spooled_before;
  const int64_t on_disk = c["spool_disk_bytes"];
  ASSERT_NO_FATAL_FAILURE(RestartCollector(port));
  const auto back = std::chrono::steady_clock::now();
  // Replayed, not live: the backlog on disk drains while the slaves go on.
  ASSERT_TRUE(WaitUntil(
      [&] {
        c = Counters();
        return c["spool_disk_bytes"] == 0 && c["transactions_replayed"] >= spooled;
      },
      300s))
      << "replayed " << c["transactions_replayed"] << " of " << spooled << "\n"
      << NotableLog();
  const double replay_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  slaves.Stop();
  for (int pid = 900; pid < 904; ++pid) {
    ASSERT_TRUE(
        gateway_->WaitForMessage("slave disconnected(pid: " + std::to_string(pid) + ")", 20s));
  }
  c = DrainedCounters(120s);
  gather();
  const int64_t peak_after_kib = PeakResidentKiB(GatewayPid());
  Show("long outage", c, slaves.Sent(), arrivals_);
  std::cout << "long outage: " << spooled << " transactions spooled in " << LongOutage().count()
            << " s, " << on_disk << " bytes on disk at its end; replayed in " << replay_s << " s ("
            << static_cast<double>(on_disk) / (1 << 20) / replay_s
            << " MiB/s from disk, live traffic alongside); peak RSS " << peak_before_kib
            << " KiB before, " << peak_after_kib << " KiB after\n";
  EXPECT_GT(spooled, LongOutage().count() * 1000) << "about 2,000 a second went to the spool";
  EXPECT_GT(on_disk, 0);
  EXPECT_EQ(c.at("transactions_dropped_no_session"), 0);
  EXPECT_EQ(c.at("transactions_spool_full"), 0) << NotableLog();
  EXPECT_EQ(c.at("transactions_spool_corrupt"), 0);
  EXPECT_EQ(arrivals_.duplicates, 0) << "nothing is sent twice";
  EXPECT_EQ(arrivals_.out_of_order, 0) << "in order per slave";
  // Only what the kernel held when the collector was killed may be missing.
  EXPECT_GE(static_cast<double>(arrivals_.txids.size()),
            kLeastShareArrived * static_cast<double>(slaves.Sent()));
  std::string why;
  EXPECT_TRUE(LedgerBalances(c, slaves.Sent(), why)) << why;
  EXPECT_LE(peak_after_kib, peak_before_kib + static_cast<int64_t>(kMemoryBytes >> 10) + 16 * 1024)
      << "memory within the spool's bound plus a few MiB through the outage and the replay";
  EXPECT_LT(slaves.LongestWrite(), kLongestAllowedWrite);
}

// The gateway killed during an outage with a disk spool; a new gateway on
// the same directory replays what the first one wrote, once its session is
// confirmed, and nothing twice.
TEST_F(SpoolOutageTest, KilledGatewayLeavesItsSpoolToTheNext) {
  const std::string spool_dir = SpoolDir();
  ASSERT_NO_FATAL_FAILURE(StartWithSpool(256 << 10, spool_dir));
  const int port = collector_->port();
  int64_t sent = 0;
  {
    SendingSlaves slaves(gateway_->socket_path(), 1, 300, 900, kFirstTxid);
    ASSERT_TRUE(collector_->WaitFor(IsRecord("transaction"), 20s, 20)) << NotableLog();
    ASSERT_NO_FATAL_FAILURE(KillCollector());
    ASSERT_TRUE(WaitUntil([&] { return Counters()["spool_disk_bytes"] > (128 << 10); }, 30s))
        << NotableLog();
    gateway_->process().Signal(SIGKILL);
    ASSERT_TRUE(gateway_->process().Wait(10s).has_value());
    slaves.Stop();
    sent = slaves.Sent();
  }
  const std::set<int64_t> before = arrivals_.txids;
  collector_ =
      std::make_unique<Collector>(dir_, std::vector<std::string>{}, "collector-back", port);
  ASSERT_NO_FATAL_FAILURE(StartWithSpool(256 << 10, spool_dir, port));
  ASSERT_TRUE(gateway_->WaitForMessagePrefix("spool opened", 10s)) << NotableLog();
  const std::map<std::string, int64_t> c = DrainedCounters();
  gather();
  Show("after a restart", c, sent, arrivals_);
  EXPECT_GT(c.at("transactions_replayed"), 0) << NotableLog();
  EXPECT_EQ(c.at("transactions_replayed"), c.at("transactions_sent"));
  EXPECT_EQ(static_cast<int64_t>(arrivals_.txids.size() - before.size()),
            c.at("transactions_replayed"))
      << "what the first gateway wrote arrives";
  EXPECT_EQ(arrivals_.duplicates, 0) << "nothing is sent twice";
  EXPECT_EQ(arrivals_.out_of_order, 0);
  for (int64_t txid : arrivals_.txids) EXPECT_LT(txid, kFirstTxid + sent);
}

// SIGTERM during an outage with a disk spool and a memory bound that holds
// everything: what memory held is written to disk before the process ends,
// and the next gateway on the same directory replays all of it.
TEST_F(SpoolOutageTest, StoppedGatewayWritesItsMemoryForTheNext) {
  const std::string spool_dir = SpoolDir();
  ASSERT_NO_FATAL_FAILURE(StartWithSpool(uint64_t{64} << 20, spool_dir));
  const int port = collector_->port();
  int64_t spooled = 0;
  {
    SendingSlaves slaves(gateway_->socket_path(), 1, 300, 900, kFirstTxid);
    ASSERT_TRUE(collector_->WaitFor(IsRecord("transaction"), 20s, 20)) << NotableLog();
    ASSERT_NO_FATAL_FAILURE(KillCollector());
    ASSERT_TRUE(WaitUntil([&] { return Counters()["transactions_spooled"] >= 100; }, 30s))
        << NotableLog();
    slaves.Stop();
    ASSERT_TRUE(gateway_->WaitForMessage("slave disconnected(pid: 900)", 20s));
    const std::map<std::string, int64_t> c = Counters();
    spooled = c.at("transactions_spooled");
    EXPECT_EQ(c.at("spool_disk_bytes"), 0) << "all of it in memory";
    gateway_->process().Signal(SIGTERM);
    ASSERT_TRUE(gateway_->process().Wait(10s).has_value());
  }
  collector_ =
      std::make_unique<Collector>(dir_, std::vector<std::string>{}, "collector-back", port);
  ASSERT_NO_FATAL_FAILURE(StartWithSpool(uint64_t{64} << 20, spool_dir, port));
  const std::map<std::string, int64_t> c = DrainedCounters();
  gather();
  std::cout << "after SIGTERM: " << spooled << " spooled, " << c.at("transactions_replayed")
            << " replayed by the next gateway\n";
  EXPECT_EQ(c.at("transactions_replayed"), spooled) << NotableLog();
  EXPECT_EQ(arrivals_.duplicates, 0) << "nothing is sent twice";
  EXPECT_EQ(arrivals_.out_of_order, 0);
}

}  // namespace
}  // namespace halvoren::testing
