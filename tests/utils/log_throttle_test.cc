// Tests of LogThrottle with a hand-driven clock, over the kinds of lines the
// gateway throttles: different lines all written up to the cap, repeats
// written once and then summed up once per period, the kind's summary past
// the cap, and the bound on the texts remembered.
#include "utils/log_throttle.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace halvoren::utils {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A kind of line the gateway throttles: its name and its i-th different line.
struct Kind {
  const char* name;
  std::function<std::string(int)> line;
};

std::vector<Kind> Kinds() {
  return {
      {"data server request unsupport method",
       [](int i) { return fmt::format("data server request unsupport method(9-{})", i); }},
      {"error to router slave request",
       [](int i) {
         return fmt::format("error to router slave request: unknown profile type: {}", i);
       }},
      {"profile decoding failure",
       [](int i) { return fmt::format("unknown profile type: {}", i); }},
      {"slave request dropped",
       [](int i) {
         return fmt::format(
             "not implemented to request over-sized data: slave(pid: {}) request 722/2 dropped", i);
       }},
      // A message that ends in its own line break.
      {"slave line", [](int i) { return fmt::format("slave {} said\n", i); }},
  };
}

// The summary line of `kind` after `n` lines over the cap of 100 per 10 s.
std::string KindSummary(const Kind& kind, uint64_t n) {
  return fmt::format(
      "{}: {} more lines suppressed (at most 100 different lines are logged per 10 s)", kind.name,
      n);
}

// The text as a log message: the logger ends every line with one break.
std::string Message(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class ThrottledKindTest : public ::testing::TestWithParam<Kind> {
 protected:
  ThrottledKindTest() : throttle_(GetParam().name, {}, [this] { return now_; }) {}

  void At(milliseconds t) { now_ = std::chrono::steady_clock::time_point(t); }
  std::string Line(int i) const { return GetParam().line(i); }

  std::chrono::steady_clock::time_point now_;
  LogThrottle throttle_;
};

TEST_P(ThrottledKindTest, SixteenDifferentLinesAMomentApartAllAppear) {
  testing::LogCapture log;
  std::vector<std::string> want;
  for (int i = 0; i < 16; ++i) {
    At(milliseconds(1000 + 200 * i));
    throttle_.Log(Line(i));
    want.push_back(Message(Line(i)));
  }
  At(milliseconds(60000));
  throttle_.Flush();
  EXPECT_EQ(log.Messages(), want);
  EXPECT_EQ(throttle_.suppressed(), 0u);
}

TEST_P(ThrottledKindTest, TenThousandRepeatsWithinASecondGiveTheLineOnceAndOneSummary) {
  testing::LogCapture log;
  for (int i = 0; i < 10000; ++i) {
    At(milliseconds(i / 10));  // 0 .. 999 ms
    throttle_.Log(Line(7));
  }
  EXPECT_EQ(log.Messages(), std::vector<std::string>{Message(Line(7))}) << "nothing due yet";
  EXPECT_EQ(throttle_.suppressed(), 9999u);
  At(milliseconds(9999));
  throttle_.Flush();
  EXPECT_EQ(log.Messages().size(), 1u) << "the period is not over";
  At(milliseconds(10000));
  throttle_.Flush();
  throttle_.Flush();
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                Message(Line(7)),
                                Message(Line(7)) + " [9999 similar lines suppressed]",
                            }));
  EXPECT_EQ(throttle_.suppressed(), 0u);
  // A quiet period later the text is forgotten: written again as it is.
  At(milliseconds(40000));
  throttle_.Log(Line(7));
  EXPECT_EQ(log.Messages().back(), Message(Line(7)));
}

