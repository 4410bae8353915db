// FrameWriter: the one writer of a data server connection. Callers hand it
// whole frames, which are written in the order handed over and never
// interleaved.
//
// Send is for the slaves' commands: it only queues the bytes and returns.
// The frames that all commands of one reactor wake-up send leave together:
// the first Send posts a flush, which runs once the handlers that were ready
// with it have run, and writes everything queued by then in one system call
// (as much as the socket takes without waiting; a flush task writes the
// rest, one write at a time, and picks up what queues meanwhile). Frames
// that reach 64 KiB before the wake-up ends are written then: a bigger
// write saves nothing more. No slave ever waits for the data server, and
// under load the sends per transaction fall with the number of slaves served
// per wake-up. Over TLS the same: a batch is encrypted whole into records of
// the writer's own (see tls_records.h), which are written as the socket
// takes them; its bytes count as drained in proportion to its records
// written.
//
// Write is for the gateway's own requests (the preface, the session, the
// keep-alive, the reports, the answers to the data server): it writes at
// once, together with anything sent and not yet flushed, and waits for its
// bytes for at most `stall_wait`, then learns whether they reached the
// socket. When the data server stops taking bytes for that long, the link is
// stalled: from then on writers return at once. Either way bytes wait in the
// queue (at most `max_queued_bytes`, in order) and bytes that do not fit are
// dropped and counted, until the queue has drained. A stall is logged when
// dropping starts, then at most once per `drop_log_period`, and when the
// link has drained.
//
// The first write error is sticky: the writers waiting for that write and
// every later one get it, later Sends are counted as abandoned, and
// `on_failure` is told once (posted, never from inside a call). Frames that
// a failed write or Abandon leaves unwritten are counted as abandoned. Every
// batch carries the number of transactions its frames hold, so each loss is
// also counted in transactions.
//
// Carried frames: the request frames of batches marked `carry` that no byte
// of has reached the socket when the connection fails or is given up are not
// abandoned but kept, in order, for the next connection (TakeCarried); so
// are such batches sent after a failure, until Abandon. A frame partly
// written is lost with the connection; the transactions of a batch cut by a
// failure count as abandoned even when its later frames are carried, so a
// transaction is never counted as carried when part of it may have gone.
// Over TLS only batches not yet made into records are carried.
//
// Single-threaded: all callers run on the one io_context thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "protocol/layer.h"
#include "protocol/link_counters.h"
#include "protocol/link_stream.h"
#include "protocol/types/base/byte_buffer.h"
#include "utils/function_ref.h"

namespace halvoren::protocol {

struct FrameBatch;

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

// Takes a batch sent for carrying (Send) that does not fit in the queue;
// true means it was kept elsewhere: it is neither queued nor counted as
// dropped.
using OverflowSink = std::function<bool(const FrameBatch&)>;

// Bytes for the writer and what they hold: the whole frames among them (a
// preface, which is no frame, holds none) and the transactions inside those
// frames, so that what is sent and what is lost is counted in both without
// reading the bytes again.
struct FrameBatch {
  wire::ByteBuffer bytes;
  uint64_t frames = 0;
  uint32_t transactions = 0;
  // Whether its request frames go to the next connection when this one is
  // given up before they reach the socket (the slaves' commands and the
  // reports, not the answers to the data server nor the session's own).
  bool carry = false;
};

class FrameWriter {
 public:
  // Frames written and dropped are added to `counters` when given.
  // `on_failure` (when given) is called once, posted, after the first write
  // error (not after Abandon).
  // REQUIRES: the stream and `counters` outlive the writer and its flush task
  // (see Write).
  // `overflow` (when given) is offered what a Send would drop for a full
  // queue first.
  explicit FrameWriter(LinkStream stream, OutboundLimits limits = {},
                       LinkCounters* counters = nullptr, std::function<void()> on_failure = {},
                       OverflowSink overflow = {});
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Queues a copy of the unread bytes of `batch` for the flush of this
  // wake-up (see above) and returns at once. After a write error they are
  // counted as abandoned; when the queue is full, dropped.
  // `owner` is kept alive until the bytes are written or given up; pass the
  // object that owns the socket and the writer.
  // `carry` as FrameBatch::carry.
  void Send(const FrameBatch& batch, const std::shared_ptr<void>& owner = nullptr,
            bool carry = false);

  // Queues the unread bytes of `batch`, writes everything queued, and
  // returns once they are on the wire (an empty error), their write failed
  // (that error, also for everything after it), or the link is found
  // stalled (an empty error: the bytes stay queued, or are dropped when they
  // do not fit). `owner` as for Send.
  // The error is the socket's std::error_code as Asio and the system give
  // it, like the buffered reader's: the I/O layer's own vocabulary, not a
  // utils::Result. It never leaves src/protocol/: TavixProtocol turns it
  // into a LinkFailure where it meets it.
  asio::awaitable<std::error_code> Write(FrameBatch batch, std::shared_ptr<void> owner = nullptr);

