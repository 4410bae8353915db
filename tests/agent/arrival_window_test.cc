/*
 * Checks a rate taken over three periods: Count adds a start to the current period, and Advance
 * closes that period, returns the mean of the last three and turns the oldest slot into the new
 * current one. Time passes here only through calls to Advance, so the order of calls decides each
 * expected rate.
 */
#include "agent/arrival_window.h"

#include <gtest/gtest.h>

namespace halvoren::agent {
namespace {

void CountTimes(ArrivalWindow& window, int n) {
  for (int i = 0; i < n; ++i) window.Count();
}

TEST(ArrivalWindowTest, SteadyFiveStartsAPeriodRiseToFive) {
  ArrivalWindow window;
  // The divisor is three from the first period on, with periods not yet seen as 0: 5 / 3, then (5
  // + 5) / 3, then 15 / 3 = 5.
  const float expected[] = {5.0f / 3.0f, 10.0f / 3.0f, 5.0f, 5.0f, 5.0f};
  for (float rate : expected) {
    CountTimes(window, 5);
    EXPECT_FLOAT_EQ(window.Advance(), rate);
  }
}

TEST(ArrivalWindowTest, OldestSlotLeavesAndCollectsTheNextPeriod) {
  ArrivalWindow window;
  EXPECT_FLOAT_EQ(window.Advance(), 0.0f);  // a period without starts
  CountTimes(window, 6);
  EXPECT_FLOAT_EQ(window.Advance(), 2.0f);
  CountTimes(window, 3);
  EXPECT_FLOAT_EQ(window.Advance(), 3.0f);  // 0 + 6 + 3
  // The slot that held the empty period is now current and cleared.
  EXPECT_EQ(window.Current(), 0u);
  window.Count();
  EXPECT_FLOAT_EQ(window.Advance(), 10.0f / 3.0f);  // 6 + 3 + 1
  EXPECT_FLOAT_EQ(window.Advance(), 4.0f / 3.0f);   // 3 + 1 + 0
}

TEST(ArrivalWindowTest, ASingleStartAddsAThirdToThreeRates) {
  ArrivalWindow window;
  window.Count();
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(window.Advance(), 1.0f / 3.0f) << i;
  EXPECT_FLOAT_EQ(window.Advance(), 0.0f);
}

}  // namespace
}  // namespace halvoren::agent
