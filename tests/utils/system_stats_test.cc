// Tests of the /proc statistics reader: the parsers on texts, and the reader
// on the fake proc root under testdata/proc (files captured from a Linux host
// plus hand-written processes), with a fixed clock; one smoke test on /proc.
#include "utils/system_stats.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

namespace halvoren::utils {
namespace {

// HALVOREN_TESTDATA_DIR must expand to a string literal, since it is joined to "/proc" by literal
// concatenation.
const std::string kFakeRoot = HALVOREN_TESTDATA_DIR "/proc";
const std::string kBrokenRoot = HALVOREN_TESTDATA_DIR "/proc/broken";
// A fixed tick rate and page size make the wanted numbers independent of the machine that runs the
// tests: 100 ticks are one second, and 2560 pages are 10 MiB.
constexpr int64_t kClockTicks = 100;
constexpr int64_t kPageSize = 4096;
// btime of testdata/proc/stat.
constexpr int64_t kBootTime = 1797404857;
// The fake clock: 510 s after boot, so that process 100 (started 500 s after
// boot) is 10 s old.
constexpr double kNow = kBootTime + 510.0;

// ---- Parsers ----

struct LoadCase {
  const char* name;
  std::string text;
  std::optional<double> want;
};

class ParseLoadAverage1Test : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ParseLoadAverage1Test, ReadsTheFirstField) {
  EXPECT_EQ(ParseLoadAverage1(GetParam().text), GetParam().want);
}

// The first field must be a complete, finite, non-negative number up to the next blank: "0.5x" is
// refused instead of being read as 0.5, and "inf" and "nan" are refused although number parsers
// commonly accept them. Leading blanks are skipped.
INSTANTIATE_TEST_SUITE_P(Cases, ParseLoadAverage1Test,
                         ::testing::Values(LoadCase{"Captured", "0.18 1.29 2.23 1/122 23610\n",
                                                    0.18},
                                           LoadCase{"Busy", "12.50 8.00 4.25 9/900 1\n", 12.5},
                                           LoadCase{"Zero", "0.00 0.00 0.00 0/1 1\n", 0.0},
                                           LoadCase{"LeadingBlanks", "  \t3.5 1 1\n", 3.5},
                                           LoadCase{"Empty", "", std::nullopt},
                                           LoadCase{"OnlyBlanks", " \n", std::nullopt},
                                           LoadCase{"Garbage", "n/a 0.1 0.2 1/2 3\n", std::nullopt},
                                           LoadCase{"TrailingJunk", "0.5x 1 1\n", std::nullopt},
                                           LoadCase{"Negative", "-1.0 0 0\n", std::nullopt},
                                           LoadCase{"Infinite", "inf 0 0\n", std::nullopt},
                                           LoadCase{"NotANumber", "nan 0 0\n", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

struct MemCase {
  const char* name;
  std::string text;
  std::optional<MemoryUse> want;
};

class ParseMemInfoTest : public ::testing::TestWithParam<MemCase> {};

TEST_P(ParseMemInfoTest, CountsTotalLessFreeBuffersAndCached) {
  const MemCase& c = GetParam();
  std::optional<MemoryUse> got = ParseMemInfo(c.text);
  ASSERT_EQ(got.has_value(), c.want.has_value());
  if (!got) return;
  EXPECT_EQ(got->used_bytes, c.want->used_bytes);
  EXPECT_DOUBLE_EQ(got->used_percent, c.want->used_percent);
}

// AllFields: 1000 - 500 - 50 - 100 - 50 (SReclaimable) = 300 kB, which is 30 % of the total;
// MemAvailable, SwapCached and Slab do not count. MemTotal, MemFree, Buffers and Cached are
// required, SReclaimable is not. Unused parts that add up to 1050 of 1000 kB give 0 rather than a
// negative amount. 18014398509481984 is 2^54, and times 1024 that is 2^64, one more than 64
// unsigned bits can hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseMemInfoTest,
    ::testing::Values(
        MemCase{"AllFields",
                "MemTotal: 1000 kB\nMemFree: 500 kB\nMemAvailable: 800 kB\nBuffers: 50 kB\n"
                "Cached: 100 kB\nSwapCached: 7 kB\nSlab: 90 kB\nSReclaimable: 50 kB\n",
                MemoryUse{300 * 1024, 30.0}},
        MemCase{"SwapCachedIsNotCached",
                "MemTotal: 1000 kB\nMemFree: 500 kB\nBuffers: 0 kB\nSwapCached: 400 kB\n"
                "Cached: 100 kB\n",
                MemoryUse{400 * 1024, 40.0}},
        MemCase{"NoSReclaimableCountsZero",
                "MemTotal: 2000 kB\nMemFree: 500 kB\nBuffers: 250 kB\nCached: 250 kB\n",
                MemoryUse{1000 * 1024, 50.0}},
        MemCase{"UnusedBeyondTotalIsZero",
                "MemTotal: 1000 kB\nMemFree: 600 kB\nBuffers: 100 kB\nCached: 300 kB\n"
                "SReclaimable: 50 kB\n",
                MemoryUse{0, 0.0}},
        MemCase{"NothingUnused", "MemTotal: 4 kB\nMemFree: 0 kB\nBuffers: 0 kB\nCached: 0 kB\n",
                MemoryUse{4096, 100.0}},
        MemCase{"NoTrailingNewline", "MemTotal: 10 kB\nMemFree: 1 kB\nBuffers: 1 kB\nCached: 3 kB",
                MemoryUse{5 * 1024, 50.0}},
        MemCase{"ZeroTotal", "MemTotal: 0 kB\nMemFree: 0 kB\nBuffers: 0 kB\nCached: 0 kB\n",
                std::nullopt},
        MemCase{"MissingMemTotal", "MemFree: 1 kB\nBuffers: 1 kB\nCached: 1 kB\n", std::nullopt},
        MemCase{"MissingMemFree", "MemTotal: 9 kB\nBuffers: 1 kB\nCached: 1 kB\n", std::nullopt},
        MemCase{"MissingBuffers", "MemTotal: 9 kB\nMemFree: 1 kB\nCached: 1 kB\n", std::nullopt},
        MemCase{"MissingCached", "MemTotal: 9 kB\nMemFree: 1 kB\nBuffers: 1 kB\n", std::nullopt},
        MemCase{"GarbageValue", "MemTotal: lots kB\nMemFree: 1 kB\nBuffers: 1 kB\nCached: 1 kB\n",
                std::nullopt},
        MemCase{"NegativeValue", "MemTotal: 9 kB\nMemFree: -1 kB\nBuffers: 1 kB\nCached: 1 kB\n",
                std::nullopt},
        MemCase{"MissingUnit", "MemTotal: 9\nMemFree: 1 kB\nBuffers: 1 kB\nCached: 1 kB\n",
                std::nullopt},
        MemCase{"OtherUnit", "MemTotal: 9 MB\nMemFree: 1 kB\nBuffers: 1 kB\nCached: 1 kB\n",
                std::nullopt},
        MemCase{"BytesOverflow",
                "MemTotal: 18014398509481984 kB\nMemFree: 1 kB\nBuffers: 1 kB\nCached: 1 kB\n",
                std::nullopt},
        MemCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct CpuCase {
  const char* name;
  std::string text;
  std::optional<CpuTimes> want;  // in seconds at 100 ticks per second
};

class ParseHostCpuTimesTest : public ::testing::TestWithParam<CpuCase> {};

TEST_P(ParseHostCpuTimesTest, ReadsTheFirstLine) {
  const CpuCase& c = GetParam();
  std::optional<CpuTimes> got = ParseHostCpuTimes(c.text, kClockTicks);
  ASSERT_EQ(got.has_value(), c.want.has_value());
  if (!got) return;
  // EXPECT_DOUBLE_EQ allows for the rounding of ticks divided by the tick rate, such as 7 / 100.
  EXPECT_DOUBLE_EQ(got->user, c.want->user);
  EXPECT_DOUBLE_EQ(got->nice, c.want->nice);
  EXPECT_DOUBLE_EQ(got->system, c.want->system);
  EXPECT_DOUBLE_EQ(got->idle, c.want->idle);
  EXPECT_DOUBLE_EQ(got->iowait, c.want->iowait);
  EXPECT_DOUBLE_EQ(got->irq, c.want->irq);
  EXPECT_DOUBLE_EQ(got->softirq, c.want->softirq);
  EXPECT_DOUBLE_EQ(got->steal, c.want->steal);
  EXPECT_DOUBLE_EQ(got->guest, c.want->guest);
  EXPECT_DOUBLE_EQ(got->guest_nice, c.want->guest_nice);
}

// Ticks become seconds by dividing by 100, so 150 gives 1.5. At least four fields must be on the
// first line itself, whose name must be exactly "cpu"; later fields that are absent count as 0 and
// an eleventh is ignored. A number that cannot be read spoils the whole line, and the next line
// does not fill a gap.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHostCpuTimesTest,
    ::testing::Values(
        CpuCase{"AllTenFields", "cpu  100 200 300 400 500 600 700 800 900 1000\ncpu0 1 1 1 1\n",
                CpuTimes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        CpuCase{"FieldsOfNewerKernelsIgnored",
                "cpu 100 200 300 400 500 600 700 800 900 1000 1100\n",
                CpuTimes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        CpuCase{"OldKernelFourFields", "cpu 150 0 50 1000\n", CpuTimes{1.5, 0, 0.5, 10}},
        CpuCase{"NoNewline", "cpu 1 2 3 4 5 6 7 8",
                CpuTimes{0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.08, 0, 0}},
        CpuCase{"ThreeFields", "cpu 1 2 3\n", std::nullopt},
        CpuCase{"FieldsOnNextLineNotTaken", "cpu 1 2 3\n4 5 6\n", std::nullopt},
        CpuCase{"PerProcessorLineFirst", "cpu0 1 2 3 4\ncpu 1 2 3 4\n", std::nullopt},
        CpuCase{"OtherLineFirst", "intr 1 2 3 4\ncpu 1 2 3 4\n", std::nullopt},
        CpuCase{"Garbage", "cpu  12 garbage 3 4\n", std::nullopt},
        CpuCase{"Negative", "cpu 1 -2 3 4\n", std::nullopt}, CpuCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CpuTimesTest, TotalLeavesGuestTimesOut) {
  // Guest time is already part of user (and guest_nice of nice).
  CpuTimes times{
      .user = 30, .nice = 0, .system = 10, .idle = 50, .iowait = 10, .guest = 7, .guest_nice = 3};
  // 30 + 10 + 50 + 10 = 100; with the guest times it would be 110, and the shares checked below
  // would come out too small.
  EXPECT_DOUBLE_EQ(times.Total(), 100);
  EXPECT_DOUBLE_EQ(times.iowait / times.Total(), 0.1);
  EXPECT_DOUBLE_EQ(times.user / times.Total(), 0.3);
  EXPECT_DOUBLE_EQ(times.system / times.Total(), 0.1);
  // Powers of two give each choice of fields a sum of its own: the first eight make 255, and a
  // field left out or a guest time added would give another total.
  CpuTimes every{1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
  EXPECT_DOUBLE_EQ(every.Total(), 255);
}

struct BootCase {
  const char* name;
  std::string text;
  std::optional<int64_t> want;
};

class ParseBootTimeTest : public ::testing::TestWithParam<BootCase> {};

TEST_P(ParseBootTimeTest, ReadsTheBtimeLine) {
  EXPECT_EQ(ParseBootTime(GetParam().text), GetParam().want);
}

// The name must match as a whole word, so "btimes" is passed over, and the line may follow others
// and lack its line feed. 9223372036854775808 is 2^63, one more than an int64_t holds, and is
// refused rather than wrapped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseBootTimeTest,
    ::testing::Values(BootCase{"AfterOtherLines",
                               "cpu 1 2 3 4\nintr 1 2\nbtime 1797404857\nprocesses 5\n",
                               1797404857},
                      BootCase{"LastLineWithoutNewline", "ctxt 5\nbtime 42", 42},
                      BootCase{"Missing", "cpu 1 2 3 4\nctxt 5\n", std::nullopt},
                      BootCase{"LongerName", "btimes 5\n", std::nullopt},
                      BootCase{"Garbage", "btime soon\n", std::nullopt},
                      BootCase{"NoValue", "btime\n", std::nullopt},
                      BootCase{"BeyondInt64", "btime 9223372036854775808\n", std::nullopt},
                      BootCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct ProcessStatCase {
  const char* name;
  std::string text;
  std::optional<ProcessStat> want;
};

class ParseProcessStatTest : public ::testing::TestWithParam<ProcessStatCase> {};

// The name in parentheses may itself contain blanks and parentheses, so counting fields from the
// start of the line would go astray; the last ")" is the one sure end of the name.
TEST_P(ParseProcessStatTest, ReadsTheFieldsAfterTheLastParenthesis) {
  const ProcessStatCase& c = GetParam();
  std::optional<ProcessStat> got = ParseProcessStat(c.text);
  ASSERT_EQ(got.has_value(), c.want.has_value());
  if (!got) return;
  EXPECT_EQ(got->utime, c.want->utime);
  EXPECT_EQ(got->stime, c.want->stime);
  EXPECT_EQ(got->start_time, c.want->start_time);
  EXPECT_EQ(got->blkio_delay, c.want->blkio_delay);
  EXPECT_EQ(got->rss_pages, c.want->rss_pages);
}

// Fields 3 to 21 with utime 11 and stime 22 (fields 14, 15); the line goes on
// with starttime (field 22).
#define STAT_HEAD " S 1 2 3 0 -1 4194560 10 0 0 0 11 22 -5 -6 20 0 1 0 "
// In BlockIoDelay 777 is field 22 and the numbers 1 to 19 after it are fields 23 to 41, so rss
// (field 24) is 2 and the delay (field 42) is 55. In CommThatLooksLikeFields a count from the
// first ")" would take 99 and 99 as utime and stime. A delay that is absent counts as 0 but an
// unreadable one refuses the whole line, whereas an absent or unreadable rss only leaves rss_pages
// empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseProcessStatTest,
    ::testing::Values(
        ProcessStatCase{"Captured",
                        "1 (process_api) S 0 0 0 0 -1 4194560 684659 246346845 0 2568 4681 8177 "
                        "1673806 286378 10 -10 44 0 20 64004096 3843 18446744073709551615 1 1 0 0 "
                        "0 0 0 4096 1256 0 0 0 17 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
                        ProcessStat{4681, 8177, 20, 0, 3843}},
        ProcessStatCase{"BlockIoDelay",
                        "9 (x)" STAT_HEAD
                        "777 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 55 0 0\n",
                        ProcessStat{11, 22, 777, 55, 2}},
        ProcessStatCase{"CommWithBlanksAndParentheses", "9 (my (odd) app)" STAT_HEAD "777 1 2\n",
                        ProcessStat{11, 22, 777, 0, 2}},
        // Resident pages that cannot be read leave the CPU figures whole.
        ProcessStatCase{"GarbageRss", "9 (x)" STAT_HEAD "777 1 many 3\n",
                        ProcessStat{11, 22, 777, 0, std::nullopt}},
        ProcessStatCase{"NegativeRss", "9 (x)" STAT_HEAD "777 1 -2 3\n",
                        ProcessStat{11, 22, 777, 0, std::nullopt}},
        ProcessStatCase{"EndsBeforeRss", "9 (x)" STAT_HEAD "777 1\n",
                        ProcessStat{11, 22, 777, 0, std::nullopt}},
        ProcessStatCase{"CommThatLooksLikeFields",
                        "9 (a) R 1 2 3 4 5 6 7 8 9 10 99 99 (b)" STAT_HEAD "777\n",
                        ProcessStat{11, 22, 777, 0, std::nullopt}},
        ProcessStatCase{"EmptyComm", "9 ()" STAT_HEAD "777\n",
                        ProcessStat{11, 22, 777, 0, std::nullopt}},
        ProcessStatCase{"EndsAtStartTime", "9 (x)" STAT_HEAD "777",
                        ProcessStat{11, 22, 777, 0, std::nullopt}},
        ProcessStatCase{"EndsBeforeStartTime", "9 (x)" STAT_HEAD "\n", std::nullopt},
        ProcessStatCase{"EndsBeforeStime", "101 (short) S 1 101 101 0 -1 4194560 0 0 0 0 300\n",
                        std::nullopt},
        ProcessStatCase{"NoClosingParenthesis", "9 (x S 1 2 3 0 -1 4194560 10 0 0 0 11 22\n",
                        std::nullopt},
        ProcessStatCase{"NoOpeningParenthesis", "9 x)" STAT_HEAD "777\n", std::nullopt},
        ProcessStatCase{"ParenthesesReversed", "9 )x(" STAT_HEAD "777\n", std::nullopt},
        ProcessStatCase{"GarbageUtime",
                        "9 (x) S 1 2 3 0 -1 4194560 10 0 0 0 lots 22 -5 -6 20 0 1 0 777\n",
                        std::nullopt},
        ProcessStatCase{"NegativeStartTime", "9 (x)" STAT_HEAD "-777\n", std::nullopt},
        ProcessStatCase{"GarbageBlockIoDelay",
                        "9 (x)" STAT_HEAD "777 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 z\n",
                        std::nullopt},
        ProcessStatCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });
#undef STAT_HEAD

struct PercentCase {
  const char* name;
  // Initialized in the order utime, stime, start_time, blkio_delay, rss_pages; the first four are
  // in clock ticks.
  ProcessStat stat;
  int64_t clock_ticks;
  int64_t boot_time;
  double now;
  double want;
};

class CpuPercentSinceStartTest : public ::testing::TestWithParam<PercentCase> {};

TEST_P(CpuPercentSinceStartTest, DividesCpuSecondsByAge) {
  const PercentCase& c = GetParam();
  EXPECT_DOUBLE_EQ(CpuPercentSinceStart(c.stat, c.clock_ticks, c.boot_time, c.now), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CpuPercentSinceStartTest,
    ::testing::Values(
        // 5 CPU seconds over 10 s of life.
        PercentCase{"Half", {300, 100, 50000, 100, std::nullopt}, 100, 1000, 1510, 50},
        PercentCase{"UserOnly", {1000, 0, 0, 0, std::nullopt}, 100, 1000, 1020, 50},
        PercentCase{"SystemOnly", {0, 1000, 0, 0, std::nullopt}, 100, 1000, 1040, 25},
        PercentCase{"BlockIoOnly", {0, 0, 0, 500, std::nullopt}, 100, 1000, 1010, 50},
        // Two processors busy for the whole life.
        PercentCase{"AboveHundred", {2000, 0, 0, 0, std::nullopt}, 100, 1000, 1010, 200},
        PercentCase{"OtherTickRate", {1500, 500, 10000, 0, std::nullopt}, 1000, 1000, 1014, 50},
        PercentCase{"FractionalStart", {25, 0, 50, 0, std::nullopt}, 100, 1000, 1001, 50},
        PercentCase{"Idle", {0, 0, 0, 0, std::nullopt}, 100, 1000, 1010, 0},
        PercentCase{"AgeZero", {500, 0, 1000, 0, std::nullopt}, 100, 1000, 1010, 0},
        PercentCase{"StartedInTheFuture", {500, 0, 2000, 0, std::nullopt}, 100, 1000, 1010, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The reader on the fake root ----

ProcSystemStatsOptions FakeOptions(std::string root) {
  return ProcSystemStatsOptions{
      .proc_root = std::move(root), .clock_ticks = kClockTicks, .page_size = kPageSize, .now = [] {
        // kNow is a constant at namespace scope, so the lambda needs no capture and the returned
        // options depend on nothing local.
        return kNow;
      }};
}

class ProcSystemStatsTest : public ::testing::Test {
 protected:
  // Built anew for each test, so the tests share neither a reader nor what it remembers.
  std::unique_ptr<SystemStats> stats_ = NewProcSystemStats(FakeOptions(kFakeRoot));
};

TEST_F(ProcSystemStatsTest, ReadsTheCapturedHostFiles) {
  EXPECT_EQ(stats_->LoadAverage1(), 0.18);

  std::optional<MemoryUse> memory = stats_->Memory();
  ASSERT_TRUE(memory.has_value());
  // 24683500 - 22179300 - 5720 - 2207840 - 153740 kB.
  EXPECT_EQ(memory->used_bytes, uint64_t{136900} * 1024);
  // The factor 1024 cancels out of the share, so the kB figures can be divided as they are.
  EXPECT_DOUBLE_EQ(memory->used_percent, 136900.0 / 24683500.0 * 100);

  std::optional<CpuTimes> cpu = stats_->HostCpuTimes();
  ASSERT_TRUE(cpu.has_value());
  EXPECT_DOUBLE_EQ(cpu->user, 16830.87);
  EXPECT_DOUBLE_EQ(cpu->nice, 0);
  EXPECT_DOUBLE_EQ(cpu->system, 3170.19);
  EXPECT_DOUBLE_EQ(cpu->idle, 1429.61);
  EXPECT_DOUBLE_EQ(cpu->iowait, 6.81);
  EXPECT_DOUBLE_EQ(cpu->softirq, 5.18);
  // Only the times other than zero are listed. Since Total() also counts irq and steal, a match
  // shows that these two were read as 0 without a check of their own.
  EXPECT_DOUBLE_EQ(cpu->Total(), 16830.87 + 3170.19 + 6.81 + 5.18 + 1429.61);
}

struct PidCase {
  int32_t pid;
  std::optional<OpenProcessError> open_error;  // nullopt: it opens
  std::optional<double> cpu_percent;
  std::optional<uint64_t> rss;
  // The default lets rows without this figure leave the field out, as those for processes that
  // cannot be opened do; the row of process 101 relies on it too.
  std::optional<double> cpu_seconds = std::nullopt;  // user + system, blkio left out
};

// Without this, GoogleTest would print the parameter as raw bytes in a failure message.
void PrintTo(const PidCase& c, std::ostream* os) { *os << "pid " << c.pid; }

class ProcSystemStatsPidTest : public ProcSystemStatsTest,
                               public ::testing::WithParamInterface<PidCase> {};

TEST_P(ProcSystemStatsPidTest, ReadsTheProcess) {
  const PidCase& c = GetParam();
  const Result<ProcessHandle, OpenProcessError> process = stats_->OpenProcess(c.pid);
  if (c.open_error) {
    ASSERT_FALSE(process.ok());
    EXPECT_EQ(process.error(), *c.open_error);
    return;
  }
  ASSERT_TRUE(process.ok());
  EXPECT_EQ(process->pid, c.pid);
  std::optional<double> cpu = stats_->ProcessCpuPercent(*process);
  ASSERT_EQ(cpu.has_value(), c.cpu_percent.has_value());
  // The process's start (boot time + ticks) is not exact in a double.
  if (cpu) {
    // Near 1.8e9 neighbouring doubles are about 2.4e-7 apart, so a start such as boot time + 0.2 s
    // is rounded, and the age with it. The tolerance covers that, yet it is far too small to hide
    // one wrong tick of CPU time.
    EXPECT_NEAR(*cpu, *c.cpu_percent, 1e-6);
  }
  EXPECT_EQ(stats_->ProcessRss(*process), c.rss);
  std::optional<double> cpu_seconds = stats_->ProcessCpuSeconds(*process);
  ASSERT_EQ(cpu_seconds.has_value(), c.cpu_seconds.has_value());
  if (cpu_seconds) {
    EXPECT_DOUBLE_EQ(*cpu_seconds, *c.cpu_seconds);
  }
}

constexpr auto kNoSuchProcess = OpenProcessError::kNoSuchProcess;

// Process 100 shows the difference between the two CPU figures: the percentage counts the 100
// ticks of block I/O delay (5 s over 10 s), while the seconds leave them out (4.0). Its 2560 pages
// of 4096 bytes are 10 MiB. Process 103 has used 10 s of CPU yet gets 0 %, because its age is
// negative at the fake now.
INSTANTIATE_TEST_SUITE_P(
    FakeRoot, ProcSystemStatsPidTest,
    ::testing::Values(
        // Captured: 12858 ticks of CPU, started 0.2 s after boot, so 509.8 s
        // old; 3843 resident pages.
        PidCase{1, std::nullopt, 100 * 128.58 / 509.8, uint64_t{3843} * 4096, 128.58},
        // "(my (odd) app)": (300 + 100 + 100 blkio) ticks = 5 s over 10 s; 2560 pages.
        PidCase{100, std::nullopt, 50.0, uint64_t{10} << 20, 4.0},
        // Stat cut short: the process runs, but none of its figures is known.
        PidCase{101, std::nullopt, std::nullopt, std::nullopt},
        // No stat file: no process to read.
        PidCase{102, kNoSuchProcess, std::nullopt, std::nullopt},
        // Started 1000 s after boot, i.e. after the fake now; 100 pages.
        PidCase{103, std::nullopt, 0.0, uint64_t{409600}, 10.0},
        // No such process.
        PidCase{999, kNoSuchProcess, std::nullopt, std::nullopt},
        PidCase{std::numeric_limits<int32_t>::max(), kNoSuchProcess, std::nullopt, std::nullopt},
        // Ids below 1 name no process.
        PidCase{0, kNoSuchProcess, std::nullopt, std::nullopt},
        PidCase{-1, kNoSuchProcess, std::nullopt, std::nullopt},
        PidCase{-100, kNoSuchProcess, std::nullopt, std::nullopt}));

// The figures of an opened process, or fails the test.
ProcessHandle Opened(SystemStats& stats, int32_t pid) {
  Result<ProcessHandle, OpenProcessError> process = stats.OpenProcess(pid);
  EXPECT_TRUE(process.ok()) << "pid " << pid;
  // On failure a handle without statistics is returned, so the checks in the caller go on and
  // report missing figures instead of reading the value of a failed Result.
  return process ? *process : ProcessHandle{.pid = pid, .stat = std::nullopt};
}

TEST(ProcSystemStatsOptionsTest, UsesTheGivenClockTicksPageSizeAndNow) {
  ProcSystemStatsOptions options = FakeOptions(kFakeRoot);
  options.clock_ticks = 1000;
  options.page_size = 16384;
  double now = kBootTime + 60.0;
  // The reader's clock refers to the local `now`, so the assignment further down moves the time
  // for a reader that already exists. `now` has to outlive the calls on stats.
  options.now = [&now] { return now; };
  std::unique_ptr<SystemStats> stats = NewProcSystemStats(std::move(options));

  // Process 100 at 1000 ticks/s: 0.5 CPU seconds, started 50 s after boot.
  const ProcessHandle process = Opened(*stats, 100);
  EXPECT_EQ(stats->ProcessCpuPercent(process), 100 * 0.5 / 10);
  now = kBootTime + 55.0;
  // The same handle now gives 10 % instead of 5 %: the age is worked out from the clock at each
  // call, not stored when the process was opened.
  EXPECT_EQ(stats->ProcessCpuPercent(process), 100 * 0.5 / 5);
  EXPECT_EQ(stats->ProcessRss(process), uint64_t{2560} * 16384);
  // (300 + 100) / 1000 = 0.4, without the block I/O delay. A missing figure becomes -1, which no
  // real figure equals, so the check fails instead of reading an empty optional.
  EXPECT_DOUBLE_EQ(stats->ProcessCpuSeconds(process).value_or(-1), 0.4);
  std::optional<CpuTimes> cpu = stats->HostCpuTimes();
  ASSERT_TRUE(cpu.has_value());
  // The tick rate applies to the host's times too: 1683087 ticks are 16830.87 s at 100 per second
  // and 1683.087 s here.
  EXPECT_DOUBLE_EQ(cpu->user, 1683.087);
}

TEST(ProcSystemStatsOptionsTest, RssOverflowIsAnError) {
  ProcSystemStatsOptions options = FakeOptions(kFakeRoot);
  // 2560 pages times 2^62 is 5 * 2^71, whose low 64 bits are all zero; an unchecked product would
  // look like a process without memory instead of an error.
  options.page_size = int64_t{1} << 62;
  std::unique_ptr<SystemStats> stats = NewProcSystemStats(std::move(options));
  EXPECT_EQ(stats->ProcessRss(Opened(*stats, 100)), std::nullopt);
}

TEST(ProcSystemStatsBrokenTest, GarbageFilesGiveNoFigures) {
  // broken/: garbage loadavg, zero MemTotal, a stat with a garbage "cpu" line
  // and no btime, and process 7 with a valid stat.
  std::unique_ptr<SystemStats> stats = NewProcSystemStats(FakeOptions(kBrokenRoot));
  EXPECT_EQ(stats->LoadAverage1(), std::nullopt);
  EXPECT_EQ(stats->Memory(), std::nullopt);
  EXPECT_EQ(stats->HostCpuTimes(), std::nullopt);
  const ProcessHandle process = Opened(*stats, 7);
  // Without a boot time the process's age is unknown; its CPU seconds and
  // resident memory are not.
  EXPECT_EQ(stats->ProcessCpuPercent(process), std::nullopt);
  EXPECT_DOUBLE_EQ(stats->ProcessCpuSeconds(process).value_or(-1), 4.0);
  EXPECT_EQ(stats->ProcessRss(process), uint64_t{2560} * 4096);
}

TEST(ProcSystemStatsBrokenTest, MissingRootGivesNoFigures) {
  // The second root is longer than the 4096 bytes Linux allows for a path, so opening fails for
  // another reason than a missing directory, and must end the same way.
  for (const std::string& root :
       {std::string(HALVOREN_TESTDATA_DIR "/proc/no-such-dir"), std::string(5000, 'x')}) {
    // Cut to 60 characters so that the root of 5000 does not flood the message.
    SCOPED_TRACE(root.substr(0, 60));
    std::unique_ptr<SystemStats> stats = NewProcSystemStats(FakeOptions(root));
    EXPECT_EQ(stats->LoadAverage1(), std::nullopt);
    EXPECT_EQ(stats->Memory(), std::nullopt);
    EXPECT_EQ(stats->HostCpuTimes(), std::nullopt);
    const Result<ProcessHandle, OpenProcessError> process = stats->OpenProcess(1);
    ASSERT_FALSE(process.ok());
    EXPECT_EQ(process.error(), OpenProcessError::kNoSuchProcess);
  }
}

// A proc root in a temporary directory whose files a test rewrites.
class ProcSystemStatsTempRootTest : public ::testing::Test {
 protected:
  // Lays out a root with one process, id 5: 500 ticks of user time, started at boot, no resident
  // pages. There is no host "stat" file yet; tests that need a boot time write one.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "proc-XXXXXX").string();
    // mkdtemp writes the generated name over the X characters, hence the modifiable string, and
    // root_ is set from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    std::filesystem::create_directory(root_ / "5");
    Write("5/stat", "5 (w) S 1 2 3 0 -1 0 0 0 0 0 500 0 0 0 20 0 1 0 0 0 0\n");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Truncation makes a shorter text leave nothing of the old one, and the temporary stream is
  // flushed and closed at the end of the statement, so the next read sees the whole text.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(root_ / name, std::ios::binary | std::ios::trunc) << text;
  }

  std::filesystem::path root_;
};

TEST_F(ProcSystemStatsTempRootTest, BootTimeIsReadOnceAndRetriedUntilFound) {
  std::unique_ptr<SystemStats> stats = NewProcSystemStats(FakeOptions(root_.string()));
  // 5 CPU seconds; the process started at boot.
  Write("stat", "cpu 1 2 3 4\nctxt 9\n");
  // No btime line yet means no age and no percentage; the miss must not be remembered, or the next
  // check would fail.
  EXPECT_EQ(stats->ProcessCpuPercent(Opened(*stats, 5)), std::nullopt);
  Write("stat", "cpu 1 2 3 4\nbtime " + std::to_string(kBootTime) + "\n");
  EXPECT_DOUBLE_EQ(stats->ProcessCpuPercent(Opened(*stats, 5)).value_or(-1), 100 * 5 / 510.0);
  // A later btime is not read again: it only changes with a reboot.
  Write("stat", "cpu 1 2 3 4\nbtime " + std::to_string(kBootTime + 500) + "\n");
  // Had the later btime been read, the process would be 10 s old and the result 50 instead of
  // about 0.98.
  EXPECT_DOUBLE_EQ(stats->ProcessCpuPercent(Opened(*stats, 5)).value_or(-1), 100 * 5 / 510.0);
}

TEST_F(ProcSystemStatsTempRootTest, AHandleKeepsWhatItsOneReadFound) {
  Write("stat", "cpu 1 2 3 4\nbtime " + std::to_string(kBootTime) + "\n");
  std::unique_ptr<SystemStats> stats = NewProcSystemStats(FakeOptions(root_.string()));
  const ProcessHandle before = Opened(*stats, 5);
  // Now 1000 + 20 ticks, or 10.2 s, and 7 resident pages.
  Write("5/stat", "5 (w) S 1 2 3 0 -1 0 0 0 0 0 1000 20 0 0 20 0 1 0 0 0 7\n");
  // The figures of one handle come from its one read; a new handle reads
  // the file again.
  EXPECT_EQ(stats->ProcessCpuSeconds(before), 5.0);
  EXPECT_EQ(stats->ProcessRss(before), uint64_t{0});
  const ProcessHandle after = Opened(*stats, 5);
  EXPECT_EQ(stats->ProcessCpuSeconds(after), 10.2);
  EXPECT_EQ(stats->ProcessRss(after), uint64_t{7} * kPageSize);
}

TEST_F(ProcSystemStatsTempRootTest, StatisticsThatCannotBeReadAreNotAnEndedProcess) {
  // A stat that opens but cannot be read (here a directory: EISDIR).
  std::filesystem::create_directories(root_ / "6" / "stat");
  std::unique_ptr<SystemStats> stats = NewProcSystemStats(FakeOptions(root_.string()));
  const Result<ProcessHandle, OpenProcessError> process = stats->OpenProcess(6);
  ASSERT_FALSE(process.ok());
  // Unlike process 101 above, whose file can be read but is too short, the read itself fails here,
  // so no handle is given; the error still differs from that of an absent process.
  EXPECT_EQ(process.error(), OpenProcessError::kUnreadable);
}

TEST_F(ProcSystemStatsTempRootTest, ReadsALongStatFile) {
  // /proc/stat of a host with many processors and interrupts is long; the
  // "cpu" line comes first and btime far behind it.
  std::string text = "cpu 100 0 100 800\n";
  // 2000 lines of 25 to 28 bytes each make about 54900 bytes, so a reader that stopped after one
  // small buffer would miss the btime at the end. The assertion below guards that premise.
  for (int i = 0; i < 2000; ++i) text += "cpu" + std::to_string(i) + " 1 0 1 8 0 0 0 0 0 0\n";
  text += "btime " + std::to_string(kBootTime) + "\n";
  ASSERT_GT(text.size(), 50000u);
  Write("stat", text);
  std::unique_ptr<SystemStats> stats = NewProcSystemStats(FakeOptions(root_.string()));
  std::optional<CpuTimes> cpu = stats->HostCpuTimes();
  ASSERT_TRUE(cpu.has_value());
  // (100 + 0 + 100 + 800) / 100 = 10: the first line alone is counted, not the per-processor ones.
  EXPECT_DOUBLE_EQ(cpu->Total(), 10);
  EXPECT_DOUBLE_EQ(stats->ProcessCpuPercent(Opened(*stats, 5)).value_or(-1), 100 * 5 / 510.0);
}

// ---- The host's own /proc ----

TEST(ProcSystemStatsHostTest, GivesPlausibleFiguresForThisProcess) {
  // Without options the reader works on the machine itself, so only bounds can be checked here,
  // not exact numbers.
  std::unique_ptr<SystemStats> stats = NewProcSystemStats();
  const auto pid = static_cast<int32_t>(::getpid());
  const ProcessHandle process = Opened(*stats, pid);
  std::optional<double> cpu = stats->ProcessCpuPercent(process);
  ASSERT_TRUE(cpu.has_value());
  EXPECT_TRUE(std::isfinite(*cpu));
  EXPECT_GE(*cpu, 0);
  std::optional<uint64_t> rss = stats->ProcessRss(process);
  ASSERT_TRUE(rss.has_value());
  EXPECT_GT(*rss, 0u);
  // Resident memory is counted in whole pages, so a remainder would point to a wrong page size or
  // unit.
  EXPECT_EQ(*rss % static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)), 0u);

  std::optional<double> load = stats->LoadAverage1();
  ASSERT_TRUE(load.has_value());
  EXPECT_GE(*load, 0);
  std::optional<MemoryUse> memory = stats->Memory();
  ASSERT_TRUE(memory.has_value());
  EXPECT_GE(memory->used_percent, 0);
  EXPECT_LE(memory->used_percent, 100);
  EXPECT_GE(memory->used_bytes, *rss);
  std::optional<CpuTimes> times = stats->HostCpuTimes();
  ASSERT_TRUE(times.has_value());
  EXPECT_GT(times->Total(), 0);
  const Result<ProcessHandle, OpenProcessError> none = stats->OpenProcess(0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), OpenProcessError::kNoSuchProcess);
}

}  // namespace
}  // namespace halvoren::utils