  // Gives up everything queued or in flight: what can be carried (see above)
  // is kept for TakeCarried, the rest is counted as abandoned and never
  // counted as sent, even if a write in flight completes later. Every later
  // Write fails with operation_aborted. Returns the frames abandoned.
  uint64_t Abandon();
  // The frames kept for the next connection so far (empty before a failure
  // or Abandon), whole and in order, with their counts; the writer keeps
  // none of them afterwards. Their stream ids are still this connection's.
  FrameBatch TakeCarried();
  // Bytes abandoned by the last Abandon.
  uint64_t AbandonedBytes() const { return abandoned_bytes_; }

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
  // Appends the unread bytes of `batch` to the queue, unless the writer has
  // failed (counted as abandoned) or the queue is full (dropped). Returns
  // whether they were queued.
  bool Enqueue(const FrameBatch& batch, bool carry, bool offer = false);
  // A batch marked for carrying: its bytes [begin, end) in the queue's
  // buffer, with its counts.
  struct CarrySpan {
    size_t begin;
    size_t end;
    uint32_t transactions;
  };
  // The unwritten part of a queue given up: the request frames of `spans`
  // that lie wholly at or after `written` (an offset into `bytes`) go to
  // carried_ while they fit in the queue bound (the others are dropped);
  // the rest of the queue's `frames` and `transactions` and of its bytes
  // after `written` is counted as abandoned.
  // Returns what was abandoned.
  struct Lost {
    uint64_t frames = 0;
    uint64_t bytes = 0;
    Lost& operator+=(const Lost& other) {
      frames += other.frames;
      bytes += other.bytes;
      return *this;
    }
  };
  Lost CarryOrAbandon(std::span<const uint8_t> bytes, std::span<const CarrySpan> spans,
                      size_t written, uint64_t frames, uint32_t transactions);
  // Empties the queue or the batch in flight with its carry spans.
  void ClearPending();
  void ClearInFlight();
  // Writes what is queued, without waiting: as much as the socket takes at
  // once, then starts the flush task for the rest.
  // REQUIRES: no flush task runs.
  void StartWriting(const std::shared_ptr<void>& owner);
  // The two halves of StartWriting's write, for a plain stream and over TLS.
  // Each returns whether bytes are left for the flush task.
  bool TryWritePlain(const std::shared_ptr<void>& owner);
  bool TryWriteSealed(const std::shared_ptr<void>& owner);
  // Writes batches until the queue is empty or a write fails.
  asio::awaitable<void> Flush(std::shared_ptr<void> owner);
  asio::awaitable<void> FlushSealed(std::shared_ptr<void> owner);
  // Writes all of `bytes`, telling `left(n)` of every n more bytes as they
  // leave (the last part included), so that a slow link that still moves is
  // never taken for a stalled one. Returns the error and the bytes written.
  asio::awaitable<std::pair<std::error_code, size_t>> WriteNoting(
      std::span<const uint8_t> bytes, utils::FunctionRef<void(size_t)> left);
  // Over TLS: makes in_flight_, numbered `batch`, into records in sealed_.
  // On failure fails the writer and returns false.
  bool Seal(uint64_t batch, const std::shared_ptr<void>& owner);
  // Over TLS: `n` more bytes of sealed_ are on the socket.
  void SealedWritten(size_t n);
  // Over TLS: in_flight_ (numbered `batch`) met `ec`; what is not counted
  // as drained is abandoned.
  void FailSealed(std::error_code ec, uint64_t batch, const std::shared_ptr<void>& owner);
  // The batch numbered `batch` met `ec`: it and everything after it fail.
  void Fail(std::error_code ec, uint64_t batch, const std::shared_ptr<void>& owner);
  // The queue is empty: the stall, if any, is over.
  void Drained();
  // Counts and logs `batch` dropped.
  void Drop(const FrameBatch& batch);
  // Counts frames lost with the connection.
  void CountAbandoned(uint64_t frames, uint64_t bytes, uint32_t transactions);
  void CountAbandoned(const FrameBatch& batch) {
    CountAbandoned(batch.frames, batch.bytes.Remaining(), batch.transactions);
  }
  // Counts a batch written whole.
  void CountSent(const FrameBatch& batch);
  // Empties `batch`, keeping its memory for the next.
  static void Reuse(FrameBatch& batch);
  static void Reuse(wire::ByteBuffer& bytes);
  // Wakes every caller waiting for a batch.
  void WakeWaiters();

  LinkStream stream_;
  OutboundLimits limits_;
  LinkCounters* counters_;
  std::function<void()> on_failure_;
  OverflowSink overflow_;
  FrameBatch pending_;    // the next batch: every frame queued and not yet being written
  FrameBatch in_flight_;  // the batch the flush task is writing
  std::vector<CarrySpan> pending_spans_;
  std::vector<CarrySpan> in_flight_spans_;
  // Bytes of in_flight_ written by the flush task so far.
  size_t in_flight_written_ = 0;
  // Frames kept for the next connection (see TakeCarried).
  FrameBatch carried_{.bytes = {}, .frames = 0, .transactions = 0, .carry = true};
  uint64_t abandoned_bytes_ = 0;
  // Over TLS: the records of in_flight_ not yet written, how many it made,
  // how many of in_flight_'s bytes count as drained, and its number.
  wire::ByteBuffer sealed_;
  size_t sealed_size_ = 0;
  size_t sealed_drained_ = 0;
  uint64_t sealed_batch_ = 0;
  // The timers of callers waiting for their batch; cancelled to wake them.
  std::vector<asio::steady_timer*> waiters_;
  bool flush_posted_ = false;
  bool writing_ = false;          // the flush task runs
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
