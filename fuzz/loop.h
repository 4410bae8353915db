// Helpers shared by the fuzz targets that run the gateway's tasks on an
// in-process io_context: one context kept across inputs, running it until a
// condition holds, or until nothing is left to do right now.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>

namespace halvoren::fuzzing {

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

// Runs `io` until `done()` holds. Every step waits for the next event, so
// this takes as long as the tasks need; a task that never finishes is a
// hang, which libFuzzer's -timeout reports.
template <typename Done>
void RunUntil(asio::io_context& io, Done done) {
  while (!done()) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(100));
  }
}

// Runs every handler that is ready, and the ones they make ready, until none
// is left. Loopback and socket pair data is queued at the peer by the
// sending call itself, so this settles once every task waits for something
// the input will no longer bring.
inline void RunUntilIdle(asio::io_context& io) {
  for (;;) {
    if (io.stopped()) io.restart();
    if (io.poll() == 0) return;
  }
}

}  // namespace halvoren::fuzzing
