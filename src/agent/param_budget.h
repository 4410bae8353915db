// ParamBudget: the memory that slaves' parameters may hold at once, all
// slaves together. A slave takes the bytes of a parameter buffer before it
// allocates it and gives them back when it lets the buffer go; a slave whose
// parameter does not fit waits, unread, until enough is given back, while
// every other slave goes on. Parameters larger than a "small" size share
// only part of the budget, so slow large bodies never hold up the small
// commands of other slaves.
//
// Each slave's connection belongs to the account of its process (its peer
// credentials): one process holds at most a share of the small parameters'
// memory and one large parameter at a time, however many connections it
// opens, so no process can take what the others need. Memory given back goes
// first to waiters whose process holds nothing.
//
// A reserve of one small parameter stands apart from the rest: a slave whose
// parameter does not fit may take it when the whole body is already here, so
// that it is read and carried out at once and gives the reserve back at the
// end of its command. Whoever holds the budget with bodies that trickle in
// therefore never keeps a handshake or an ordinary command waiting.
//
// Runs on the gateway's one thread; Take suspends, the rest does not.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "agent/layer.h"

namespace halvoren::agent {

class ParamBudget {
 public:
  // What one process's connections may hold together.
  struct Process {
    int32_t pid = 0;
    size_t connections = 0;
    size_t small_held = 0;  // at most the process share
    size_t large_held = 0;  // one large parameter at most
  };

  // `total` includes the reserve.
  // REQUIRES: small <= large_share <= total - reserve; small <= process_share.
  ParamBudget(size_t total, size_t large_share, size_t small, size_t process_share,
              size_t reserve = 0);
  // Without a process share (takes without a process are never limited by
  // one either).
  ParamBudget(size_t total, size_t large_share, size_t small)
      : ParamBudget(total, large_share, small, total) {}
  ParamBudget(const ParamBudget&) = delete;
  ParamBudget& operator=(const ParamBudget&) = delete;

  // The account of process `pid`, made on its first connection; every Join
  // is matched by one Leave once the connection holds nothing.
  Process* Join(int32_t pid);
  // REQUIRES: `process` came from Join and holds nothing for this connection.
  void Leave(Process* process);

  // Takes `bytes` now when they fit; false (nothing taken) when they do not.
  // A null `process` is limited only by the budget and the large share.
  bool TryTake(size_t bytes) { return TryTake(nullptr, bytes); }
  bool TryTake(Process* process, size_t bytes);
  // Takes `bytes`, waiting until they fit. Returns whether it had to wait.
  // REQUIRES: bytes fit an empty budget (bytes <= large_share).
  asio::awaitable<bool> Take(asio::any_io_executor executor, size_t bytes) {
    return Take(std::move(executor), nullptr, bytes);
  }
  asio::awaitable<bool> Take(asio::any_io_executor executor, Process* process, size_t bytes);
  // Gives back bytes taken earlier (the same count and process as taken), and
  // hands them to waiting slaves: first, in the order they came, to those
  // whose process holds nothing; then, in the same order, to the others; each
  // as far as it fits.
  void Give(size_t bytes) { Give(nullptr, bytes); }
  void Give(Process* process, size_t bytes);

  // Takes `bytes` from the reserve when it is free and they fit it; false
  // (nothing taken) otherwise. Only for a parameter whose body is here whole
  // and whose command runs without waiting, so that the reserve is back
  // before any other slave runs.
  bool TryTakeReserve(size_t bytes);
  // Gives the reserve back. REQUIRES: taken by TryTakeReserve.
  void GiveReserve();

  size_t used() const { return used_; }
  size_t waiting() const { return waiters_.size(); }
  size_t processes() const { return processes_.size(); }

 private:
  struct Waiter;
  bool fits(const Process* process, size_t bytes) const;
  void take(Process* process, size_t bytes);
  // Grants the waiters that fit; with `idle_only`, only those whose process
  // holds nothing (checked as each is reached).
  void grant(bool idle_only);

  size_t total_;
  size_t large_share_;
  size_t small_;
  size_t process_share_;
  size_t reserve_;
  bool reserve_taken_ = false;
  size_t used_ = 0;
  size_t large_used_ = 0;
  std::list<Waiter*> waiters_;
  std::unordered_map<int32_t, Process> processes_;
};

}  // namespace halvoren::agent