TEST_P(ThrottledKindTest, TenThousandDifferentLinesGiveTheCapAndOneSummary) {
  testing::LogCapture log;
  for (int i = 0; i < 10000; ++i) {
    At(milliseconds(i / 10));
    throttle_.Log(Line(i));
  }
  At(milliseconds(10000));
  throttle_.Flush();
  const std::vector<std::string> messages = log.Messages();
  ASSERT_EQ(messages.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(messages[i], Message(Line(i)));
  EXPECT_EQ(messages.back(), KindSummary(GetParam(), 9900));
  EXPECT_EQ(throttle_.suppressed(), 0u);
  // The next period writes different lines again.
  throttle_.Log(Line(20000));
  EXPECT_EQ(log.Messages().back(), Message(Line(20000)));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ThrottledKindTest, ::testing::ValuesIn(Kinds()),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

class LogThrottleTest : public ::testing::Test {
 protected:
  LogThrottleTest() : throttle_("m", {}, [this] { return now_; }) {}

  void At(int ms) { now_ = std::chrono::steady_clock::time_point(milliseconds(ms)); }
  void LogAt(int ms, std::string_view message) {
    At(ms);
    throttle_.Log(message);
  }

  std::chrono::steady_clock::time_point now_;
  LogThrottle throttle_;
};

// One line per period while a text goes on repeating, each with the count of
// the period before; different texts in between are written at once.
TEST_F(LogThrottleTest, ARepeatingTextIsWrittenOncePerPeriodWithItsCount) {
  testing::LogCapture log;
  struct Step {
    int at_ms;
    const char* message;
  };
  const Step steps[] = {
      {1000, "m(9-9)"},  {1001, "m(9-9)"},  {1002, "m(1-1)"},
      {5000, "m(9-9)"},  {10999, "m(9-9)"},  // the last repeat of the first period
      {11000, "m(9-9)"},                     // counted in the second: the summary comes first
      {15000, "m(1-1)"}, {21000, "m(9-9)"}, {90000, "m(9-9)"},
  };
  for (const Step& step : steps) LogAt(step.at_ms, step.message);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "m(9-9)", "m(1-1)",
                                "m(9-9) [3 similar lines suppressed]",  // at 11000
                                "m(1-1)",  // quiet since 11002: written again
                                "m(9-9) [1 similar lines suppressed]",  // at 21000
                                "m(9-9) [1 similar lines suppressed]",  // due at 31000
                                "m(9-9)",  // quiet since 31000: written again
                            }));
}

TEST_F(LogThrottleTest, TheCountGoesBeforeALineBreakThatEndsTheMessage) {
  testing::LogCapture log;
  LogAt(0, "slave\n");
  LogAt(1, "slave\n");
  At(10000);
  throttle_.Flush();
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"slave", "slave [1 similar lines suppressed]"}));
}

// Different texts that keep repeating stay remembered; past max_texts, new
// ones are counted with the lines over the cap, so memory stays bounded
// whatever a peer varies.
TEST(LogThrottleBoundTest, TextsRememberedStayWithinTheBound) {
  std::chrono::steady_clock::time_point now;
  LogThrottle throttle("k", {.period = seconds(10), .max_lines = 100, .max_texts = 256},
                       [&] { return now; });
  testing::LogCapture log;
  size_t most = 0;
  // Every 100 ms a new text comes and every text seen so far repeats: none
  // is ever quiet for a period.
  constexpr int kSteps = 600;  // 60 s
  for (int i = 0; i < kSteps; ++i) {
    now = std::chrono::steady_clock::time_point(milliseconds(100 * i));
    for (int j = 0; j <= i; ++j) throttle.Log(fmt::format("text {}", j));
    most = std::max(most, throttle.texts());
  }
  EXPECT_EQ(most, 256u);
  uint64_t firsts = 0;
  uint64_t summaries = 0;
  for (const std::string& m : log.Messages()) {
    firsts += m.starts_with("text ") && !m.ends_with("suppressed]");
    summaries += m.ends_with("suppressed]") || m.starts_with("k: ");
  }
  EXPECT_EQ(firsts, 256u) << "the texts past the bound are never written";
  // Six periods: one summary per remembered text and one for the kind each.
  EXPECT_LE(summaries, 6u * (256 + 1));
}

TEST(LogThrottleRealClockTest, WritesTheFirstLineAndHoldsItsRepeat) {
  LogThrottle throttle("k");  // 10 s on the steady clock: the repeat is within it
  testing::LogCapture capture;
  throttle.Log("first");
  throttle.Log("first");
  throttle.Log("second");
  EXPECT_EQ(capture.Messages(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(throttle.suppressed(), 1u);
}

}  // namespace
}  // namespace halvoren::utils
