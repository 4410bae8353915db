// The memory budget for slaves' parameters: what fits is taken at once, what
// does not waits until enough is given back, in the order it came, while
// smaller parameters that fit go ahead; large parameters share only part of
// the budget; one process (whatever its connections) holds at most its share
// of small parameters and one large one, and what is given back goes first
// to processes that hold nothing.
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
  // total 100, large share 60, small up to 10, and a share per process.
  explicit ParamBudgetTest(size_t process_share = 100) : budget_(100, 60, 10, process_share) {}

  // Starts a task that takes `bytes` for `process`; `order` gets `id` once it
  // has them.
  void StartTaking(ParamBudget::Process* process, size_t bytes, int id) {
    asio::co_spawn(
        io_,
        [this, process, bytes, id]() -> asio::awaitable<void> {
          const bool waited = co_await budget_.Take(io_.get_executor(), process, bytes);
          order_.push_back(id);
          waited_.push_back(waited);
        },
        asio::detached);
  }
  void StartTaking(size_t bytes, int id) { StartTaking(nullptr, bytes, id); }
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

// Processes by their peer ids (faked here: a process id each, as the kernel
// reports them at accept). Budget 100, large share 60, small up to 10, a
// process share of 20.
class ParamBudgetShareTest : public ParamBudgetTest {
 protected:
  ParamBudgetShareTest() : ParamBudgetTest(20) {}
};

TEST_F(ParamBudgetShareTest, AProcessHoldsItsShareOfSmallAndOneLargeWhateverItsConnections) {
  // One process with many connections: each joins the same account.
  std::vector<ParamBudget::Process*> hog;
  for (int i = 0; i < 8; ++i) hog.push_back(budget_.Join(4242));
  ASSERT_EQ(budget_.processes(), 1u);
  EXPECT_TRUE(budget_.TryTake(hog[0], 10));
  EXPECT_TRUE(budget_.TryTake(hog[1], 10));
  EXPECT_FALSE(budget_.TryTake(hog[2], 1)) << "small: the process's share is used up";
  EXPECT_TRUE(budget_.TryTake(hog[3], 40)) << "one large parameter";
  EXPECT_FALSE(budget_.TryTake(hog[4], 11)) << "a second large one, though the share has room";
  EXPECT_EQ(budget_.used(), 60u);

  // Another process is not held up by any of it.
  ParamBudget::Process* other = budget_.Join(77);
  EXPECT_TRUE(budget_.TryTake(other, 10));
  EXPECT_TRUE(budget_.TryTake(other, 20)) << "its own large parameter";
  // Takes without a process (a connection whose credentials could not be
  // read) are limited by the budget alone.
  EXPECT_TRUE(budget_.TryTake(10));
  EXPECT_EQ(budget_.used(), 100u);

  budget_.Give(hog[3], 40);
  EXPECT_TRUE(budget_.TryTake(hog[4], 11));
  budget_.Give(hog[4], 11);
  budget_.Give(hog[0], 10);
  budget_.Give(hog[1], 10);
  budget_.Give(other, 10);
  budget_.Give(other, 20);
  budget_.Give(10);
  EXPECT_EQ(budget_.used(), 0u);
  for (ParamBudget::Process* p : hog) budget_.Leave(p);
  EXPECT_EQ(budget_.processes(), 1u);
  budget_.Leave(other);
  EXPECT_EQ(budget_.processes(), 0u) << "accounts go with their last connection";
}

// One connection per process (as many users or processes would have):
// each gets its share and no more, and none waits on another's share.
TEST_F(ParamBudgetShareTest, ManyProcessesEachHoldTheirOwnShare) {
  std::vector<ParamBudget::Process*> processes;
  for (int32_t pid = 1; pid <= 5; ++pid) processes.push_back(budget_.Join(pid));
  for (ParamBudget::Process* p : processes) {
    EXPECT_TRUE(budget_.TryTake(p, 10));
    EXPECT_TRUE(budget_.TryTake(p, 10));
    EXPECT_FALSE(budget_.TryTake(p, 10));
  }
  EXPECT_EQ(budget_.used(), 100u);
  for (ParamBudget::Process* p : processes) {
    budget_.Give(p, 10);
    budget_.Give(p, 10);
    budget_.Leave(p);
  }
}

