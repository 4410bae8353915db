// A slowloris on the parameter budget, from outside: local processes open
// hundreds of slave connections, announce parameters as large as the whole
// budget (two of 36 MiB and 384 of 64 KiB) and then send one byte every 2 s,
// reconnecting whenever the gateway lets a connection go. Meanwhile the test
// process's own slaves must keep flowing: an idle slave's transaction is
// routed within a second, a new slave's handshake is done within a second,
// a slave that sends 50 transactions a second never has a write blocked for
// half a second, an honest 36 MiB parameter sent at full speed arrives, and
// the gateway's memory stays within the budget. The body deadline is two
// minutes here, so whatever lets the hogs go is the minimum rate. The
// figures are printed (ctest -L fault -V).
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <thread>

#include "faults/fault_fixture.h"

namespace halvoren::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr auto kRouted = 3000ms;
#else
constexpr auto kRouted = 1000ms;
#endif
constexpr int kHogConnections = 386;
constexpr int kFirstHogPid = 90000;
constexpr auto kProbeTime = 6s;

// The hogs' parameters, each 64 bytes short of its size so that with the
// parser's padding they fill the budget exactly: two of 36 MiB (the whole
// large share) and 384 of 64 KiB (the rest).
uint32_t HogLength(int connection) {
  return (connection < 2 ? (uint32_t{36} << 20) : (uint32_t{64} << 10)) - 64;
}

// How the hogs are spread over processes.
struct HogPlan {
  const char* name;
  int processes;  // the connections are dealt out among them
  bool own_user;  // each process takes a user id of its own (root only)
};

void PrintTo(const HogPlan& plan, std::ostream* os) { *os << plan.name; }

// The hog processes. Each is forked with everything it sends prepared, and
// does only system calls: connect, send, sleep. Killed when the object goes.
class Hogs {
 public:
  Hogs(const std::string& socket_path, const HogPlan& plan) {
    address_.sun_family = AF_UNIX;
    std::strncpy(address_.sun_path, socket_path.c_str(), sizeof address_.sun_path - 1);
    for (int i = 0; i < kHogConnections; ++i) {
      // The handshake, the command's name and length, one byte of its body.
      std::string opening = SlaveClient::Encode(
          "halvoren", fmt::format(R"({{"version":1,"pid":{}}})", kFirstHogPid + i));
      const uint32_t length = HogLength(i);
      opening += static_cast<char>(15);
      opening += "end_transaction";
      for (int shift = 24; shift >= 0; shift -= 8) {
        opening += static_cast<char>((length >> shift) & 0xff);
      }
      opening += '{';
      openings_.push_back(std::move(opening));
    }
    for (int p = 0; p < plan.processes; ++p) {
      const pid_t child = ::fork();
      if (child == 0) Run(p, plan);  // never returns
      if (child > 0) children_.push_back(child);
    }
  }
  ~Hogs() {
    for (const pid_t child : children_) ::kill(child, SIGKILL);
    for (const pid_t child : children_) ::waitpid(child, nullptr, 0);
  }
  size_t processes() const { return children_.size(); }

 private:
  // The child's life: its share of the connections, a byte on each every
  // 2 s, a new connection (and announcement) for each one let go.
  [[noreturn]] void Run(int process, const HogPlan& plan) {
    if (plan.own_user) {
      const auto id = static_cast<uid_t>(61000 + process);
      if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) ::_exit(3);
    }
    int fds[kHogConnections];
    for (int i = 0; i < kHogConnections; ++i) {
      fds[i] = i % plan.processes == process ? Open(i) : -2;
    }
    for (int tick = 0; tick < 120; ++tick) {
      timespec pause{2, 0};
      while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
      }
      for (int i = 0; i < kHogConnections; ++i) {
        if (fds[i] == -2) continue;
        if (fds[i] >= 0 && ::send(fds[i], " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) continue;
        if (fds[i] >= 0 && errno == EAGAIN) continue;  // unread: still held
        if (fds[i] >= 0) ::close(fds[i]);
        fds[i] = Open(i);
      }
    }
    ::_exit(0);
  }

