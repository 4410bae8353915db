// Slaves that send typical finished transactions from threads of their own,
// either as fast as they can or at a steady rate, each noting the longest
// time one of its writes took and the transactions it sent. The fault tests
// use them to see whether anything on the data server side reaches the
// application's workers.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/sample_profile.h"
#include "support/slave_client.h"

namespace halvoren::testing {

class SendingSlaves {
 public:
  // `count` slaves on `socket_path`, pids from `first_pid`, txids of slave i
  // from first_txid + i * 100000000. `per_second` 0 sends flat out.
  SendingSlaves(const std::string& socket_path, int count, int per_second, int first_pid,
                int64_t first_txid)
      : slots_(count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, socket_path, per_second, i, pid = first_pid + i,
                             txid = first_txid + int64_t{i} * 100000000]() mutable {
        Slot& slot = slots_[i];
        SlaveClient slave(socket_path);
        if (!slave.Handshake(pid)) return;
        const auto period = per_second > 0 ? std::chrono::nanoseconds(1000000000 / per_second)
                                           : std::chrono::nanoseconds(0);
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
          const std::string message =
              SlaveClient::Encode("end_transaction", SampleEndTransaction(txid++));
          const auto start = std::chrono::steady_clock::now();
          if (!slave.SendRaw(message)) break;
          const auto took = std::chrono::steady_clock::now() - start;
          slot.longest_ns = std::max<int64_t>(slot.longest_ns, took.count());
          ++slot.sent;
          if (per_second > 0) {
            // Pacing, not a wait for an event: a steady sender.
            next += period;
            std::this_thread::sleep_until(next);
          }
        }
      });
    }
  }
  ~SendingSlaves() { Stop(); }

  // Stops every sender and closes its connection.
  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // What slave `i` (0 for the first) has sent so far.
  int64_t SentBy(int i) const { return slots_[i].sent; }
  int64_t Sent() const {
    int64_t total = 0;
    for (const Slot& s : slots_) total += s.sent;
    return total;
  }
  std::chrono::milliseconds LongestWrite() const {
    int64_t longest = 0;
    for (const Slot& s : slots_) longest = std::max<int64_t>(longest, s.longest_ns);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(longest));
  }

 private:
  struct Slot {
    std::atomic<int64_t> sent{0};
    std::atomic<int64_t> longest_ns{0};
  };
  std::atomic<bool> stop_{false};
  std::vector<Slot> slots_;
  std::vector<std::thread> threads_;
};

}  // namespace halvoren::testing
