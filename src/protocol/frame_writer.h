// FrameWriter: the one writer of a data server connection. Callers hand it
// whole frames; it sends them one write at a time, so frames never
// interleave. While a write is in flight, new callers queue their bytes; the
// next write sends everything queued in one gather write (one system call for
// frames that became ready together). Each caller learns whether its own
// bytes reached the socket. The first write error is sticky: that write's
// callers and every later caller get it.
//
// Single-threaded: all callers run on the one io_context thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <system_error>
#include <vector>

#include "protocol/types/base/byte_buffer.h"

namespace halvoren::protocol {

class FrameWriter {
 public:
  // REQUIRES: `socket` outlives the writer and every Write in progress.
  explicit FrameWriter(asio::ip::tcp::socket& socket);
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Queues the unread bytes of `bytes` and returns once they are on the wire
  // (an empty error) or their write failed (that error, also for everything
  // after it).
  asio::awaitable<std::error_code> Write(wire::ByteBuffer bytes);

  // The sticky error, empty while writes succeed.
  std::error_code Error() const { return error_; }

 private:
  // Sends everything queued as batch number next_batch_, then wakes waiters.
  asio::awaitable<void> FlushPending();

  asio::ip::tcp::socket& socket_;
  // Broadcast wake-up: never expires; cancel() releases every waiter, which
  // then checks completed_batch_.
  asio::steady_timer wake_;
  std::vector<wire::ByteBuffer> pending_;    // the next batch
  std::vector<wire::ByteBuffer> in_flight_;  // the batch being written
  std::vector<asio::const_buffer> gather_;   // reused for each write
  bool writing_ = false;
  uint64_t next_batch_ = 1;       // the batch pending_ will go out as
  uint64_t completed_batch_ = 0;  // every batch up to this one is done
  uint64_t failed_batch_ = 0;     // the batch that met error_
  std::error_code error_;
};

}  // namespace halvoren::protocol
