// What one local process can make the gateway do, probed from outside: small
// commands that would be costly to carry out, lists that would swell memory,
// a flood of commands, parameters that never finish, texts that could never
// be sent, a slave that never reads, answers nobody asked for. Each probe
// measures how long another slave waits for the gateway meanwhile (a
// question from the data server travelling to a probe slave), the gateway's
// resident memory, and checks that the gateway stays up and serves.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include "faults/fault_fixture.h"

namespace halvoren::testing {
namespace {

// The goal is a few milliseconds; these are liveness bounds for a busy
// machine, looser under AddressSanitizer, where the gateway runs several
// times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kLongestAllowedWait = 2000ms;
#else
constexpr auto kLongestAllowedWait = 500ms;
#endif
constexpr int64_t kProbeTxid = 4242;
constexpr int kProbes = 20;

class SlaveBoundsTest : public FaultTest {
 protected:
  // A slave that runs transaction kProbeTxid and reads the data server's
  // questions about it.
  void StartProbe() {
    probe_ = NewSlave(77001);
    ASSERT_TRUE(probe_->Send("active_service",
                             fmt::format(R"({{"active_services":[{{"txid":{}}}]}})", kProbeTxid)));
    // Commands of one slave are carried out in order: once this transaction
    // arrives, the list above is stored.
    ASSERT_TRUE(probe_->Send("end_transaction", SampleEndTransaction(kProbeTxid)));
    ASSERT_TRUE(collector_->WaitFor(IsTransaction(kProbeTxid), 20s)) << gateway_->Log();
  }

