#include "agent/param_budget.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cassert>

namespace halvoren::agent {

// One slave waiting for its bytes; lives in the waiting coroutine's frame.
struct ParamBudget::Waiter {
  size_t bytes;
  asio::steady_timer wake;
  bool granted = false;
};

ParamBudget::ParamBudget(size_t total, size_t large_share, size_t small)
    : total_(total), large_share_(large_share), small_(small) {
  assert(small_ <= large_share_ && large_share_ <= total_);
}

bool ParamBudget::fits(size_t bytes) const {
  if (used_ + bytes > total_) return false;
  return bytes <= small_ || large_used_ + bytes <= large_share_;
}

void ParamBudget::take(size_t bytes) {
  used_ += bytes;
  if (bytes > small_) large_used_ += bytes;
}

bool ParamBudget::TryTake(size_t bytes) {
  if (!fits(bytes)) return false;
  take(bytes);
  return true;
}

asio::awaitable<bool> ParamBudget::Take(asio::any_io_executor executor, size_t bytes) {
  if (TryTake(bytes)) co_return false;
  Waiter waiter{bytes, asio::steady_timer(executor, asio::steady_timer::time_point::max())};
  waiters_.push_back(&waiter);
  auto position = std::prev(waiters_.end());
  // Leaves the queue however the wait ends (also when the frame is destroyed
  // while suspended).
  struct Leave {
    std::list<Waiter*>& list;
    std::list<Waiter*>::iterator position;
    const bool& granted;
    ~Leave() {
      if (!granted) list.erase(position);
    }
  } leave{waiters_, position, waiter.granted};
  while (!waiter.granted) {
    co_await waiter.wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

void ParamBudget::Give(size_t bytes) {
  assert(used_ >= bytes);
  used_ -= bytes;
  if (bytes > small_) large_used_ -= bytes;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    Waiter* waiter = *it;
    if (!fits(waiter->bytes)) {
      ++it;
      continue;
    }
    take(waiter->bytes);
    waiter->granted = true;
    waiter->wake.cancel();
    it = waiters_.erase(it);
  }
}

}  // namespace halvoren::agent
