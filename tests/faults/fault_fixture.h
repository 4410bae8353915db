// The fault suite's fixture: the real gateway with the local collector as its
// data server, both started for one test, and the probes a fault test needs
// (descriptors and memory of the gateway, whether a transaction reached the
// collector, log lines by prefix). Every wait is bounded.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/collector.h"
#include "support/gateway.h"
#include "support/proc_probe.h"
#include "support/sample_profile.h"
#include "support/sending_slaves.h"
#include "support/slave_client.h"

namespace halvoren::testing {

using namespace std::chrono_literals;

// Under AddressSanitizer freed memory waits in a quarantine of many MiB, so
// the gateway's resident memory says nothing about what it holds: memory
// bounds are checked in the plain build only (the figures are still shown).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryIsMeasurable = false;
#else
inline constexpr bool kMemoryIsMeasurable = true;
#endif

// Parameter bytes all slaves may hold at once (the README's limits table).
inline constexpr int64_t kParamBudgetKiB = 96 * 1024;

// The longest a slave's socket write may wait while the data server is
// stalled, gone or hostile: far beyond any scheduling delay of a busy
// machine, far below "the worker waits for as long as the fault lasts".
// Under AddressSanitizer the gateway runs several times slower.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr auto kLongestAllowedWrite = 2000ms;
#else
inline constexpr auto kLongestAllowedWrite = 500ms;
#endif

// The gateway's lines around a reconnection.
// (the retry line starts with kRetryLinePrefix, then tells its wait)
inline constexpr const char* kSessionLine = "data server session created";

class FaultTest : public ::testing::Test {
 protected:
  // Starts the collector and the gateway and waits for the session.
  // `more_config`: sections added to the gateway's configuration.
  void StartAndWaitForSession(TestTimings timings = FastTimings(),
                              const std::string& more_config = "") {
    collector_ = std::make_unique<Collector>(dir_);
    gateway_ = std::make_unique<Gateway>(
        dir_, GatewayOptions{.config_text =
                                 GatewayConfig("127.0.0.1", collector_->port(), 1, 1, &timings) +
                                 more_config});
    ASSERT_TRUE(gateway_->WaitForMessage("data server session created", 20s)) << gateway_->Log();
    ASSERT_TRUE(gateway_->WaitListening());
  }

  // The data server stops reading (its connection stays open).
  // Call within ASSERT_NO_FATAL_FAILURE.
  void PauseDataServer() {
    collector_->Command("pause");
    ASSERT_TRUE(collector_->WaitFor(IsEvent("paused")));
  }

  // Stops `slaves` (`count` of them, pids from `first_pid`), checks that no
  // write of theirs waited for the fault, and waits until the gateway has
  // let each go, the last first. Call within ASSERT_NO_FATAL_FAILURE.
  void StopSlaves(SendingSlaves& slaves, int first_pid, int count) {
    slaves.Stop();
    EXPECT_LT(slaves.LongestWrite(), kLongestAllowedWrite);
    for (int pid = first_pid + count - 1; pid >= first_pid; --pid) {
      ASSERT_TRUE(
          gateway_->WaitForMessage("slave disconnected(pid: " + std::to_string(pid) + ")", 20s));
    }
  }

  static TestTimings FastTimings() {
    TestTimings t;
    t.report_period_ms = 200;
    t.keep_alive_period_ms = 500;
    t.retry_delay_ms = 200;
    // Slaves come and go in these tests; the watchdog (no slave for a
    // while) must not replace the connection under them.
    t.watchdog_grace_ms = 600000;
    return t;
  }

  pid_t GatewayPid() { return gateway_->process().pid(); }
  bool GatewayRunning() { return gateway_->process().Running(); }

  // A connected slave that has sent its handshake.
  std::unique_ptr<SlaveClient> NewSlave(int pid) {
    auto slave = std::make_unique<SlaveClient>(gateway_->socket_path());
    EXPECT_TRUE(slave->connected());
    EXPECT_TRUE(slave->Handshake(pid));
    return slave;
  }

  // Sends a typical finished transaction with `txid` from a new slave and
  // waits until the collector has printed it.
  bool TransactionArrives(int64_t txid, std::chrono::milliseconds limit = 20s) {
    auto slave = NewSlave(static_cast<int>(txid % 100000));
    if (!slave->Send("end_transaction", SampleEndTransaction(txid))) return false;
    return collector_->WaitFor(IsTransaction(txid), limit);
  }

  static Collector::Predicate IsTransaction(int64_t txid) {
    return [txid](simdjson::dom::element line) {
      simdjson::dom::element value;
      if (line["value"].get(value) != simdjson::SUCCESS) return false;
      std::string_view record;
      if (value["record"].get(record) != simdjson::SUCCESS || record != "transaction") {
        return false;
      }
      uint64_t id = 0;
      return value["txid"].get(id) == simdjson::SUCCESS && id == static_cast<uint64_t>(txid);
    };
  }