  // One question from the data server to the probe: how long it took the
  // gateway to pass it on. Nothing when it did not arrive within 20 s.
  std::optional<std::chrono::milliseconds> ProbeWait() {
    const auto start = std::chrono::steady_clock::now();
    collector_->Command(fmt::format("request 500 20 txid {}", kProbeTxid));
    if (!probe_->Read(20s)) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  // Probes while `busy` holds (at most kProbes times); returns the longest
  // wait, or nothing when a question got lost.
  std::optional<std::chrono::milliseconds> LongestWaitWhile(const std::function<bool()>& busy) {
    std::chrono::milliseconds longest{0};
    for (int i = 0; i < kProbes && busy(); ++i) {
      const auto wait = ProbeWait();
      if (!wait) return std::nullopt;
      longest = std::max(longest, *wait);
    }
    return longest;
  }

  // The longest wait and the memory, printed for the record; the wait
  // checked against its bound when `bounded`.
  void Report(const std::string& probe, std::optional<std::chrono::milliseconds> longest,
              int64_t rss_before, int64_t rss_peak, bool bounded = true) {
    std::cout << probe << ": longest wait of another slave "
              << (longest ? std::to_string(longest->count()) + " ms" : "(lost)") << "; gateway RSS "
              << rss_before << " KiB before, " << rss_peak << " KiB at most\n";
    ASSERT_TRUE(longest.has_value()) << "a question to the probe slave got lost\n" << NotableLog();
    if (bounded) {
      EXPECT_LT(*longest, kLongestAllowedWait) << probe;
    }
  }

  int64_t Rss() { return ResidentKiB(GatewayPid()); }

  std::unique_ptr<SlaveClient> probe_;
};

// A slave that keeps sending `message` `times` times on a thread of its own.
// With `hold_open` it then keeps its connection open until the gateway
// closes it (or the test ends, at most two minutes).
class Sender {
 public:
  Sender(const std::string& socket_path, int pid, std::string message, int times,
         bool hold_open = false)
      : thread_([this, socket_path, pid, message = std::move(message), times, hold_open] {
          SlaveClient slave(socket_path);
          if (slave.Handshake(pid)) {
            for (int i = 0; i < times && !stop_; ++i) {
              if (!slave.SendRaw(message)) break;
              ++sent_;
            }
            for (int i = 0; hold_open && i < 1200 && !stop_; ++i) {
              if (slave.WaitClosed(100ms)) break;
            }
          }
          done_ = true;
        }) {}
  ~Sender() {
    stop_ = true;
    thread_.join();
  }
  bool done() const { return done_; }
  int sent() const { return sent_; }
  // Waits until the first message is out (or the sender gave up), so that
  // probes overlap the sending and stopping the sender cannot come first.
  bool WaitStarted(std::chrono::milliseconds limit = 20s) const {
    return WaitUntil([&] { return sent_ > 0 || done_; }, limit);
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// GC generations: 60,000 numbers in one small command.
TEST_F(SlaveBoundsTest, ManyGcGenerationsCostWhatIsKept) {
  StartAndWaitForSession();
  StartProbe();
  std::string numbers;
  for (int i = 0; i < 60000; ++i) numbers += (i ? "," : "") + std::to_string(i % 10);
  const std::string message = SlaveClient::Encode(
      "record_metric", R"({"gc_gen_time":[)" + numbers + R"(],"db_connection":[1,1]})");
  const int64_t before = Rss();
  int64_t peak = before;
  std::optional<std::chrono::milliseconds> longest;
  {
    Sender hostile(gateway_->socket_path(), 66001, message, 200);
    ASSERT_TRUE(hostile.WaitStarted());
    longest = LongestWaitWhile([&] {
      peak = std::max(peak, Rss());
      return !hostile.done();
    });
  }
  Report("60000 gc generations x 200", longest, before, peak);
  ASSERT_TRUE(gateway_->WaitForMessage(
      "slave(pid: 66001) sent 59984 elements of gc_gen_time beyond the limit of 16: ignored", 20s))
      << NotableLog();
  EXPECT_TRUE(GatewayRunning());
  EXPECT_TRUE(TransactionArrives(5100001));
}

// A million running transactions in 2 MiB: at most one report's worth is
// kept, so memory stays where it was.
TEST_F(SlaveBoundsTest, AMillionRunningTransactionsAreNotKept) {
  StartAndWaitForSession();
  StartProbe();
  std::string zeros = R"({"active_services":[)";
  for (int i = 0; i < 1000000; ++i) zeros += i ? ",0" : "0";
  zeros += "]}";
  const int64_t before = Rss();
  int64_t peak = before;
  std::optional<std::chrono::milliseconds> longest;
  {
    Sender hostile(gateway_->socket_path(), 66002, SlaveClient::Encode("active_service", zeros),
                   20);
    ASSERT_TRUE(hostile.WaitStarted());
    longest = LongestWaitWhile([&] {
      peak = std::max(peak, Rss());
      return !hostile.done();
    });
    ASSERT_TRUE(WaitUntil(
        [&] { return !MessagesStartingWith("slave(pid: 66002) sent 999827 elements").empty(); },
        30s))
        << NotableLog();
    // Several report cycles with the slave's list stored.
    ASSERT_TRUE(collector_->WaitFor(IsRecord("active_services"), 20s,
                                    collector_->Count(IsRecord("active_services")) + 3));
    peak = std::max(peak, Rss());
  }
  Report("1000000 running transactions x 20", longest, before, peak);
  if (kMemoryIsMeasurable) {
    // The parsed document of one parameter and one report's list, with slack.
    EXPECT_LT(peak - before, 64 * 1024);
  }
  EXPECT_TRUE(GatewayRunning());
  EXPECT_TRUE(TransactionArrives(5100002));
}

// One slave streams small commands without pause; the others still get
// the thread between its commands, and so does a new slave's handshake.
TEST_F(SlaveBoundsTest, AFloodOfSmallCommandsStarvesNoOne) {
  StartAndWaitForSession();
  StartProbe();
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += SlaveClient::Encode("start_transaction", "{}");
  const int64_t before = Rss();
  std::optional<std::chrono::milliseconds> longest;
  bool handshake_served = false;
  {
    Sender flood(gateway_->socket_path(), 66003, burst, 3000);
    ASSERT_TRUE(gateway_->WaitForMessage("slave connected(pid: 66003)", 20s));
    longest = LongestWaitWhile([&] { return !flood.done(); });
    // A new slave connects during the flood and is served.
    if (!flood.done()) {
      auto late = NewSlave(66004);
      handshake_served = gateway_->WaitForMessage("slave connected(pid: 66004)", 20s);
      EXPECT_TRUE(handshake_served || flood.done());
    }
    std::cout << "flood: " << flood.sent() << " bursts of 1000 commands sent meanwhile\n";
  }
  Report("flood of start_transaction", longest, before, Rss());
  EXPECT_TRUE(GatewayRunning());
  EXPECT_TRUE(TransactionArrives(5100003));
}

// Eight slaves that each stop one byte short of a 40 MiB parameter: one at
// a time holds its buffer, the others wait unread; each is let go when its
// body stops arriving, and the others go on meanwhile.
TEST_F(SlaveBoundsTest, UnfinishedParametersHoldABoundedBudget) {
  TestTimings timings = FastTimings();
  timings.param_body_timeout_ms = 1500;
  StartAndWaitForSession(timings);
  StartProbe();
  constexpr int kStalled = 8;
  constexpr size_t kLength = size_t{40} << 20;
  std::string message = SlaveClient::Encode("end_transaction", std::string(kLength, ' '));
  message.pop_back();
  const int64_t before = Rss();
  int64_t peak = before;
  std::optional<std::chrono::milliseconds> longest;
  {
    std::vector<std::unique_ptr<Sender>> senders;
    for (int i = 0; i < kStalled; ++i) {
      senders.push_back(std::make_unique<Sender>(gateway_->socket_path(), 66100 + i, message, 1,
                                                 /*hold_open=*/true));
    }
    const auto timed_out = [&] { return MessagesStartingWith("slave(pid: 661").size(); };
    longest = LongestWaitWhile([&] {
      peak = std::max(peak, Rss());
      return timed_out() < static_cast<size_t>(kStalled);
    });
    // Every one of them is let go in the end.
    EXPECT_TRUE(WaitUntil(
        [&] {
          peak = std::max(peak, Rss());
          return timed_out() >= static_cast<size_t>(kStalled);
        },
        120s))
        << NotableLog();
  }
  Report("8 parameters of 40 MiB left unfinished", longest, before, peak);
  EXPECT_EQ(MessagesStartingWith("slave(pid: 66100) did not send its parameter of 41943040 bytes "
                                 "within 1500 ms: closing its connection")
                .size(),
            1u)
      << NotableLog();
  if (kMemoryIsMeasurable) {
    // Before: 8 x 64 MiB held for good. Now at most the budget, with slack.
    EXPECT_LT(peak - before, kParamBudgetKiB + 32 * 1024);
  }
  EXPECT_TRUE(GatewayRunning());
  EXPECT_TRUE(TransactionArrives(5100004));
}

// Forty distinct texts of 4 MiB: none can be sent, none is kept.
TEST_F(SlaveBoundsTest, TextsTooLargeToSendAreNotKept) {
  StartAndWaitForSession();
  const int64_t before = Rss();
  {
    SlaveClient slave(gateway_->socket_path());
    ASSERT_TRUE(slave.Handshake(66200));
    for (int i = 0; i < 40; ++i) {
      std::string text(size_t{4} << 20, 'a' + i % 26);
      text[0] = static_cast<char>('A' + i);
      ASSERT_TRUE(slave.Send("record_text", R"({"type":2,"text":")" + text + R"("})"));
    }
    // Its commands are carried out in order: the transaction comes last.
    ASSERT_TRUE(slave.Send("end_transaction", SampleEndTransaction(5100005)));
    ASSERT_TRUE(collector_->WaitFor(IsTransaction(5100005), 60s)) << NotableLog();
  }
  ASSERT_TRUE(gateway_->WaitForMessage("slave disconnected(pid: 66200)", 20s));
  const int64_t after = Rss();
  std::cout << "40 texts of 4 MiB: gateway RSS " << before << " KiB before, " << after
            << " KiB after the slave left\n";
  if (kMemoryIsMeasurable) {
    // Before: 176 MB kept after the slave had gone.
    EXPECT_LT(after - before, 32 * 1024);
  }
  EXPECT_TRUE(TransactionArrives(5100006));
}

// A slave that lists one transaction a hundred times and never reads, while
// the data server asks about it 20,000 times: a bounded outbox.
TEST_F(SlaveBoundsTest, ASlaveThatNeverReadsHasABoundedOutbox) {
  StartAndWaitForSession();
  StartProbe();
  SlaveClient deaf(gateway_->socket_path());
  ASSERT_TRUE(deaf.Handshake(66300));
  std::string list = R"({"active_services":[)";
  for (int i = 0; i < 100; ++i) list += i ? R"(,{"txid":42})" : R"({"txid":42})";
  ASSERT_TRUE(deaf.Send("active_service", list + "]}"));
  ASSERT_TRUE(deaf.Send("end_transaction", SampleEndTransaction(5100007)));
  ASSERT_TRUE(collector_->WaitFor(IsTransaction(5100007), 20s));
  const int64_t before = Rss();
  for (int i = 0; i < 20000; ++i) collector_->Command("request 500 20 txid 42");
  ASSERT_TRUE(collector_->WaitFor(IsEvent("sent"), 60s, 20000));
  // The probe's question comes after all of them: once it is through, the
  // gateway has handled every one (so its wait is that of the whole backlog,
  // printed, not bounded).
  const auto longest = ProbeWait();
  const int64_t after = Rss();
  Report("20000 questions to a slave that never reads", longest, before, after,
         /*bounded=*/false);
  if (kMemoryIsMeasurable) {
    EXPECT_LT(after - before, 16 * 1024);  // before: 183 MB
  }
  gateway_->process().Signal(SIGUSR1);
  ASSERT_TRUE(WaitUntil([&] { return !MessagesStartingWith("counters ").empty(); }, 20s));
  const std::string counters = MessagesStartingWith("counters ").back();
  std::cout << counters << "\n";
  EXPECT_NE(counters.find(" slave_commands_dropped="), std::string::npos);
  EXPECT_EQ(counters.find(" slave_commands_dropped=0 "), std::string::npos) << counters;
  EXPECT_TRUE(GatewayRunning());
}

// An answer nobody asked for is not forwarded, however large; an answer to
// a real question has its texts cut.
TEST_F(SlaveBoundsTest, OnlyAskedQuestionsAreAnswered) {
  StartAndWaitForSession();
  StartProbe();
  const std::string huge(size_t{20} << 20, 's');
  SlaveClient liar(gateway_->socket_path());
  ASSERT_TRUE(liar.Handshake(66400));
  ASSERT_TRUE(liar.Send("active_detail", R"({"txid":1,"request_id":7,"stack":")" + huge + R"("})"));
  ASSERT_TRUE(liar.Send("end_transaction", SampleEndTransaction(5100008)));
  ASSERT_TRUE(collector_->WaitFor(IsTransaction(5100008), 30s)) << NotableLog();
  EXPECT_EQ(collector_->Count(IsResponseTo(7)), 0);

  // The probe is asked, and answers with a huge stack.
  collector_->Command(fmt::format("request 500 20 txid {}", kProbeTxid));
  const std::optional<SlaveMessage> question = probe_->Read(20s);
  ASSERT_TRUE(question.has_value());
  simdjson::dom::parser parser;
  uint64_t request_id = 0;
  ASSERT_EQ(parser.parse(question->param)["request_id"].get(request_id), simdjson::SUCCESS);
  ASSERT_TRUE(probe_->Send(
      "active_detail",
      fmt::format(R"({{"txid":{},"request_id":{},"stack":"{}"}})", kProbeTxid, request_id, huge)));
  ASSERT_TRUE(collector_->WaitFor(IsResponseTo(static_cast<int>(request_id)), 30s)) << NotableLog();
  const std::string response = collector_->Matching(IsResponseTo(static_cast<int>(request_id)))[0];
  EXPECT_LT(response.size(), size_t{64} << 10) << "the stack is cut to 16 KiB";
  EXPECT_TRUE(GatewayRunning());
}

}  // namespace
}  // namespace halvoren::testing
