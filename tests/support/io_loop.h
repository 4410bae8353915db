// Running an io_context until something has happened: the one loop through
// which the tests and the fuzz targets drive the gateway's tasks in process.
// It does not use GoogleTest, so the fuzz targets include it too.
#pragma once

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>

namespace halvoren::testing {

// Runs `io` until `done()` holds or `limit` has passed; returns whether
// `done()` held. `done` is checked after every handler, so the wait ends as
// soon as the event it waits for has been handled, however long the tasks
// take to get there. Then what is ready at once still runs (a bounded number
// of rounds): bytes a task wrote before it finished reach the reader of
// their loopback peer. A context that ran out of work is restarted, so
// tasks spawned afterwards run too.
inline bool RunUntil(asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (io.stopped()) io.restart();
    io.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                 std::chrono::milliseconds(100)));
  }
  if (io.stopped()) io.restart();
  for (int round = 0; round < 1000 && io.poll() > 0; ++round) {
  }
  return true;
}

// Runs every handler that is ready, and the ones they make ready, until none
// is left. Loopback and socket pair data is queued at the peer by the
// sending call itself, so this settles once every task waits for something
// that will not come without a new event.
inline void RunUntilIdle(asio::io_context& io) {
  for (;;) {
    if (io.stopped()) io.restart();
    if (io.poll() == 0) return;
  }
}

}  // namespace halvoren::testing
