// Tests of LogThrottle with a hand-driven clock: what is written, what is
// left out, and the count that a later line carries.
#include "utils/log_throttle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace halvoren::utils {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class LogThrottleTest : public ::testing::Test {
 protected:
  LogThrottleTest() : throttle_(seconds(10), [this] { return now_; }) {}

  std::optional<std::string> At(milliseconds t, std::string_view message) {
    now_ = std::chrono::steady_clock::time_point(t);
    return throttle_.Admit(message);
  }

  std::chrono::steady_clock::time_point now_;
  LogThrottle throttle_;
};

struct Step {
  int at_ms;
  const char* message;
  std::optional<std::string> want;
};

TEST_F(LogThrottleTest, FirstLineThenAtMostOnePerPeriodWithTheCount) {
  const Step steps[] = {
      {1000, "m(9-9)", "m(9-9)"},
      {1001, "m(9-8)", std::nullopt},
      {5000, "m(9-7)", std::nullopt},
      {10999, "m(9-6)", std::nullopt},  // just inside the period
      {11000, "m(9-5)", "m(9-5) [3 similar lines suppressed]"},
      {11001, "m(9-4)", std::nullopt},
      {21000, "m(9-3)", "m(9-3) [1 similar lines suppressed]"},
      // A quiet period: the next line is written as it is.
      {90000, "m(9-2)", "m(9-2)"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(At(milliseconds(step.at_ms), step.message), step.want) << "at " << step.at_ms;
  }
  EXPECT_EQ(throttle_.suppressed(), 0u);
}

TEST_F(LogThrottleTest, CountsEveryLineLeftOut) {
  ASSERT_TRUE(At(milliseconds(0), "x").has_value());
  for (int i = 1; i <= 100000; ++i) ASSERT_FALSE(At(milliseconds(i / 20), "x").has_value());
  EXPECT_EQ(throttle_.suppressed(), 100000u);
  EXPECT_EQ(At(milliseconds(20000), "x"), "x [100000 similar lines suppressed]");
}

TEST_F(LogThrottleTest, TheCountGoesBeforeALineBreakThatEndsTheMessage) {
  ASSERT_TRUE(At(milliseconds(0), "slave\n").has_value());
  ASSERT_FALSE(At(milliseconds(1), "slave\n").has_value());
  EXPECT_EQ(At(milliseconds(10000), "slave\n"), "slave [1 similar lines suppressed]\n");
}

TEST(LogThrottleLogTest, WritesOnlyAdmittedLines) {
  std::chrono::steady_clock::time_point now;
  LogThrottle throttle(seconds(10), [&] { return now; });
  testing::LogCapture capture;
  for (int i = 0; i < 50; ++i) throttle.Log("data server request unsupport method(9-9)");
  now += seconds(10);
  throttle.Log("data server request unsupport method(9-9)");
  EXPECT_EQ(capture.Messages(),
            (std::vector<std::string>{
                "data server request unsupport method(9-9)",
                "data server request unsupport method(9-9) [49 similar lines suppressed]"}));
}

TEST(LogThrottleLogTest, RealClockWritesTheFirstLineAndHoldsTheNext) {
  LogThrottle throttle;  // 10 s on the steady clock: the second line is within it
  testing::LogCapture capture;
  throttle.Log("first");
  throttle.Log("second");
  EXPECT_EQ(capture.Messages(), std::vector<std::string>{"first"});
  EXPECT_EQ(throttle.suppressed(), 1u);
}

}  // namespace
}  // namespace halvoren::utils
