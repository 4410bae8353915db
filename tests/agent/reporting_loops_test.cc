// The two reporting loops of the Master against a fake statistics reader and
// a data server played by the test over loopback, with periods of a few
// milliseconds: what each cycle sends, which slaves count, the watchdog, and
// reports that fall due without a session.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent/master.h"
#include "agent/metrics_textfile.h"
#include "agent/slave.h"
#include "agent/slave_limits.h"
#include "protocol/frame.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/master_session.h"
#include "support/sent_requests.h"
#include "support/wire_values.h"

namespace halvoren::agent {
namespace {

using ::halvoren::testing::HexOf;
using ::halvoren::testing::ParseFrames;
using ::halvoren::testing::ParseRequests;
using ::halvoren::testing::PeerFrame;
using ::halvoren::testing::SentRequest;
using namespace std::chrono_literals;

// What the fake reader knows of one process. There are three ways to fail: a process id absent
// from the map has exited, `opens` set to false means it exists but cannot be opened, and an unset
// figure means that this one reading fails after a successful open.
struct FakeProcess {
  bool opens = true;
  std::optional<double> cpu = std::nullopt;
  std::optional<uint64_t> rss = std::nullopt;
  std::optional<double> cpu_seconds = std::nullopt;
};

// Host and process figures set by the test; absent ones fail.
class FakeStats : public utils::SystemStats {
 public:
  // The tests change these fields while a loop is running; the next cycle sees the new values.
  std::optional<double> load = 0.5;
  // The amount in bytes, then the percentage in use.
  std::optional<utils::MemoryUse> memory = utils::MemoryUse{3u << 20, 25.0};
  std::map<int32_t, FakeProcess> processes;
  // The figures add up to 100, so each is also its percentage: user 30 is a share of 0.3. They
  // stay the same from cycle to cycle unless a test changes them.
  std::optional<utils::CpuTimes> cpu_times =
      utils::CpuTimes{.user = 30, .system = 10, .idle = 50, .iowait = 10};
  // Tells a test that cycles are running even when they send nothing.
  int load_reads = 0;

