// RetrySchedule fed with the link's events: jittered waits after failed
// attempts, at once after a long-lived link, a doubling backoff after young
// ones, a long doubling backoff after refusals, and the retry line's text.
#include "agent/retry_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace halvoren::agent {
namespace {

using std::chrono::milliseconds;

RetrySchedule::Random Seeded(uint64_t seed) {
  auto engine = std::make_shared<std::mt19937_64>(seed);
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

TEST(RetrySchedule, FailedAttemptsWaitWithinTwentyPercentAndNotAllAlike) {
  RetrySchedule schedule(RetryTimings{}, Seeded(1));
  std::set<int64_t> distinct;
  for (int i = 0; i < 100; ++i) {
    const milliseconds wait = schedule.AttemptFailed();
    EXPECT_GE(wait, milliseconds(8000)) << i;
    EXPECT_LE(wait, milliseconds(12000)) << i;
    distinct.insert(wait.count());
  }
  EXPECT_GT(distinct.size(), 50u);
}

TEST(RetrySchedule, NoJitterGivesTheExactDelays) {
  RetrySchedule schedule(RetryTimings{.jitter_percent = 0}, Seeded(1));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(schedule.AttemptFailed(), milliseconds(10000));
  const milliseconds young[] = {milliseconds(1000), milliseconds(2000),  milliseconds(4000),
                                milliseconds(8000), milliseconds(10000), milliseconds(10000)};
  for (milliseconds expected : young) {
    EXPECT_EQ(schedule.ConfirmedLinkBroke(milliseconds(100)), expected);
  }
  const milliseconds refused[] = {milliseconds(300000),  milliseconds(600000),
                                  milliseconds(1200000), milliseconds(2400000),
                                  milliseconds(3600000), milliseconds(3600000)};
  for (milliseconds expected : refused) EXPECT_EQ(schedule.SessionRefused(), expected);
}

// Gateways dropped at the same instant, each with its own random source,
// make their first attempt at once and together, and their second one apart:
// two such gateways are 0.25 s or more apart in nearly nine pairs of ten
// (uniform draws over 4 s), where without jitter they meet to the
// millisecond.
TEST(RetrySchedule, GatewaysDroppedTogetherDriftApart) {
  auto second_attempt = [](RetryTimings timings, uint64_t seed) {
    RetrySchedule schedule(timings, Seeded(seed));
    EXPECT_EQ(schedule.ConfirmedLinkBroke(milliseconds(60000)), milliseconds(0));
    return schedule.AttemptFailed().count();  // the port refused the first one
  };
  constexpr int kPairs = 1000;
  int apart = 0;
  for (int i = 0; i < kPairs; ++i) {
    const int64_t a = second_attempt(RetryTimings{}, 2 * i + 1);
    const int64_t b = second_attempt(RetryTimings{}, 2 * i + 2);
    apart += std::abs(a - b) >= 250 ? 1 : 0;
  }
  EXPECT_GE(apart, kPairs * 8 / 10);
  EXPECT_LT(apart, kPairs);
  const RetryTimings fixed{.jitter_percent = 0};
  EXPECT_EQ(second_attempt(fixed, 1), second_attempt(fixed, 2));
}

TEST(RetrySchedule, YoungLinksBackOffAndALongLivedOneResetsTheStreak) {
  RetrySchedule schedule(RetryTimings{}, Seeded(2));
  EXPECT_EQ(schedule.ConfirmedLinkBroke(milliseconds(60000)), milliseconds(0)) << "at once";
  milliseconds last{0};
  for (int i = 0; i < 8; ++i) {
    const milliseconds wait = schedule.ConfirmedLinkBroke(milliseconds(100));
    const int64_t nominal = std::min<int64_t>(1000 << i, 10000);
    EXPECT_GE(wait.count(), nominal * 8 / 10) << i;
    EXPECT_LE(wait.count(), nominal * 12 / 10) << i;
    last = wait;
  }
  EXPECT_GE(last, milliseconds(8000));
  EXPECT_EQ(schedule.young_streak(), 8u);
  EXPECT_EQ(schedule.ConfirmedLinkBroke(milliseconds(10000)), milliseconds(0));
  EXPECT_EQ(schedule.young_streak(), 0u);
  const milliseconds again = schedule.ConfirmedLinkBroke(milliseconds(100));
  EXPECT_GE(again, milliseconds(800));
  EXPECT_LE(again, milliseconds(1200));
}

// A collector that confirms each session and drops it 0.1 s later: the
// attempts in 20 s, with the waits the schedule gives.
TEST(RetrySchedule, ConfirmAndDropCollectorGetsAboutSixAttemptsInTwentySeconds) {
  RetrySchedule schedule(RetryTimings{}, Seeded(3));
  int attempts = 0;
  int64_t now = 0;
  while (now < 20000) {
    ++attempts;
    now += 100;  // the session is confirmed and dropped
    now += schedule.ConfirmedLinkBroke(milliseconds(100)).count();
  }
  EXPECT_LE(attempts, 12);
  EXPECT_GE(attempts, 4);
}

TEST(RetrySchedule, RefusalsBackOffLongAndAConfirmedSessionResets) {
  RetrySchedule schedule(RetryTimings{}, Seeded(4));
  const auto first = schedule.SessionRefused();
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(*first, milliseconds(240000));
  EXPECT_LE(*first, milliseconds(360000));
  const auto second = schedule.SessionRefused();
  ASSERT_TRUE(second.has_value());
  EXPECT_GE(*second, milliseconds(480000));
  schedule.SessionConfirmed();
  const auto after = schedule.SessionRefused();
  ASSERT_TRUE(after.has_value());
  EXPECT_LE(*after, milliseconds(360000));

  RetrySchedule never(RetryTimings{.refused_retry = milliseconds(0)}, Seeded(4));
  EXPECT_FALSE(never.SessionRefused().has_value());
}

TEST(RetryWaitText, SecondsAsTheLineShowsThem) {
  const struct {
    int64_t ms;
    const char* text;
  } cases[] = {{10000, "10"}, {8500, "8.5"},   {11234, "11.234"}, {950, "0.95"},
               {1, "0.001"},  {300000, "300"}, {12010, "12.01"},  {0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(RetryWaitText(milliseconds(c.ms)), c.text) << c.ms;
}

}  // namespace
}  // namespace halvoren::agent
