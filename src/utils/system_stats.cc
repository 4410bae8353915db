// The /proc reader of SystemStats and the parsers of the /proc files it reads.
#include "utils/system_stats.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>
#include <utility>

namespace halvoren::utils {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Takes the next blank-separated token off the front of `rest`; empty at the
// end.
std::string_view NextToken(std::string_view& rest) {
  size_t begin = 0;
  while (begin < rest.size() && IsBlank(rest[begin])) ++begin;
  size_t end = begin;
  while (end < rest.size() && !IsBlank(rest[end])) ++end;
  std::string_view token = rest.substr(begin, end - begin);
  rest.remove_prefix(end);
  return token;
}

// Takes the next line (without its '\n') off the front of `rest`.
std::string_view NextLine(std::string_view& rest) {
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return line;
}

// A whole token of decimal digits.
std::optional<uint64_t> ParseU64(std::string_view token) {
  uint64_t value = 0;
  const char* end = token.data() + token.size();
  auto [ptr, ec] = std::from_chars(token.data(), end, value);
  if (token.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<double> ParseFiniteDouble(std::string_view token) {
  double value = 0;
  const char* end = token.data() + token.size();
  auto [ptr, ec] = std::from_chars(token.data(), end, value);
  if (token.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Reads the file with one read() into `buffer`; a file larger than the buffer
// comes back cut at the buffer's size. The error is the errno of the open()
// or read() that failed.
Result<std::string_view, int> ReadSmallFile(const char* path, std::span<char> buffer) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errno);
  ssize_t got;
  do {
    got = ::read(fd, buffer.data(), buffer.size());
  } while (got < 0 && errno == EINTR);
  const int read_error = errno;
  ::close(fd);
  if (got < 0) return Fail(read_error);
  return std::string_view(buffer.data(), static_cast<size_t>(got));
}

// Reads the whole file, however long (/proc/stat grows with the number of
// processors and interrupts). Allocates; used once per reader.
std::optional<std::string> ReadWholeFile(const char* path) {
  constexpr size_t kLimit = 64 << 20;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(8192, '\0');
  size_t size = 0;
  for (;;) {
    if (size == text.size()) {
      if (text.size() >= kLimit) break;
      text.resize(text.size() * 2);
    }
    ssize_t got = ::read(fd, text.data() + size, text.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    size += static_cast<size_t>(got);
  }
  ::close(fd);
  text.resize(size);
  return text;
}

// Writes "<root>/<pid>/<file>" (or "<root>/<pid>" when file is null) into
// `path`; false when it does not fit.
bool FormatPidPath(std::span<char> path, const std::string& root, int32_t pid, const char* file) {
  int n =
      file == nullptr
          ? std::snprintf(path.data(), path.size(), "%s/%" PRId32, root.c_str(), pid)
          : std::snprintf(path.data(), path.size(), "%s/%" PRId32 "/%s", root.c_str(), pid, file);
  return n > 0 && static_cast<size_t>(n) < path.size();
}

bool FormatRootPath(std::span<char> path, const std::string& root, const char* file) {
  int n = std::snprintf(path.data(), path.size(), "%s/%s", root.c_str(), file);
  return n > 0 && static_cast<size_t>(n) < path.size();
}

double SecondsSinceEpoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class ProcSystemStats : public SystemStats {
 public:
  explicit ProcSystemStats(ProcSystemStatsOptions options)
      : root_(std::move(options.proc_root)),
        clock_ticks_(options.clock_ticks > 0 ? options.clock_ticks : SystemValue(_SC_CLK_TCK, 100)),
        page_size_(options.page_size > 0 ? options.page_size : SystemValue(_SC_PAGESIZE, 4096)),
        now_(options.now ? std::move(options.now) : SecondsSinceEpoch) {}

  std::optional<double> LoadAverage1() override {
    char path[PATH_MAX];
    char buffer[256];
    if (!FormatRootPath(path, root_, "loadavg")) return std::nullopt;
    Result<std::string_view, int> text = ReadSmallFile(path, buffer);
    if (!text) return std::nullopt;
    return ParseLoadAverage1(*text);
  }

  std::optional<MemoryUse> Memory() override {
    char path[PATH_MAX];
    char buffer[8192];
    if (!FormatRootPath(path, root_, "meminfo")) return std::nullopt;
    Result<std::string_view, int> text = ReadSmallFile(path, buffer);
    if (!text) return std::nullopt;
    return ParseMemInfo(*text);
  }

  Result<ProcessHandle, OpenProcessError> OpenProcess(int32_t pid) override {
    // One read of /proc/<pid>/stat answers whether the process runs and
    // gives every figure of it: a cycle costs one open, read and close per
    // slave process.
    char path[PATH_MAX];
    char buffer[1024];
    if (pid < 1 || !FormatPidPath(path, root_, pid, "stat")) {
      return Fail(OpenProcessError::kNoSuchProcess);
    }
    Result<std::string_view, int> text = ReadSmallFile(path, buffer);
    if (!text) {
      // ESRCH: the process ended between the open and the read.
      const bool gone = text.error() == ENOENT || text.error() == ESRCH;
      return Fail(gone ? OpenProcessError::kNoSuchProcess : OpenProcessError::kUnreadable);
    }
    return ProcessHandle{.pid = pid, .stat = ParseProcessStat(*text)};
  }

  std::optional<double> ProcessCpuPercent(const ProcessHandle& process) override {
    if (!process.stat) return std::nullopt;
    std::optional<int64_t> boot_time = BootTime();
    if (!boot_time) return std::nullopt;
    return CpuPercentSinceStart(*process.stat, clock_ticks_, *boot_time, now_());
  }

  std::optional<double> ProcessCpuSeconds(const ProcessHandle& process) override {
    if (!process.stat) return std::nullopt;
    return CpuSeconds(*process.stat, clock_ticks_);
  }

  std::optional<uint64_t> ProcessRss(const ProcessHandle& process) override {
    if (!process.stat || !process.stat->rss_pages) return std::nullopt;
    const uint64_t pages = *process.stat->rss_pages;
    const auto page_size = static_cast<uint64_t>(page_size_);
    if (pages > std::numeric_limits<uint64_t>::max() / page_size) return std::nullopt;
    return pages * page_size;
  }

  std::optional<CpuTimes> HostCpuTimes() override {
    // The "cpu" line comes first; the rest of the file is not needed.
    char path[PATH_MAX];
    char buffer[1024];
    if (!FormatRootPath(path, root_, "stat")) return std::nullopt;
    Result<std::string_view, int> text = ReadSmallFile(path, buffer);
    if (!text) return std::nullopt;
    return ParseHostCpuTimes(*text, clock_ticks_);
  }

 private:
  static int64_t SystemValue(int name, int64_t fallback) {
    long value = ::sysconf(name);
    return value > 0 ? value : fallback;
  }

  // The boot time changes only with a reboot: read once, kept after the
  // first success.
  std::optional<int64_t> BootTime() {
    if (boot_time_) return boot_time_;
    char path[PATH_MAX];
    if (!FormatRootPath(path, root_, "stat")) return std::nullopt;
    std::optional<std::string> text = ReadWholeFile(path);
    if (text) boot_time_ = ParseBootTime(*text);
    return boot_time_;
  }

  const std::string root_;
  const int64_t clock_ticks_;
  const int64_t page_size_;
  const std::function<double()> now_;
  std::optional<int64_t> boot_time_;
};

}  // namespace

double CpuTimes::Total() const {
  return user + system + nice + iowait + irq + softirq + steal + idle;
}

std::optional<double> ParseLoadAverage1(std::string_view loadavg) {
  std::optional<double> load = ParseFiniteDouble(NextToken(loadavg));
  if (!load || *load < 0) return std::nullopt;
  return load;
}

std::optional<MemoryUse> ParseMemInfo(std::string_view meminfo) {
  struct Field {
    std::string_view key;
    bool required;
    std::optional<uint64_t> bytes;
  };
  Field fields[] = {{"MemTotal", true, {}},
                    {"MemFree", true, {}},
                    {"Buffers", true, {}},
                    {"Cached", true, {}},
                    {"SReclaimable", false, {}}};
  while (!meminfo.empty()) {
    std::string_view line = NextLine(meminfo);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    for (Field& field : fields) {
      if (field.key != key || field.bytes) continue;
      std::string_view rest = line.substr(colon + 1);
      std::optional<uint64_t> kib = ParseU64(NextToken(rest));
      if (!kib || NextToken(rest) != "kB" || !NextToken(rest).empty() ||
          *kib > std::numeric_limits<uint64_t>::max() / 1024) {
        return std::nullopt;
      }
      field.bytes = *kib * 1024;
    }
  }
  for (const Field& field : fields) {
    if (field.required && !field.bytes) return std::nullopt;
  }
  const uint64_t total = *fields[0].bytes;
  if (total == 0) return std::nullopt;
  // Each value is below 2^54, so the sum cannot overflow.
  const uint64_t unused =
      *fields[1].bytes + *fields[2].bytes + *fields[3].bytes + fields[4].bytes.value_or(0);
  // Cached memory may exceed what total less free leaves (shared memory is
  // counted in Cached): in use is then 0, not a wrapped-around huge number.
  const uint64_t used = unused < total ? total - unused : 0;
  return MemoryUse{used, static_cast<double>(used) / static_cast<double>(total) * 100};
}

std::optional<CpuTimes> ParseHostCpuTimes(std::string_view stat, int64_t clock_ticks) {
  std::string_view line = NextLine(stat);
  if (NextToken(line) != "cpu") return std::nullopt;
  CpuTimes times;
  double* const slots[] = {&times.user,   &times.nice,      &times.system,  &times.idle,
                           &times.iowait, &times.irq,       &times.softirq, &times.steal,
                           &times.guest,  &times.guest_nice};
  size_t count = 0;
  for (double* slot : slots) {
    std::string_view token = NextToken(line);
    if (token.empty()) break;
    std::optional<uint64_t> ticks = ParseU64(token);
    if (!ticks) return std::nullopt;
    *slot = static_cast<double>(*ticks) / static_cast<double>(clock_ticks);
    ++count;
  }
  if (count < 4) return std::nullopt;
  return times;
}

std::optional<int64_t> ParseBootTime(std::string_view stat) {
  while (!stat.empty()) {
    std::string_view line = NextLine(stat);
    if (NextToken(line) != "btime") continue;
    std::optional<uint64_t> seconds = ParseU64(NextToken(line));
    if (!seconds || *seconds > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<int64_t>(*seconds);
  }
  return std::nullopt;
}

std::optional<ProcessStat> ParseProcessStat(std::string_view stat) {
  // "pid (comm) state ppid ...": the fields from the state on (field 3) follow
  // the last ')', since comm itself may contain ')'.
  size_t open = stat.find('(');
  size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  std::string_view rest = stat.substr(close + 1);
  constexpr size_t kFirst = 3;  // field number of the first token after ')'
  ProcessStat result;
  for (size_t field = kFirst; field <= 42; ++field) {
    std::string_view token = NextToken(rest);
    if (token.empty()) {
      // Kernels before delay accounting end the line earlier.
      if (field > 22) break;
      return std::nullopt;
    }
    if (field == 24) {
      // The resident pages; garbage here leaves them unknown, not the CPU
      // figures.
      result.rss_pages = ParseU64(token);
      continue;
    }
    uint64_t* slot = field == 14   ? &result.utime
                     : field == 15 ? &result.stime
                     : field == 22 ? &result.start_time
                     : field == 42 ? &result.blkio_delay
                                   : nullptr;
    if (slot == nullptr) continue;
    std::optional<uint64_t> value = ParseU64(token);
    if (!value) return std::nullopt;
    *slot = *value;
  }
  return result;
}

double CpuSeconds(const ProcessStat& stat, int64_t clock_ticks) {
  return (static_cast<double>(stat.utime) + static_cast<double>(stat.stime)) /
         static_cast<double>(clock_ticks);
}

double CpuPercentSinceStart(const ProcessStat& stat, int64_t clock_ticks, int64_t boot_time,
                            double now) {
  const auto ticks = static_cast<double>(clock_ticks);
  const double cpu_seconds = (static_cast<double>(stat.utime) + static_cast<double>(stat.stime) +
                              static_cast<double>(stat.blkio_delay)) /
                             ticks;
  const double started =
      static_cast<double>(boot_time) + static_cast<double>(stat.start_time) / ticks;
  const double age = now - started;
  if (!(age > 0)) return 0;
  return 100 * cpu_seconds / age;
}

std::unique_ptr<SystemStats> NewProcSystemStats(ProcSystemStatsOptions options) {
  return std::make_unique<ProcSystemStats>(std::move(options));
}

}  // namespace halvoren::utils