  std::optional<double> LoadAverage1() override {
    // Counted before the value is returned, so failed readings count too.
    ++load_reads;
    return load;
  }
  std::optional<utils::MemoryUse> Memory() override { return memory; }
  utils::Result<utils::ProcessHandle, utils::OpenProcessError> OpenProcess(int32_t pid) override {
    const auto process = processes.find(pid);
    if (process == processes.end()) return utils::Fail(utils::OpenProcessError::kNoSuchProcess);
    if (!process->second.opens) return utils::Fail(utils::OpenProcessError::kUnreadable);
    // The handle carries just the process id; the readers below use it to look the figures up
    // again. They rely on the entry still being in the map, as `at` throws otherwise.
    return utils::ProcessHandle{.pid = pid, .stat = std::nullopt};
  }
  std::optional<double> ProcessCpuPercent(const utils::ProcessHandle& process) override {
    return processes.at(process.pid).cpu;
  }
  std::optional<uint64_t> ProcessRss(const utils::ProcessHandle& process) override {
    return processes.at(process.pid).rss;
  }
  std::optional<double> ProcessCpuSeconds(const utils::ProcessHandle& process) override {
    return processes.at(process.pid).cpu_seconds;
  }
  std::optional<utils::CpuTimes> HostCpuTimes() override { return cpu_times; }
};

// A cycle every 10 ms keeps the tests short. The grace of 24 hours keeps the watchdog from ending
// the loop in tests that have no slaves.
Timings FastTimings() {
  Timings t;
  t.report_period = 10ms;
  t.watchdog_grace = 24h;
  return t;
}

// Reads four bytes, highest first, as an IEEE 754 float: 3E 99 99 9A gives about 0.3. The caller
// makes sure that four bytes are there. The bits go through `memcpy` because reading an integer as
// a float through a pointer is undefined.
float FloatAt(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t bits = (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
                  (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// The entries of a real-time metric record: key -> Float value.
std::vector<std::pair<uint16_t, float>> MetricEntries(const std::vector<uint8_t>& record) {
  std::vector<std::pair<uint16_t, float>> out;
  // Entries start after 17 bytes and take 7 each: two for the key, one for the type and four for
  // the value. Five entries make a record of 17 + 35 = 52 bytes. A shorter rest at the end is
  // ignored, so tests check the number of entries before they index them.
  for (size_t at = 17; at + 7 <= record.size(); at += 7) {
    EXPECT_EQ(record[at + 2], 0x05) << "a Float";
    out.emplace_back(static_cast<uint16_t>((record[at] << 8) | record[at + 1]),
                     FloatAt(record, at + 3));
  }
  return out;
}

// Spawns loops of a real Master on the session fixture's `io_` and reads what the test's data
// server received. A test sets the figures through `stats_`, connects if it needs a session, adds
// slaves and then spawns a loop.
class ReportingLoopTest : public ::halvoren::testing::MasterSessionTest {
 protected:
  explicit ReportingLoopTest(Timings timings = FastTimings(), bool debug = false)
      : master_(SessionMaster(timings).Debug(debug).Stats(MakeStats(stats_)).Build()) {}

  // Gives the reader away to the Master and leaves a plain pointer behind, through which the test
  // keeps changing the figures. The pointer owns nothing.
  static std::unique_ptr<utils::SystemStats> MakeStats(FakeStats*& out) {
    auto stats = std::make_unique<FakeStats>();
    out = stats.get();
    return stats;
  }

  void Connect() { ConfirmSession(master_); }

  // The order matters. Closing the peers lets the slaves leave the registry, then the Master is
  // stopped, and then the loops are run to their end. A loop still suspended would otherwise
  // outlive the Master it works on.
  void TearDown() override {
    for (auto& peer : peers_) {
      std::error_code ignored;
      peer.close(ignored);
    }
    RunUntil([&] { return master_.slaves().Empty(); });
    // The loops end before the master goes.
    StopMaster(master_);
    RunUntil([&] { return loops_running_ == 0; });
  }

  // A registered slave with process id `pid` (handshake done).
  std::shared_ptr<Slave> AddSlave(int32_t pid) {
    // The test keeps its end of the connection in `peers_`, in the order of the calls, so
    // `front()` belongs to the first slave.
    auto slave = ::halvoren::testing::StartSlave(master_, peers_.emplace_back(io_), pid);
    // The process id shows on the slave once the handshake has been handled, so waiting for it
    // means the slave is ready to be counted.
    EXPECT_TRUE(RunUntil([&] { return slave->pid() == pid; }));
    return slave;
  }

  // Runs a loop of the master. Its result is shared with the completion
  // handler, which may run after the test when the loop ends late.
  void SpawnLoop(asio::awaitable<void> loop) {
    // Counted before the spawn, so TearDown also waits for a loop that has not had its first turn.
    ++loops_running_;
    asio::co_spawn(io_, std::move(loop), [this, result = loop_](std::exception_ptr e) {
      --loops_running_;
      result->done = true;
      // An exception that leaves the loop is noted here, so a test can tell a loop that returned
      // from one that threw.
      if (e) result->failure = "failed";
    });
  }

  // Parses everything received since the start or since the last `received_.clear()`, so index 0
  // is the oldest request and not the newest.
  std::vector<SentRequest> Requests() { return ParseRequests(received_); }

  // The first cycle's three records of the system metrics loop.
  std::vector<SentRequest> FirstSystemReport() {
    SpawnLoop(master_.agentLoop());
    EXPECT_TRUE(RunUntil([&] { return Requests().size() >= 3; }));
    std::vector<SentRequest> sent = Requests();
    // Later cycles may already have arrived by the time the wait ends; they are cut off.
    sent.resize(3);
    return sent;
  }

  // Has to stay declared before `master_`: building the Master sets this pointer through
  // MakeStats, and a later initialiser would reset it to null.
  FakeStats* stats_ = nullptr;
  Master master_;
  int loops_running_ = 0;
  // A list, because adding a socket must not move the ones that slaves are already connected to.
  std::list<Slave::Socket> peers_;
  std::shared_ptr<::halvoren::testing::TaskResult> loop_ =
      std::make_shared<::halvoren::testing::TaskResult>();
};

TEST_F(ReportingLoopTest, CpuSharesMetricAndDbCountsInOrder) {
  Connect();
  // The two slaves add up to 12.5 + 2.5 = 15.0 for the CPU and 10 + 5.5 = 15.5 MiB of memory.
  stats_->processes[100] = {.opens = true, .cpu = 12.5, .rss = 10u << 20};
  stats_->processes[200] = {.opens = true, .cpu = 2.5, .rss = (11u << 20) / 2};
  // One and a half MiB, to show that the host's figure is reported in whole MiB (1.0) while the
  // slaves' sum keeps its fraction.
  stats_->memory = utils::MemoryUse{(3u << 20) / 2, 42.5};
  stats_->load = 1.25;
  auto a = AddSlave(100);
  auto b = AddSlave(200);
  for (auto [slave, counts] : {std::pair{a, "[3,1]"}, std::pair{b, "[4,2]"}}) {
    // The counts come from the slaves' own "record_metric" reports.
    Slave::Socket& peer = slave == a ? peers_.front() : peers_.back();
    asio::write(peer, asio::buffer(EncodeSlaveMessage(
                          "record_metric", std::string(R"({"db_connection":)") + counts + "}")));
  }
  // Waits until both reports have been taken in; a loop started earlier could report just one of
  // them.
  ASSERT_TRUE(
      RunUntil([&] { return b->dbConnections().Total == 4 && a->dbConnections().Total == 3; }));
  // Each report also sent its three GC records; they are dropped once the
  // peer has them all, so none of them lands among the loop's records.
  ASSERT_TRUE(RunUntil([&] { return Requests().size() >= 6; }));
  received_.clear();

  const std::vector<SentRequest> sent = FirstSystemReport();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, 2);
  // The shares are of the totals themselves: 10 of 100 is 0.1 (3D CC CC CD) and 30 of 100 is 0.3
  // (3E 99 99 9A).
  EXPECT_EQ(HexOf(sent[0].value),
            "00 00 00 0C 04 04 3D CC CC CD 04 00 00 00 00 04 3E 99 99 9A 04 3D CC CC CD");
  EXPECT_EQ(sent[1].method, 1);
  ASSERT_GE(sent[1].value.size(), 17u);
  const std::vector<uint8_t>& metric = sent[1].value;
  EXPECT_EQ(HexOf(std::vector<uint8_t>(metric.begin(), metric.begin() + 2)), "00 67");
  // The bytes between the first two and these are left unchecked.
  EXPECT_EQ(HexOf(std::vector<uint8_t>(metric.begin() + 10, metric.begin() + 17)),
            "01 00 01 00 07 00 05");
  const auto entries = MetricEntries(sent[1].value);
  ASSERT_EQ(entries.size(), 5u);
  // The keys are checked in the order sent: slaves' CPU 401, load 402, slaves' memory 424, host
  // memory 422 and its percentage 423.
  EXPECT_EQ(entries[0].first, 401);
  EXPECT_FLOAT_EQ(entries[0].second, 15.0f);
  EXPECT_EQ(entries[1].first, 402);
  EXPECT_FLOAT_EQ(entries[1].second, 1.25f);
  EXPECT_EQ(entries[2].first, 424);
  EXPECT_FLOAT_EQ(entries[2].second, 15.5f);
  EXPECT_EQ(entries[3].first, 422);
  EXPECT_FLOAT_EQ(entries[3].second, 1.0f);
  EXPECT_EQ(entries[4].first, 423);
  EXPECT_FLOAT_EQ(entries[4].second, 42.5f);
  EXPECT_EQ(sent[2].method, 1);
  // The two sums are the last two three-byte numbers: 3 + 4 = 7 and 1 + 2 = 3. The bytes before
  // them are the same when there are no slaves.
  EXPECT_EQ(HexOf(sent[2].value), "00 CE 03 00 00 00 07 07 00 00 07 07 00 00 03");
}

TEST_F(ReportingLoopTest, SlavesThatCannotBeReadAreSkippedOrPartlyCounted) {
  Connect();
  // One slave for each step that can fail: 1 cannot be opened, 2 has no CPU figure, 3 has no
  // memory figure, and 4 can be read in full.
  stats_->processes[1] = {.opens = false, .cpu = 1.0, .rss = 1u << 20};
  stats_->processes[2] = {.opens = true, .cpu = std::nullopt, .rss = 1u << 20};
  stats_->processes[3] = {.opens = true, .cpu = 4.0, .rss = std::nullopt};
  stats_->processes[4] = {.opens = true, .cpu = 1.0, .rss = 2u << 20};
  for (int32_t pid : {1, 2, 3, 4, 99}) AddSlave(pid);  // 99 has exited
  testing::LogCapture log;
  const std::vector<SentRequest> sent = FirstSystemReport();
  const auto entries = MetricEntries(sent[1].value);
  ASSERT_EQ(entries.size(), 5u);
  // 4.0 + 1.0. Slave 3 counts here although its memory cannot be read.
  EXPECT_FLOAT_EQ(entries[0].second, 5.0f) << "CPU of 3 and 4";
  // Slave 2 has a memory figure of 1 MiB, but its failed CPU reading leaves it out of this sum as
  // well.
  EXPECT_FLOAT_EQ(entries[2].second, 2.0f) << "memory of 4 only";
  const std::vector<std::string> messages = log.Messages();
  for (const char* line : {"failed to new process", "failed to read process cpu usage",
                           "failed to read process mem info"}) {
    EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.Text();
  }
}

TEST_F(ReportingLoopTest, FirstCyclesWithoutSlavesReportZeros) {
  Connect();
  const std::vector<SentRequest> sent = FirstSystemReport();
  const auto entries = MetricEntries(sent[1].value);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_FLOAT_EQ(entries[0].second, 0.0f);
  EXPECT_FLOAT_EQ(entries[2].second, 0.0f);
  // The record of connection counts is still sent, with both sums at 0.
  EXPECT_EQ(HexOf(sent[2].value), "00 CE 03 00 00 00 07 07 00 00 00 07 00 00 00");
}

TEST_F(ReportingLoopTest, UnreadableLoadOrMemorySkipsTheCycleSilently) {
  Connect();
  stats_->load.reset();
  testing::LogCapture log;
  SpawnLoop(master_.agentLoop());
  // Nothing is sent that the test could wait for, so it counts load readings instead.
  ASSERT_TRUE(RunUntil([&] { return stats_->load_reads >= 3; }));
  stats_->load = 1.0;
  stats_->memory.reset();
  const int reads = stats_->load_reads;
  // The load is still read when the memory is missing, so the count goes on and shows three more
  // cycles.
  ASSERT_TRUE(RunUntil([&] { return stats_->load_reads >= reads + 3; }));
  EXPECT_TRUE(Requests().empty());
  EXPECT_FALSE(loop_->done);
  EXPECT_TRUE(log.Messages().empty()) << log.Text();
}

TEST_F(ReportingLoopTest, UnreadableHostCpuTimesEndTheLoop) {
  Connect();
  stats_->cpu_times.reset();
  testing::LogCapture log;
  SpawnLoop(master_.agentLoop());
  ASSERT_TRUE(RunUntil([&] { return loop_->done; }));
  // Unlike a missing load or memory figure, this ends the loop, but by a plain return and not by
  // an exception.
  EXPECT_EQ(loop_->failure, "");
  EXPECT_TRUE(log.Contains("failed to read cpu times"));
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ReportingLoopTest, ReportsWithoutASessionAreDroppedAndTheLoopGoesOn) {
  SpawnLoop(master_.agentLoop());
  // Three cycles go by without a session before one is set up, so reports have already fallen due
  // and been dropped.
  ASSERT_TRUE(RunUntil([&] { return stats_->load_reads >= 3; }));
  EXPECT_FALSE(loop_->done);
  // A session appears: the next cycle reports on it.
  Connect();
  EXPECT_TRUE(RunUntil([&] { return Requests().size() >= 3; }));
}

class WatchdogTest : public ReportingLoopTest {
 protected:
  // Static because it is called for the base class's argument, before the object exists.
  static Timings Grace() {
    Timings t = FastTimings();
    // Six periods of 10 ms, so that cycles run before the watchdog may trip.
    t.watchdog_grace = 60ms;
    return t;
  }
  WatchdogTest() : ReportingLoopTest(Grace(), /*debug=*/false) {}
};

TEST_F(WatchdogTest, TripsOnceWhenNoSlaveIsLeftAfterTheGrace) {
  testing::LogCapture log;
  SpawnLoop(master_.agentLoop());
  ASSERT_TRUE(RunUntil([&] { return loop_->done; }));
  EXPECT_EQ(loop_->failure, "");
  int trips = 0;
  // The comparison adds 1 for each matching line; the same line logged twice would give 2.
  for (const std::string& m : log.Messages()) trips += m == "agent down: slave not found";
  EXPECT_EQ(trips, 1);
  // Cycles ran before the grace ended.
  EXPECT_GE(stats_->load_reads, 2);
}

TEST_F(WatchdogTest, ASlaveKeepsItQuiet) {
  AddSlave(5);
  testing::LogCapture log;
  SpawnLoop(master_.agentLoop());
  // More than three times the grace of 60 ms, so a watchdog that ignored the slave would have
  // tripped by now.
  io_.run_for(200ms);
  EXPECT_FALSE(loop_->done);
  EXPECT_FALSE(log.Contains("agent down: slave not found"));
}

class DebugWatchdogTest : public ReportingLoopTest {
 protected:
  DebugWatchdogTest() : ReportingLoopTest(WatchdogTest_Grace(), /*debug=*/true) {}
  static Timings WatchdogTest_Grace() {
    Timings t = FastTimings();
    // Shorter than in the tests above, so the 200 ms run below lasts ten times the grace.
    t.watchdog_grace = 20ms;
    return t;
  }
};

TEST_F(DebugWatchdogTest, NeverTripsInDebugMode) {
  testing::LogCapture log;
  SpawnLoop(master_.agentLoop());
  io_.run_for(200ms);
  EXPECT_FALSE(loop_->done);
  EXPECT_FALSE(log.Contains("agent down: slave not found"));
}

records::ActiveService Running(uint64_t id) {
  records::ActiveService s;
  s.Id = id;
  return s;
}

// Builds the expected bytes with the same record type the Master uses. The test therefore checks
// which transactions are sent and in what order, not how a record is encoded.
std::string ActiveServicesHex(std::initializer_list<uint64_t> ids) {
  records::ActiveServices services = records::NewActiveServices();
  for (uint64_t id : ids) services.Append(Running(id));
  wire::ByteBuffer out;
  services.WriteRaw(out);
  return HexOf(out.Bytes());
}

TEST_F(ReportingLoopTest, ActiveServicesOfAllSlavesInRegistryOrderAndTheRate) {
  Connect();
  auto a = AddSlave(1);
  auto b = AddSlave(2);
  AddSlave(3);  // runs nothing
  // The ids tell the slaves apart: all of the first slave's must come before those of the second.
  a->ReplaceActiveServices({Running(11), Running(12)});
  b->ReplaceActiveServices({Running(21), Running(22), Running(23)});
  // Six counted services are expected as a rate of 2.0, a third of the count. The rate is not
  // worked out from this test's period of 10 ms, which would give hundreds.
  for (int i = 0; i < 6; ++i) master_.recordActiveServiceCount();
  SpawnLoop(master_.activeServiceLoop());
  ASSERT_TRUE(RunUntil([&] { return Requests().size() >= 2; }));
  const std::vector<SentRequest> sent = Requests();
  EXPECT_EQ(sent[0].method, 2);
  EXPECT_EQ(HexOf(sent[0].value), ActiveServicesHex({11, 12, 21, 22, 23}));
  EXPECT_EQ(sent[1].method, 1);
  const auto entries = MetricEntries(sent[1].value);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, 601);
  EXPECT_FLOAT_EQ(entries[0].second, 2.0f);
}

TEST_F(ReportingLoopTest, WithoutRunningTransactionsTheRecordIsEmpty) {
  Connect();
  SpawnLoop(master_.activeServiceLoop());
  ASSERT_TRUE(RunUntil([&] { return Requests().size() >= 2; }));
  // With nothing running the record still goes out, ending in a count of 0, and the rate follows
  // it as usual.
  EXPECT_EQ(HexOf(Requests()[0].value), "00 00 00 05 00");
}

// More running transactions than one request can carry: that report is
// dropped with a log line, the rate still goes out and the loop goes on.
TEST_F(ReportingLoopTest, OversizedActiveServicesReportIsDroppedNotTheLoop) {
  Connect();
  auto a = AddSlave(1);
  std::vector<records::ActiveService> many;
  for (uint64_t id = 1; id <= 400; ++id) many.push_back(Running(id));
  a->ReplaceActiveServices(std::move(many));
  testing::LogCapture log;
  SpawnLoop(master_.activeServiceLoop());
  // The dropped report sends nothing, so two requests mean two rates and therefore two cycles: the
  // loop went on after the drop.
  ASSERT_TRUE(RunUntil([&] { return Requests().size() >= 2; }));
  for (const SentRequest& r : Requests()) EXPECT_EQ(r.method, 1) << "only rates";
  EXPECT_TRUE(
      log.Contains("not implemented to request over-sized data: active services report of 400 "
                   "transactions dropped"))
      << log.Text();
  EXPECT_FALSE(loop_->done);
}

// Slaves that each keep what one report can carry, together more: the
// report is dropped the same way, whether its count alone shows it (never
// built) or its bytes do.
struct OversizeCase {
  const char* name;
  size_t first, second;  // running transactions of two slaves
  bool wide;             // every number at its widest
};

class ReportingLoopOversizeTest : public ReportingLoopTest,
                                  public ::testing::WithParamInterface<OversizeCase> {};

TEST_P(ReportingLoopOversizeTest, ReportOfTwoSlavesIsDroppedNotTheLoop) {
  const OversizeCase& c = GetParam();
  Connect();
  // Makes `n` transactions with ids from `base` + 1 on. In the wide case four of their numbers
  // take the largest value, so that fewer transactions fill a request.
  const auto services = [&](size_t n, uint64_t base) {
    std::vector<records::ActiveService> out;
    for (uint64_t id = 1; id <= n; ++id) {
      records::ActiveService s = Running(base + id);
      if (c.wide) s.ElapsedTime = s.Wmonid = s.ThreadHash = s.CpuTime = INT64_MAX;
      out.push_back(s);
    }
    return out;
  };
  AddSlave(1)->ReplaceActiveServices(services(c.first, 0));
  AddSlave(2)->ReplaceActiveServices(services(c.second, 1000));
  testing::LogCapture log;
  SpawnLoop(master_.activeServiceLoop());
  ASSERT_TRUE(RunUntil([&] { return Requests().size() >= 2; }));
  for (const SentRequest& r : Requests()) EXPECT_EQ(r.method, 1) << "only rates";
  // The logged number is the sum over both slaves, 100 + 50 = 150 in the wide case, also when the
  // record was never built.
  EXPECT_TRUE(log.Contains(
      fmt::format("not implemented to request over-sized data: active services report of {} "
                  "transactions dropped",
                  c.first + c.second)))
      << log.Text();
  // More than one cycle may have dropped its report by now, so the counter is just required to
  // have moved.
  EXPECT_GT(master_.counters().requests_oversized, 0u);
  EXPECT_FALSE(loop_->done);
}

// Ten below the bound and 11 more come to one over it, while neither slave alone passes it. The
// second case has far fewer transactions and gets its size from wide numbers.
INSTANTIATE_TEST_SUITE_P(Oversize, ReportingLoopOversizeTest,
                         ::testing::Values(OversizeCase{"CountOverTheBound",
                                                        kMaxActiveServices - 10, 11, false},
                                           OversizeCase{"BytesOverTheBound", 100, 50, true}),
                         [](const auto& info) { return std::string(info.param.name); });
// What the metrics show of the master: its session, its slaves, its own
// process (read through the statistics reader) and the bytes its data server
// has not taken yet, with how long they have waited.
TEST_F(ReportingLoopTest, MetricSourcesFollowTheSessionSlavesProcessAndQueue) {
  // The Master looks itself up by its own process id, which here is that of the test program, so
  // the fake needs an entry for it.
  const int32_t self = ::getpid();
  stats_->processes[self] = {.rss = 7u << 20, .cpu_seconds = 1.5};
  MetricSources before = master_.metricSources();
  EXPECT_FALSE(before.session_confirmed);
  EXPECT_EQ(before.slaves_connected, 0u);
  EXPECT_EQ(before.queued_bytes, 0u);
  EXPECT_EQ(before.undrained_seconds, 0.0);
  EXPECT_EQ(before.resident_bytes, uint64_t{7} << 20);
  EXPECT_EQ(before.cpu_seconds, 1.5);
  EXPECT_GE(before.uptime_seconds, 0.0);
  // The addresses are compared: the sources refer to the Master's live counters and hold no copy.
  EXPECT_EQ(&before.counters, &master_.counters());

  // A data server that reads nothing: a large write stays queued.
  ConfirmSession(master_, /*then_read=*/false);
  AddSlave(100);
  constexpr size_t kLarge = 32u << 20;  // more than any loopback socket buffers
  ::halvoren::testing::TaskResult written;
  SpawnAwaitable(conn_->Write({.bytes = wire::ByteBuffer(std::vector<uint8_t>(kLarge, 0)),
                               .frames = 1,
                               .transactions = 0}),
                 written);
  // The write finishes although the data server reads nothing, so its end means that the bytes
  // were queued, not that they were taken.
  ASSERT_TRUE(RunUntil([&] { return written.done; }));
  const auto queued_at = std::chrono::steady_clock::now();
  MetricSources stalled = master_.metricSources();
  EXPECT_TRUE(stalled.session_confirmed);
  EXPECT_EQ(stalled.slaves_connected, 1u);
  EXPECT_GT(stalled.queued_bytes, 0u);
  // An upper bound and not an equality, because the socket's buffers have taken some of the bytes.
  EXPECT_LE(stalled.queued_bytes, kLarge);
  EXPECT_GT(stalled.undrained_seconds, 0.0);
  // It grows while the link does not drain.
  ASSERT_TRUE(RunUntil([&] { return std::chrono::steady_clock::now() - queued_at > 20ms; }));
  EXPECT_GE(master_.metricSources().undrained_seconds, stalled.undrained_seconds + 0.02);

  // The data server reads again: once the queue is empty both are 0.
  StartPeerReader();
  // No reporting loop runs in this test, so what arrives is the large write alone. Moving 32 MiB
  // gets a longer limit of its own.
  ASSERT_TRUE(RunUntil([&] { return received_.size() == kLarge; }, 30s));
  MetricSources drained = master_.metricSources();
  EXPECT_EQ(drained.queued_bytes, 0u);
  EXPECT_EQ(drained.undrained_seconds, 0.0);

  // The gateway's own figures that cannot be read are absent, not zero.
  stats_->processes[self] = {};
  MetricSources unread = master_.metricSources();
  EXPECT_EQ(unread.resident_bytes, std::nullopt);
  EXPECT_EQ(unread.cpu_seconds, std::nullopt);
}

TEST_F(ReportingLoopTest, MetricsLoopWritesTheFileWithoutASessionAndEveryPeriod) {
  stats_->processes[::getpid()] = {.rss = 1u << 20, .cpu_seconds = 0.5};
  // `mkdtemp` writes the final name over the X's in place, so it needs a string it may change; the
  // folder is read from that string afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "metrics_loop.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  const std::string path = (dir / "halvoren.prom").string();
  // Opens the file anew on each call, as every period replaces it. Before the first write it gives
  // an empty text, so it can be polled from the start.
  const auto contents = [&] {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  SpawnLoop(master_.metricsLoop(path));
  EXPECT_TRUE(RunUntil([&] {
    // The line breaks on both sides make this match a whole sample line and not part of a longer
    // one.
    return contents().find("\nhalvoren_session_confirmed 0\n") != std::string::npos;
  })) << contents();
  // The session appears and the next period's file shows it.
  Connect();
  EXPECT_TRUE(RunUntil([&] {
    return contents().find("\nhalvoren_session_confirmed 1\n") != std::string::npos;
  })) << contents();
  // The `1u << 20` bytes set above, written out as a plain number.
  EXPECT_NE(contents().find("\nhalvoren_resident_memory_bytes 1048576\n"), std::string::npos);
  EXPECT_FALSE(loop_->done);
  // Stopping the master ends the loop.
  master_.Stop();
  EXPECT_TRUE(RunUntil([&] { return loop_->done; }));
  EXPECT_EQ(loop_->failure, "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvoren::agent