TEST_F(ParamBudgetShareTest, GivenBackMemoryGoesFirstToProcessesThatHoldNothing) {
  ParamBudget::Process* hog = budget_.Join(1);
  ParamBudget::Process* quiet = budget_.Join(2);
  ParamBudget::Process* filler = budget_.Join(3);
  ASSERT_TRUE(budget_.TryTake(hog, 50));  // its one large parameter
  ASSERT_TRUE(budget_.TryTake(hog, 10));  // and its share of small ones
  ASSERT_TRUE(budget_.TryTake(hog, 10));
  ASSERT_TRUE(budget_.TryTake(filler, 10));
  ASSERT_TRUE(budget_.TryTake(filler, 10));
  ASSERT_TRUE(budget_.TryTake(nullptr, 10));
  EXPECT_EQ(budget_.used(), 100u);
  // The hog's connections queue first, then the quiet process's.
  StartTaking(hog, 40, 1);  // its next large one
  StartTaking(hog, 10, 2);
  StartTaking(quiet, 40, 3);
  Run();
  EXPECT_TRUE(order_.empty());
  // The hog's large parameter ends: 50 of the large share come free, but
  // the quiet process holds nothing and gets them before the hog's next.
  budget_.Give(hog, 50);
  Run();
  EXPECT_EQ(order_, (std::vector<int>{3}));
  // Room comes free, but the hog's small one waits for its own share.
  budget_.Give(filler, 10);
  Run();
  EXPECT_EQ(order_, (std::vector<int>{3}));
  budget_.Give(hog, 10);
  Run();
  EXPECT_EQ(order_, (std::vector<int>{3, 2}));
  budget_.Give(quiet, 40);
  Run();
  EXPECT_EQ(order_, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(budget_.waiting(), 0u);
}

// The reserve: budget 100 of which 10 is the reserve of one small parameter
// (large share 60, small up to 10).
TEST(ParamBudgetReserveTest, OneParameterAtATimeUpToItsSizeApartFromTheRest) {
  ParamBudget budget(100, 60, 10, 100, 10);
  // The rest is 90: the reserve is not part of what TryTake may fill.
  EXPECT_TRUE(budget.TryTake(60));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.TryTake(10));
  EXPECT_FALSE(budget.TryTake(1));
  EXPECT_EQ(budget.used(), 90u);

  EXPECT_FALSE(budget.TryTakeReserve(11));  // over its size
  EXPECT_TRUE(budget.TryTakeReserve(10));
  EXPECT_FALSE(budget.TryTakeReserve(1));  // one at a time
  EXPECT_EQ(budget.used(), 90u);           // not counted in the rest
  budget.GiveReserve();
  EXPECT_TRUE(budget.TryTakeReserve(4));
  budget.GiveReserve();
  // Giving the reserve back gives nothing to the rest.
  EXPECT_FALSE(budget.TryTake(1));
}

TEST(ParamBudgetReserveTest, AWaiterIsNotServedFromTheReserve) {
  asio::io_context io;
  ParamBudget budget(20, 10, 10, 20, 10);
  ASSERT_TRUE(budget.TryTake(10));
  bool served = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await budget.Take(io.get_executor(), 5);
        served = true;
      },
      asio::detached);
  io.poll();
  EXPECT_FALSE(served);
  ASSERT_TRUE(budget.TryTakeReserve(10));
  budget.GiveReserve();
  io.restart();
  io.poll();
  EXPECT_FALSE(served);  // only what the rest gets back serves it
  budget.Give(10);
  io.restart();
  io.poll();
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace halvoren::agent
