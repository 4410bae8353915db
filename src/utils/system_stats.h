// SystemStats: the host and process figures that the system metrics loop
// samples once a second (load, memory, per-process CPU and resident memory,
// host CPU times), behind an interface so the loop can be tested with a fake.
// NewProcSystemStats reads them from a Linux /proc tree through the parsers
// declared below, which take a file's text and do no I/O of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace halvoren::utils {

// The host's cumulative CPU times since boot, in seconds, as the first ("cpu")
// line of /proc/stat gives them for all processors together.
struct CpuTimes {
  double user = 0;
  double nice = 0;
  double system = 0;
  double idle = 0;
  double iowait = 0;
  double irq = 0;
  double softirq = 0;
  double steal = 0;
  double guest = 0;       // already counted in user
  double guest_nice = 0;  // already counted in nice

  // user + system + nice + iowait + irq + softirq + steal + idle, added in that
  // order. Guest times are left out: the kernel counts them in user and nice.
  double Total() const;
};

// Memory in use: total less free, buffers and cached memory (cached including
// the reclaimable kernel slab).
struct MemoryUse {
  uint64_t used_bytes = 0;
  double used_percent = 0;  // of total memory, 0..100
};

// The figures of /proc/<pid>/stat that the CPU percentage and the resident
// memory need.
struct ProcessStat {
  uint64_t utime = 0;        // field 14, ticks
  uint64_t stime = 0;        // field 15, ticks
  uint64_t start_time = 0;   // field 22: ticks after boot
  uint64_t blkio_delay = 0;  // field 42 (delayacct_blkio_ticks); 0 when absent
  // Field 24: resident pages (the kernel's count that statm's second field
  // shows too); nullopt when the line ends before it.
  std::optional<uint64_t> rss_pages;

  bool operator==(const ProcessStat&) const = default;
};

// An open process: what one read of its statistics found. Its CPU figures
// and its resident memory all come from that read, so a cycle reads each
// process once.
struct ProcessHandle {
  int32_t pid = 0;
  // What the reader made of the process's statistics; nullopt when it could
  // not parse them (each figure is then an error).
  std::optional<ProcessStat> stat;
};

// Why a process could not be opened.
enum class OpenProcessError {
  kNoSuchProcess,  // the id is below 1 or names no running process
  kUnreadable,     // it runs, but its statistics could not be read
};

// Reader of host and process statistics. No method throws: a figure that
// cannot be read comes back as nullopt (or an error).
class SystemStats {
 public:
  virtual ~SystemStats() = default;
  // The host's one-minute load average.
  virtual std::optional<double> LoadAverage1() = 0;
  virtual std::optional<MemoryUse> Memory() = 0;
  // Reads the process's statistics once: the handle the figures below are
  // read from, or why there is none.
  virtual Result<ProcessHandle, OpenProcessError> OpenProcess(int32_t pid) = 0;
  // 100 * (the process's CPU seconds) / (seconds since the process started),
  // 0 when that age is not positive. CPU seconds are user + system time plus
  // time spent waiting for block I/O (counted only where the kernel's delay
  // accounting is on); the times of reaped children are not the process's own
  // and are left out.
  virtual std::optional<double> ProcessCpuPercent(const ProcessHandle& process) = 0;
  // The process's resident set size in bytes.
  virtual std::optional<uint64_t> ProcessRss(const ProcessHandle& process) = 0;
  // The CPU seconds the process has used so far: user + system time, without
  // reaped children. A reader that cannot tell returns nullopt.
  virtual std::optional<double> ProcessCpuSeconds(const ProcessHandle& process) {
    (void)process;
    return std::nullopt;
  }
  virtual std::optional<CpuTimes> HostCpuTimes() = 0;
};

struct ProcSystemStatsOptions {
  std::string proc_root = "/proc";
  int64_t clock_ticks = 0;  // ticks per second of /proc figures; <= 0: sysconf
  int64_t page_size = 0;    // bytes per resident page; <= 0: sysconf
  // The current time in seconds since the epoch; empty: the system clock.
  std::function<double()> now;
};

// Returns a reader of the /proc tree at options.proc_root. It reads each file
// with one read() into a stack buffer and allocates nothing per call (the boot
// time is read from <root>/stat once and kept).
std::unique_ptr<SystemStats> NewProcSystemStats(ProcSystemStatsOptions options = {});

// Parsers of /proc file texts. Each returns nullopt on text it cannot read
// (missing fields, garbage, values out of range).

// /proc/loadavg: the first field, a finite number >= 0.
std::optional<double> ParseLoadAverage1(std::string_view loadavg);
// /proc/meminfo: needs MemTotal (> 0), MemFree, Buffers and Cached in kB;
// SReclaimable counts as 0 when absent. Memory in use is clamped at 0.
std::optional<MemoryUse> ParseMemInfo(std::string_view meminfo);
// /proc/stat: the first line, which must be the "cpu" line; at least user,
// nice, system and idle, later fields 0 when absent (older kernels).
// REQUIRES: clock_ticks > 0.
std::optional<CpuTimes> ParseHostCpuTimes(std::string_view stat, int64_t clock_ticks);
// /proc/stat: the "btime" line, seconds since the epoch.
std::optional<int64_t> ParseBootTime(std::string_view stat);
// /proc/<pid>/stat. The command name may hold blanks and parentheses, so the
// fields are read after the last ')'.
std::optional<ProcessStat> ParseProcessStat(std::string_view stat);

// (utime + stime) / clock_ticks: the process's own CPU seconds.
// REQUIRES: clock_ticks > 0.
double CpuSeconds(const ProcessStat& stat, int64_t clock_ticks);

// 100 * (utime + stime + blkio_delay) / clock_ticks divided by the seconds
// from the process's start (boot_time + start_time / clock_ticks) to `now`;
// 0 when that age is not positive.
// REQUIRES: clock_ticks > 0.
double CpuPercentSinceStart(const ProcessStat& stat, int64_t clock_ticks, int64_t boot_time,
                            double now);

}  // namespace halvoren::utils
