// FrameWriter: the one writer of a data server connection. Callers hand it
// whole frames. With nothing queued, a caller's bytes go straight to the
// socket, as much as it takes without waiting (the usual case on a healthy
// link: no task, no timer). What the socket does not take queues, and a
// flush task sends it one write at a time, so frames never interleave; bytes
// that queue while a write is in flight leave together in the next, one
// gather write (one system call for frames that became ready together).
//
// The monitored application must never wait on its data server. A caller
// waits for its own bytes for at most `stall_wait` and then learns whether
// they reached the socket. When the data server stops taking bytes for that
// long, the link is stalled: from then on callers return at once, their bytes
// wait in the queue (at most `max_queued_bytes`, in order) and bytes that do
// not fit are dropped and counted, until the queue has drained. A stall is
// logged when dropping starts, then at most once per `drop_log_period`, and
// when the link has drained.
//
// The first write error is sticky: the callers waiting for that write and
// every later caller get it. Frames that a failed write or Abandon leaves
// unwritten are counted as abandoned. Every write carries the number of
// transactions its frames hold, so each loss is also counted in
// transactions.
//
// Single-threaded: all callers run on the one io_context thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include "protocol/layer.h"
#include "protocol/link_counters.h"
#include "protocol/link_stream.h"
#include "protocol/types/base/byte_buffer.h"

namespace halvoren::protocol {

// How long a writer may make its callers wait and how much it may hold.
struct OutboundLimits {
  // Bytes queued for the socket (in flight included) beyond which new frames
  // are dropped.
  size_t max_queued_bytes = 8u << 20;
  // The longest a caller waits for its bytes; longer means a stalled link.
  std::chrono::milliseconds stall_wait{100};
  // The least time between two log lines about dropped frames.
  std::chrono::milliseconds drop_log_period{10000};
};

// Bytes for the writer and what they hold: the whole frames among them (a
// preface, which is no frame, holds none) and the transactions inside those
// frames, so that what is sent and what is lost is counted in both without
// reading the bytes again.
struct FrameBatch {
  wire::ByteBuffer bytes;
  uint64_t frames = 0;
  uint32_t transactions = 0;
};

class FrameWriter {
 public:
  // Frames written and dropped are added to `counters` when given.
  // REQUIRES: the stream and `counters` outlive the writer and its flush task
  // (see Write).
  explicit FrameWriter(LinkStream stream, OutboundLimits limits = {},
                       LinkCounters* counters = nullptr);
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Queues the unread bytes of `batch` and returns once they are on the wire
  // (an empty error), their write failed (that error, also for everything
  // after it), or the link is found stalled (an empty error: the bytes stay
  // queued, or are dropped when they do not fit).
  // `owner` is kept alive by the flush task that this call may start; pass
  // the object that owns the socket and the writer.
  asio::awaitable<std::error_code> Write(FrameBatch batch, std::shared_ptr<void> owner = nullptr);

  // Gives up everything queued or in flight: it is counted as abandoned and
  // never counted as sent, even if a write in flight completes later. Every
  // later Write fails with operation_aborted. Returns the frames abandoned.
  uint64_t Abandon();

  // The sticky error, empty while writes succeed.
  std::error_code Error() const { return error_; }
  // Whether the link is known to be stalled now.
  bool Stalled() const { return stalled_; }
  // Bytes waiting for the socket, the write in flight included.
  size_t QueuedBytes() const { return queued_bytes_; }
  // The last time bytes left for the socket, or the time the queue last
  // became non-empty if that is later: with bytes queued, the link has
  // drained nothing since then.
  std::chrono::steady_clock::time_point LastDrained() const { return last_drained_; }
  // Frames and bytes dropped because the queue was full, over the writer's
  // life.
  uint64_t DroppedFrames() const { return dropped_frames_total_; }
  uint64_t DroppedBytes() const { return dropped_bytes_total_; }

 private:
  // Bytes waiting for the socket (a queued rest of a partly written batch
  // still counts all its frames: they count once written).
  using Queued = FrameBatch;

  // With nothing queued or in flight: writes what the socket takes at once,
  // without suspending (a plain stream only: over TLS every byte goes
  // through the flush task). Returns true when `batch` is done with: all
  // written, or the write failed (see error_). Returns false when bytes
  // remain to be queued, their written part taken off the front.
  bool WriteNow(FrameBatch& batch);
  // Writes batches until the queue is empty or a write fails.
  asio::awaitable<void> Flush(std::shared_ptr<void> owner);
  // Counts and logs `batch` dropped.
  void Drop(const FrameBatch& batch);
  // Counts frames lost with the connection.
  void CountAbandoned(uint64_t frames, uint64_t bytes, uint32_t transactions);
  // Wakes every caller waiting for a batch.
  void WakeWaiters();

  LinkStream stream_;
  OutboundLimits limits_;
  LinkCounters* counters_;
  std::vector<Queued> pending_;             // the next batch
  std::vector<Queued> in_flight_;           // the batch being written
  std::vector<asio::const_buffer> gather_;  // reused for each write
  // The timers of callers waiting for their batch; cancelled to wake them.
  std::vector<asio::steady_timer*> waiters_;
  bool writing_ = false;
  uint64_t next_batch_ = 1;       // the batch pending_ will go out as
  uint64_t completed_batch_ = 0;  // every batch up to this one is done
  uint64_t failed_batch_ = 0;     // the batch that met error_
  size_t queued_bytes_ = 0;
  std::error_code error_;
  bool abandoned_ = false;
  std::chrono::steady_clock::time_point last_drained_ = std::chrono::steady_clock::now();

  bool stalled_ = false;
  // Drops of the current stall, and when they were last logged.
  uint64_t stall_dropped_frames_ = 0;
  uint64_t stall_dropped_bytes_ = 0;
  std::chrono::steady_clock::time_point last_drop_log_;
  uint64_t dropped_frames_total_ = 0;
  uint64_t dropped_bytes_total_ = 0;
};

}  // namespace halvoren::protocol