  // Log messages of the gateway that start with `prefix`.
  std::vector<std::string> MessagesStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (std::string& m : gateway_->Messages()) {
      if (m.starts_with(prefix)) out.push_back(std::move(m));
    }
    return out;
  }

  // The gateway's log without the lines of slaves coming and going, for
  // failure messages.
  std::string NotableLog() {
    std::string out;
    for (const std::string& m : gateway_->Messages()) {
      if (m.starts_with("slave connected(") || m.starts_with("slave disconnected(")) continue;
      out += m + "\n";
    }
    return out;
  }

  // Asks the gateway for its counters (SIGUSR1) and returns the key=value
  // pairs of the new line; empty if none came within `limit`.
  std::map<std::string, int64_t> Counters(std::chrono::milliseconds limit = 10s) {
    const int before = CountersLines();
    gateway_->process().Signal(SIGUSR1);
    std::map<std::string, int64_t> out;
    if (!WaitUntil([&] { return CountersLines() > before; }, limit)) return out;
    for (const std::string& m : gateway_->Messages()) {
      if (!m.starts_with("counters ")) continue;
      out.clear();
      std::istringstream words(m.substr(9));
      std::string word;
      while (words >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos) out[word.substr(0, eq)] = std::stoll(word.substr(eq + 1));
      }
    }
    return out;
  }

  // Whether the transaction ledger balances: every "end_transaction" the
  // gateway read is sent or counted as lost, and the slaves' `sent` were all
  // read. Explains itself in `why`.
  static bool LedgerBalances(const std::map<std::string, int64_t>& c, int64_t sent,
                             std::string& why) {
    auto at = [&](const char* key) {
      auto it = c.find(key);
      return it == c.end() ? int64_t{-1000000000} : it->second;
    };
    const int64_t read = at("commands_end_transaction") + at("transactions_dropped_no_session");
    // The spool's losses, while one is on (its keys are absent otherwise).
    auto spool = [&](const char* key) {
      auto it = c.find(key);
      return it == c.end() ? int64_t{0} : it->second;
    };
    const int64_t accounted = at("transactions_sent") + at("transactions_dropped") +
                              at("transactions_abandoned") + at("transactions_oversized") +
                              at("transactions_failed") + spool("transactions_spool_full") +
                              spool("transactions_spool_corrupt");
    std::ostringstream text;
    text << "slaves sent " << sent << ", gateway read " << read << " (no session "
         << at("transactions_dropped_no_session") << "); of " << at("commands_end_transaction")
         << " carried out: sent " << at("transactions_sent") << ", dropped "
         << at("transactions_dropped") << ", abandoned " << at("transactions_abandoned")
         << ", oversized " << at("transactions_oversized") << ", failed "
         << at("transactions_failed") << ", spool full " << spool("transactions_spool_full")
         << ", spool corrupt " << spool("transactions_spool_corrupt") << "; bytes unsent at close "
         << at("bytes_unsent_at_close");
    why = text.str();
    return read == sent && accounted == at("commands_end_transaction");
  }

  // The txids of the transactions the collector printed, and how many of
  // them came more than once.
  std::set<int64_t> ArrivedTxids(int* duplicates) {
    std::set<int64_t> out;
    *duplicates = 0;
    for (int64_t txid : collector_->TransactionIds()) {
      if (!out.insert(txid).second) ++*duplicates;
    }
    return out;
  }
  // The transactions that arrived at every collector a test has run so far,
  // each gathered before its collector goes away, and how many came twice.
  struct Arrivals {
    std::set<int64_t> txids;
    int duplicates = 0;
  };
  // Adds what the current collector printed to `into`.
  void GatherArrivals(Arrivals& into) {
    int d = 0;
    for (int64_t txid : ArrivedTxids(&d)) {
      if (!into.txids.insert(txid).second) ++into.duplicates;
    }
    into.duplicates += d;
  }

  // Waits until the gateway holds no more descriptors than `baseline`.
  bool DescriptorsBackTo(int baseline, std::chrono::milliseconds limit = 10s) {
    return WaitUntil([&] { return OpenDescriptors(GatewayPid()) <= baseline; }, limit);
  }

  // Raises this process's open-files limit to at least `wanted`; false when
  // the hard limit does not allow it.
  static bool AllowDescriptors(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < wanted) return false;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }

  int CountersLines() {
    int n = 0;
    for (const std::string& m : gateway_->Messages()) n += m.starts_with("counters ") ? 1 : 0;
    return n;
  }

  TempDir dir_;
  std::unique_ptr<Collector> collector_;
  std::unique_ptr<Gateway> gateway_;
};

}  // namespace halvoren::testing
