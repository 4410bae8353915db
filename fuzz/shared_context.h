// The io_context that the fuzz targets running the gateway's tasks in
// process keep across inputs. They run it with tests/support/io_loop.h.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>

namespace halvoren::fuzzing {

// How long a fuzz target lets a task take to reach what it waits for: far
// longer than libFuzzer's -timeout, which reports a task that never gets
// there as the hang it is.
inline constexpr std::chrono::hours kWaitBound{24};

// The io_context of the inputs, with `State` (built from the context: the
// sockets and objects that outlive one input). Kept from one input to the
// next, since a new context costs a thread (Asio's resolver) and with it
// several thread switches per input. Every `inputs_per_context` inputs both
// are replaced, which also destroys any task an input left waiting (a
// keep-alive timer, a reader of a socket nobody writes to any more).
template <typename State>
class SharedContext {
 public:
  struct Slot {
    asio::io_context io;
    std::unique_ptr<State> state;
  };

  explicit SharedContext(int inputs_per_context) : inputs_per_context_(inputs_per_context) {}

  // The context and state for the next input.
  Slot& Next() {
    if (!slot_ || ++inputs_ >= inputs_per_context_) {
      if (slot_) slot_->state.reset();  // its sockets go while their context lives
      slot_.reset();
      slot_ = std::make_unique<Slot>();
      slot_->state = std::make_unique<State>(slot_->io);
      inputs_ = 0;
    }
    return *slot_;
  }

 private:
  const int inputs_per_context_;
  int inputs_ = 0;
  std::unique_ptr<Slot> slot_;
};

}  // namespace halvoren::fuzzing
