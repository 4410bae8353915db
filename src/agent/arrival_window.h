// ArrivalWindow: transaction starts counted per report period in three
// slots, and their average over the last three periods (the arrival rate).
// The slot at the cursor counts the current period; Advance closes it.
#pragma once

#include <array>
#include <cstdint>

#include "agent/layer.h"

namespace halvoren::agent {

class ArrivalWindow {
 public:
  // Counts one start in the current period.
  void Count() { ++counts_[cursor_]; }
  uint64_t Current() const { return counts_[cursor_]; }

  // Returns the rate (the three slots summed as floats, in slot order,
  // divided by 3), then moves the cursor on and clears the slot it lands on,
  // dropping the oldest period from the window.
  float Advance() {
    float sum = 0;
    for (uint64_t count : counts_) sum += static_cast<float>(count);
    const float rate = sum / static_cast<float>(counts_.size());
    cursor_ = (cursor_ + 1) % counts_.size();
    counts_[cursor_] = 0;
    return rate;
  }

 private:
  std::array<uint64_t, 3> counts_{};
  uint64_t cursor_ = 0;
};

}  // namespace halvoren::agent
