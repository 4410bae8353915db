// ParamBudget: the memory that slaves' parameters may hold at once, all
// slaves together. A slave takes the bytes of a parameter buffer before it
// allocates it and gives them back when it lets the buffer go; a slave whose
// parameter does not fit waits, unread, until enough is given back, while
// every other slave goes on. Parameters larger than a "small" size share
// only part of the budget, so slow large bodies never hold up the small
// commands of other slaves.
//
// Runs on the gateway's one thread; Take suspends, the rest does not.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <list>

#include "agent/layer.h"

namespace halvoren::agent {

class ParamBudget {
 public:
  // REQUIRES: small <= large_share <= total.
  ParamBudget(size_t total, size_t large_share, size_t small);
  ParamBudget(const ParamBudget&) = delete;
  ParamBudget& operator=(const ParamBudget&) = delete;

  // Takes `bytes` now when they fit; false (nothing taken) when they do not.
  bool TryTake(size_t bytes);
  // Takes `bytes`, waiting until they fit. Returns whether it had to wait.
  // REQUIRES: bytes fit an empty budget (bytes <= large_share).
  asio::awaitable<bool> Take(asio::any_io_executor executor, size_t bytes);
  // Gives back bytes taken earlier (the same count as taken), and hands them
  // to waiting slaves, in the order they came, as far as they fit.
  void Give(size_t bytes);

  size_t used() const { return used_; }
  size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter;
  bool fits(size_t bytes) const;
  void take(size_t bytes);

  size_t total_;
  size_t large_share_;
  size_t small_;
  size_t used_ = 0;
  size_t large_used_ = 0;
  std::list<Waiter*> waiters_;
};

}  // namespace halvoren::agent