  int Open(int connection) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0 ||
        ::send(fd, openings_[connection].data(), openings_[connection].size(), MSG_NOSIGNAL) < 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  sockaddr_un address_{};
  std::vector<std::string> openings_;
  std::vector<pid_t> children_;
};

// A slave that sends a typical transaction every 20 ms on a thread of its
// own and notes its longest write.
class SteadySlave {
 public:
  explicit SteadySlave(const std::string& socket_path)
      : thread_([this, socket_path] {
          SlaveClient slave(socket_path);
          if (!slave.Handshake(71002)) return;
          auto next = std::chrono::steady_clock::now();
          for (int64_t txid = 7100000; !stop_; ++txid) {
            const std::string message =
                SlaveClient::Encode("end_transaction", SampleEndTransaction(txid));
            const auto start = std::chrono::steady_clock::now();
            if (!slave.SendRaw(message)) break;
            const auto took = std::chrono::steady_clock::now() - start;
            longest_us_ = std::max<int64_t>(
                longest_us_, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
            ++sent_;
            next += 20ms;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~SteadySlave() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::chrono::milliseconds longest() const {
    return std::chrono::milliseconds(longest_us_ / 1000);
  }
  int sent() const { return sent_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> longest_us_{0};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

class SlowlorisTest : public FaultTest, public ::testing::WithParamInterface<HogPlan> {
 protected:
  static std::string Ms(std::optional<std::chrono::milliseconds> d) {
    return d ? std::to_string(d->count()) + " ms" : "(not within the limit)";
  }
  static std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }
};

TEST_P(SlowlorisTest, OneLocalProcessCannotHoldTheBudgetFromTheOthers) {
  const HogPlan& plan = GetParam();
  if (plan.own_user && ::geteuid() != 0) GTEST_SKIP() << "faking users needs root";
  // Other users reach the socket through the test's folder.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  TestTimings timings = FastTimings();
  timings.param_body_timeout_ms = 120000;
  StartAndWaitForSession(timings);
  auto idle = NewSlave(71001);
  ASSERT_TRUE(TransactionArrives(7000001));
  const int64_t rss_before = ResidentKiB(GatewayPid());
  SteadySlave steady(gateway_->socket_path());

  Hogs hogs(gateway_->socket_path(), plan);
  ASSERT_EQ(hogs.processes(), static_cast<size_t>(plan.processes));
  // The hogs connect and announce (a bounded wait: before the fix the later
  // handshakes never came through).
  WaitUntil(
      [&] {
        return static_cast<int>(MessagesStartingWith("slave connected(pid: 9").size()) >=
               kHogConnections;
      },
      3s);

  // An honest 36 MiB parameter at full speed: a transaction padded with
  // blanks (valid JSON), so it still reaches the collector.
  std::atomic<bool> honest_sent{false};
  std::string honest_param = SampleEndTransaction(7000002);
  honest_param.resize(size_t{36} << 20, ' ');
  SlaveClient honest_slave(gateway_->socket_path());
  ASSERT_TRUE(honest_slave.Handshake(71003));
  const auto honest_start = std::chrono::steady_clock::now();
  std::thread honest([&] {
    if (honest_slave.Send("end_transaction", honest_param)) honest_sent = true;
  });

  std::optional<std::chrono::milliseconds> idle_longest{0ms};
  std::optional<std::chrono::milliseconds> handshake_longest{0ms};
  int64_t rss_peak = rss_before;
  const auto probe_end = std::chrono::steady_clock::now() + kProbeTime;
  for (int round = 0; std::chrono::steady_clock::now() < probe_end; ++round) {
    // The idle slave's transaction.
    const int64_t txid = 7010000 + round;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(idle->Send("end_transaction", SampleEndTransaction(txid)));
    if (idle_longest && collector_->WaitFor(IsTransaction(txid), 5s)) {
      idle_longest = std::max(*idle_longest, Since(start));
    } else {
      idle_longest.reset();
    }
    // A new slave's handshake.
    const int pid = 72000 + round;
    start = std::chrono::steady_clock::now();
    auto late = NewSlave(pid);
    if (handshake_longest &&
        gateway_->WaitForMessage(fmt::format("slave connected(pid: {})", pid), 5s)) {
      handshake_longest = std::max(*handshake_longest, Since(start));
    } else {
      handshake_longest.reset();
    }
    rss_peak = std::max(rss_peak, ResidentKiB(GatewayPid()));
    std::this_thread::sleep_for(200ms);
  }
  const bool honest_arrived = collector_->WaitFor(IsTransaction(7000002), 30s);
  const auto honest_took = Since(honest_start);
  honest_slave.ShutdownWrite();  // a send still blocked ends
  honest.join();
  steady.Stop();
  rss_peak = std::max(rss_peak, PeakResidentKiB(GatewayPid()));
  const std::map<std::string, int64_t> counters = Counters();
  const size_t too_slow = MessagesStartingWith("slave(pid: 9").size();
  std::cout << plan.name << " (" << plan.processes << " hog processes, " << kHogConnections
            << " connections): idle slave's transaction routed in at most " << Ms(idle_longest)
            << "; new slave's handshake in at most " << Ms(handshake_longest)
            << "; the 50 tx/s slave's longest write " << steady.longest().count() << " ms ("
            << steady.sent() << " sent); honest 36 MiB "
            << (honest_arrived ? "arrived after " + std::to_string(honest_took.count()) + " ms"
                               : std::string("never arrived"))
            << "; gateway RSS " << rss_before << " KiB before, " << rss_peak
            << " KiB at most; hog lines " << too_slow << ", param_too_slow="
            << (counters.count("param_too_slow") ? counters.at("param_too_slow") : -1)
            << " param_timeouts="
            << (counters.count("param_timeouts") ? counters.at("param_timeouts") : -1)
            << " param_waits=" << (counters.count("param_waits") ? counters.at("param_waits") : -1)
            << "\n";

  ASSERT_TRUE(idle_longest.has_value()) << NotableLog();
  EXPECT_LT(*idle_longest, kRouted);
  ASSERT_TRUE(handshake_longest.has_value());
  EXPECT_LT(*handshake_longest, kRouted);
  EXPECT_LT(steady.longest(), kLongestAllowedWrite);
  EXPECT_TRUE(honest_sent);
  EXPECT_TRUE(honest_arrived);
  if (kMemoryIsMeasurable) {
    // The budget, with slack for the honest parameter's parse and the
    // connections themselves.
    EXPECT_LT(rss_peak - rss_before, kParamBudgetKiB + 32 * 1024);
  }
  // The trickling bodies are let go by the minimum rate, long before the
  // two-minute deadline, each with one line.
  EXPECT_GT(counters.at("param_too_slow"), 0);
  EXPECT_EQ(counters.at("param_timeouts"), 0);
  // A hog's 36 MiB body too (connection 0 or 1, whichever got its memory).
  const std::vector<std::string> hog_lines = MessagesStartingWith("slave(pid: 9000");
  EXPECT_TRUE(std::any_of(hog_lines.begin(), hog_lines.end(), [](const std::string& line) {
    return line.find(") sent its parameter of 37748672 bytes too slowly (") != std::string::npos;
  })) << NotableLog();
  EXPECT_TRUE(GatewayRunning());
}

INSTANTIATE_TEST_SUITE_P(Plans, SlowlorisTest,
                         ::testing::Values(HogPlan{"OneProcess", 1, false},
                                           HogPlan{"EightProcesses", 8, false},
                                           HogPlan{"OneConnectionPerUser", kHogConnections, true}),
                         [](const ::testing::TestParamInfo<HogPlan>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace halvoren::testing
