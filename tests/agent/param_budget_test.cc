// The memory budget for slaves' parameters: what fits is taken at once, what
// does not waits until enough is given back, in the order it came, while
// smaller parameters that fit go ahead; large parameters share only part of
// the budget.
#include "agent/param_budget.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <vector>

namespace halvoren::agent {
namespace {

class ParamBudgetTest : public ::testing::Test {
 protected:
  // total 100, large share 60, small up to 10.
  ParamBudgetTest() : budget_(100, 60, 10) {}

  // Starts a task that takes `bytes`; `order` gets `id` once it has them.
  void StartTaking(size_t bytes, int id) {
    asio::co_spawn(
        io_,
        [this, bytes, id]() -> asio::awaitable<void> {
          const bool waited = co_await budget_.Take(io_.get_executor(), bytes);
          order_.push_back(id);
          waited_.push_back(waited);
        },
        asio::detached);
  }
  // Runs every handler that is ready (nothing here waits for time).
  void Run() {
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  ParamBudget budget_;
  std::vector<int> order_;
  std::vector<bool> waited_;
};

TEST_F(ParamBudgetTest, TakesWhatFitsAndRefusesTheRest) {
  EXPECT_TRUE(budget_.TryTake(60));                              // large, the whole large share
  EXPECT_FALSE(budget_.TryTake(11));                             // large: over the share
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(budget_.TryTake(10));  // small: from the rest
  EXPECT_EQ(budget_.used(), 100u);
  EXPECT_FALSE(budget_.TryTake(1));  // over the total
  budget_.Give(60);
  EXPECT_TRUE(budget_.TryTake(11));
  EXPECT_EQ(budget_.used(), 51u);
}

TEST_F(ParamBudgetTest, AWaitingTaskIsServedWhenEnoughIsGivenBack) {
  ASSERT_TRUE(budget_.TryTake(50));
  StartTaking(40, 1);  // large: 50 + 40 > 60
  Run();
  EXPECT_TRUE(order_.empty());
  EXPECT_EQ(budget_.waiting(), 1u);
  budget_.Give(50);
  Run();
  EXPECT_EQ(order_, std::vector<int>{1});
  EXPECT_EQ(waited_, std::vector<bool>{true});
  EXPECT_EQ(budget_.used(), 40u);
  EXPECT_EQ(budget_.waiting(), 0u);
}

TEST_F(ParamBudgetTest, SmallParametersGoAheadOfAWaitingLargeOne) {
  ASSERT_TRUE(budget_.TryTake(55));
  StartTaking(30, 1);  // waits for the large share
  StartTaking(8, 2);   // fits the rest at once
  StartTaking(8, 3);
  Run();
  EXPECT_EQ(order_, (std::vector<int>{2, 3}));
  EXPECT_EQ(waited_, (std::vector<bool>{false, false}));
  budget_.Give(55);
  Run();
  EXPECT_EQ(order_, (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(budget_.used(), 46u);
}

TEST_F(ParamBudgetTest, WaitersAreServedInTheOrderTheyCameAsFarAsTheyFit) {
  ASSERT_TRUE(budget_.TryTake(60));
  ASSERT_TRUE(budget_.TryTake(10));
  ASSERT_TRUE(budget_.TryTake(10));
  ASSERT_TRUE(budget_.TryTake(10));
  ASSERT_TRUE(budget_.TryTake(10));
  StartTaking(25, 1);  // large
  StartTaking(10, 2);  // small, but the budget is full
  StartTaking(30, 3);  // large
  Run();
  EXPECT_TRUE(order_.empty());
  budget_.Give(60);  // 40 used: 1 (25) and 2 (10) fit; 3 would pass the total
  Run();
  EXPECT_EQ(order_, (std::vector<int>{1, 2}));
  budget_.Give(10);
  Run();
  EXPECT_EQ(order_, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(budget_.used(), 95u);
}

TEST_F(ParamBudgetTest, AWaiterWhoseTaskGoesAwayLeavesTheQueue) {
  ASSERT_TRUE(budget_.TryTake(60));
  {
    asio::io_context other;
    asio::co_spawn(
        other,
        [this, &other]() -> asio::awaitable<void> {
          co_await budget_.Take(other.get_executor(), 30);
        },
        asio::detached);
    other.poll();
    EXPECT_EQ(budget_.waiting(), 1u);
  }  // the suspended task is destroyed with its context
  EXPECT_EQ(budget_.waiting(), 0u);
  budget_.Give(60);
  EXPECT_EQ(budget_.used(), 0u);
}

}  // namespace
}  // namespace halvoren::agent
