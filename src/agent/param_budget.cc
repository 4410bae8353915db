/*
 * Books parameter bytes against shared and per-process counters and queues the coroutines whose
 * request does not fit. Give lowers the counters and then runs grant, which books the bytes for a
 * waiter before waking it, so Take returns owning them without a second check. A request's size
 * alone decides whether it counts as small or large, so giving back a different size could lower
 * the wrong counter. Nothing is locked: no step suspends between checking and booking.
 */
#include "agent/param_budget.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cassert>

namespace halvoren::agent {

// One slave waiting for its bytes; lives in the waiting coroutine's frame.
struct ParamBudget::Waiter {
  Process* process;
  size_t bytes;
  // Set to the far end of time, so in practice it ends by being cancelled.
  asio::steady_timer wake;
  bool granted = false;
};

ParamBudget::ParamBudget(size_t total, size_t large_share, size_t small, size_t process_share,
                         size_t reserve)
    : total_(total - reserve),
      large_share_(large_share),
      small_(small),
      process_share_(process_share),
      reserve_(reserve) {
  assert(reserve <= total);
  assert(small_ <= large_share_ && large_share_ <= total_ && small_ <= process_share_);
}

ParamBudget::Process* ParamBudget::Join(int32_t pid) {
  Process& process = processes_[pid];  // node-based: the address stays
  process.pid = pid;
  ++process.connections;
  return &process;
}

void ParamBudget::Leave(Process* process) {
  assert(process->connections > 0);
  if (--process->connections > 0) return;
  assert(process->small_held == 0 && process->large_held == 0);
  // The account's pointer dangles from here on; a later Join of the same pid starts a new one at
  // zero.
  processes_.erase(process->pid);
}

bool ParamBudget::fits(const Process* process, size_t bytes) const {
  if (used_ + bytes > total_) return false;
  if (bytes <= small_) return process == nullptr || process->small_held + bytes <= process_share_;
  // With a large share of 60 and 40 of it in use, a large request of 30 fails here even if the
  // total has room.
  if (large_used_ + bytes > large_share_) return false;
  return process == nullptr || process->large_held == 0;
}

void ParamBudget::take(Process* process, size_t bytes) {
  used_ += bytes;
  if (bytes > small_) large_used_ += bytes;
  if (process == nullptr) return;
  (bytes > small_ ? process->large_held : process->small_held) += bytes;
}

bool ParamBudget::TryTake(Process* process, size_t bytes) {
  if (!fits(process, bytes)) return false;
  take(process, bytes);
  return true;
}

asio::awaitable<bool> ParamBudget::Take(asio::any_io_executor executor, Process* process,
                                        size_t bytes) {
  if (TryTake(process, bytes)) co_return false;
  Waiter waiter{process, bytes,
                asio::steady_timer(executor, asio::steady_timer::time_point::max())};
  waiters_.push_back(&waiter);
  auto position = std::prev(waiters_.end());
  // Leaves the queue however the wait ends (also when the frame is destroyed
  // while suspended).
  struct Leave {
    std::list<Waiter*>& list;
    std::list<Waiter*>::iterator position;
    const bool& granted;
    ~Leave() {
      // A granted waiter was already erased by grant, so its iterator is no longer valid.
      if (!granted) list.erase(position);
    }
  } leave{waiters_, position, waiter.granted};
  // The flag decides, not the timer's result: a wake without a grant waits again.
  while (!waiter.granted) {
    co_await waiter.wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

void ParamBudget::Give(Process* process, size_t bytes) {
  assert(used_ >= bytes);
  used_ -= bytes;
  if (bytes > small_) large_used_ -= bytes;
  if (process != nullptr) {
    size_t& held = bytes > small_ ? process->large_held : process->small_held;
    assert(held >= bytes);
    held -= bytes;
  }
  if (waiters_.empty()) return;
  // A process that keeps many connections waiting cannot keep another
  // process's first parameter behind them.
  grant(/*idle_only=*/true);
  grant(/*idle_only=*/false);
}

bool ParamBudget::TryTakeReserve(size_t bytes) {
  // One holder at a time, even when its bytes leave part of the reserve unused.
  if (reserve_taken_ || bytes > reserve_) return false;
  reserve_taken_ = true;
  return true;
}

void ParamBudget::GiveReserve() {
  assert(reserve_taken_);
  reserve_taken_ = false;
}

void ParamBudget::grant(bool idle_only) {
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    Waiter* waiter = *it;
    const Process* process = waiter->process;
    // Read afresh for each waiter: if a process holding nothing has two waiters, granting the
    // first makes the second wait for the pass over everyone.
    const bool idle = process == nullptr || (process->small_held == 0 && process->large_held == 0);
    if ((idle_only && !idle) || !fits(process, waiter->bytes)) {
      // Skipped, not stopped at: a large request that does not fit lets smaller ones behind it
      // through.
      ++it;
      continue;
    }
    take(waiter->process, waiter->bytes);
    waiter->granted = true;
    waiter->wake.cancel();
    it = waiters_.erase(it);
  }
}

}  // namespace halvoren::agent
