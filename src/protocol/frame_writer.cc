#include "protocol/frame_writer.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <optional>
#include <span>
#include <utility>

#include "protocol/frame_walk.h"
#include "utils/logger.h"
#include "utils/task.h"

namespace halvoren::protocol {

namespace {
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
// A queue buffer keeps its memory for the next batches up to this size; a
// bigger one (after a burst or a stall) is let go once written.
constexpr size_t kKeptBufferCapacity = size_t{256} * 1024;
// A wake-up whose frames reach this many bytes writes them at once rather
// than at its end: a bigger write saves no more, and the queue stays within
// a kept buffer.
constexpr size_t kEarlyWriteBytes = size_t{64} * 1024;
}  // namespace

FrameWriter::FrameWriter(LinkStream stream, OutboundLimits limits, LinkCounters* counters,
                         std::function<void()> on_failure, OverflowSink overflow)
    : stream_(stream),
      limits_(limits),
      counters_(counters),
      on_failure_(std::move(on_failure)),
      overflow_(std::move(overflow)) {}

bool FrameWriter::Enqueue(const FrameBatch& batch, bool carry, bool offer) {
  const size_t size = batch.bytes.Remaining();
  if (error_) {
    // The connection is lost or given up: these frames never leave it. Until
    // it is given up, what may be carried is kept for the next one.
    if (carry && !abandoned_) {
      const CarrySpan whole{.begin = 0, .end = size, .transactions = batch.transactions};
      CarryOrAbandon(batch.bytes.Unread(), {&whole, 1}, 0, batch.frames, batch.transactions);
    } else {
      CountAbandoned(batch);
    }
    return false;
  }
  if (queued_bytes_ > 0 && queued_bytes_ + size > limits_.max_queued_bytes) {
    if (offer && carry && overflow_ && overflow_(batch)) return false;
    Drop(batch);
    return false;
  }
  // Queued bytes wait from now on: the drain clock starts with them.
  if (queued_bytes_ == 0) last_drained_ = std::chrono::steady_clock::now();
  queued_bytes_ += size;
  // Copied: the caller keeps its buffer (and its memory) for the next batch.
  // A queue that outgrows a kept buffer (a stall) takes room for the whole
  // bound at once: one allocation, which the allocator maps and unmaps
  // whole, instead of a doubling series that leaves the heap fragmented.
  const size_t needed = pending_.bytes.Size() + size;
  if (needed > kKeptBufferCapacity && needed > pending_.bytes.MutableBytes().capacity()) {
    pending_.bytes.Reserve(std::max(needed, limits_.max_queued_bytes));
  }
  if (carry) {
    pending_spans_.push_back({.begin = pending_.bytes.Size(),
                              .end = pending_.bytes.Size() + size,
                              .transactions = batch.transactions});
  }
  pending_.bytes.Append(batch.bytes.Unread());
  pending_.frames += batch.frames;
  pending_.transactions += batch.transactions;
  return true;
}

void FrameWriter::Send(const FrameBatch& batch, const std::shared_ptr<void>& owner, bool carry) {
  if (batch.bytes.Empty() || !Enqueue(batch, carry || batch.carry, /*offer=*/true)) return;
  if (writing_) return;  // the flush task takes them
  if (queued_bytes_ >= kEarlyWriteBytes) {
    // A posted flush, if any, then finds nothing queued.
    StartWriting(owner);
    return;
  }
  if (flush_posted_) return;  // the posted flush takes them
  flush_posted_ = true;
  asio::post(stream_.get_executor(), [this, owner] {
    flush_posted_ = false;
    if (!writing_ && !abandoned_) StartWriting(owner);
  });
}

asio::awaitable<std::error_code> FrameWriter::Write(FrameBatch batch, std::shared_ptr<void> owner) {
  if (batch.bytes.Empty()) co_return error_;
  const bool queued = Enqueue(batch, batch.carry);
  if (error_) co_return error_;
  if (!queued) co_return std::error_code{};  // dropped: the link is stalled
  const uint64_t mine = next_batch_;
  if (!writing_) StartWriting(owner);
  if (completed_batch_ >= mine) {
    co_return error_&& mine >= failed_batch_ ? error_ : std::error_code{};
  }
  if (stalled_) co_return std::error_code{};

  // Wait for our batch, but never longer than stall_wait in all.
  asio::steady_timer timer(stream_.get_executor(), limits_.stall_wait);
  while (completed_batch_ < mine) {
    if (stalled_) co_return std::error_code{};  // another caller found the stall
    waiters_.push_back(&timer);
    auto [ec] = co_await timer.async_wait(kNoThrow);
    std::erase(waiters_, &timer);
    if (!ec && completed_batch_ < mine && !error_) {
      // The data server has not taken our bytes in stall_wait: from now on
      // nobody waits for it; the bytes stay queued.
      stalled_ = true;
      WakeWaiters();
      co_return std::error_code{};
    }
  }
  if (error_ && mine >= failed_batch_) co_return error_;
  co_return std::error_code{};
}

void FrameWriter::StartWriting(const std::shared_ptr<void>& owner) {
  if (pending_.bytes.Empty() || error_) return;
  std::error_code ec;
  if (!stream_.non_blocking()) stream_.non_blocking(true, ec);
  // Any error of the mode switch shows again in the flush task's write.
  if (!ec && !(stream_.Tls() ? TryWriteSealed(owner) : TryWritePlain(owner))) return;
  writing_ = true;
  asio::co_spawn(stream_.get_executor(), stream_.Tls() ? FlushSealed(owner) : Flush(owner),
                 utils::LogUnexpectedEnd("data server writer"));
}

bool FrameWriter::TryWritePlain(const std::shared_ptr<void>& owner) {
  std::error_code ec;
  const std::span<const uint8_t> unread = pending_.bytes.Unread();
  const size_t written = stream_.TryWriteSome(asio::buffer(unread.data(), unread.size()), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    Fail(ec, next_batch_++, owner);  // abandons what is queued
    return false;
  }
  if (written > 0) {
    last_drained_ = std::chrono::steady_clock::now();
    queued_bytes_ -= written;
    if (counters_) {
      ++counters_->link_writes;
      counters_->bytes_sent += written;
    }
  }
  if (written == unread.size()) {
    CountSent(pending_);
    ClearPending();
    completed_batch_ = next_batch_++;
    Drained();
    WakeWaiters();
    return false;
  }
  // The rest queues; its frames count once written.
  pending_.bytes.Take(written);
  return true;
}

bool FrameWriter::TryWriteSealed(const std::shared_ptr<void>& owner) {
  // The whole queue becomes one batch of records: nothing is added to it
  // once sealed, so what queues from now on waits for the next batch.
  const uint64_t batch = next_batch_++;
  std::swap(in_flight_, pending_);
  std::swap(in_flight_spans_, pending_spans_);
  in_flight_written_ = 0;
  if (!Seal(batch, owner)) return false;
  std::error_code ec;
  const std::span<const uint8_t> records = sealed_.Unread();
  const size_t written = stream_.TryWriteSome(asio::buffer(records.data(), records.size()), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    FailSealed(ec, batch, owner);
    return false;
  }
  SealedWritten(written);
  if (!sealed_.Empty()) return true;  // the flush task writes the rest
  CountSent(in_flight_);
  ClearInFlight();
  Reuse(sealed_);
  completed_batch_ = batch;
  Drained();
  WakeWaiters();
  return false;
}

bool FrameWriter::Seal(uint64_t batch, const std::shared_ptr<void>& owner) {
  Reuse(sealed_);
  sealed_drained_ = 0;
  if (const std::error_code ec = stream_.Seal(in_flight_.bytes.Unread(), sealed_)) {
    FailSealed(ec, batch, owner);
    return false;
  }
  sealed_size_ = sealed_.Remaining();
  sealed_batch_ = batch;
  return true;
}

void FrameWriter::SealedWritten(size_t n) {
  if (n == 0) return;
  sealed_.Take(n);
  last_drained_ = std::chrono::steady_clock::now();
  // The batch's bytes drain in step with its records.
  const size_t plain = in_flight_.bytes.Remaining();
  const size_t records_written = sealed_size_ - sealed_.Remaining();
  const size_t drained = sealed_.Empty() ? plain
                                         : static_cast<size_t>(uint64_t{records_written} * plain /
                                                               std::max<size_t>(1, sealed_size_));
  const size_t more = drained - sealed_drained_;
  sealed_drained_ = drained;
  queued_bytes_ -= more;
  if (counters_ && !abandoned_) {
    ++counters_->link_writes;
    counters_->bytes_sent += more;
  }
}

void FrameWriter::FailSealed(std::error_code ec, uint64_t batch,
                             const std::shared_ptr<void>& owner) {
  queued_bytes_ -= in_flight_.bytes.Remaining() - sealed_drained_;
  in_flight_.bytes.Take(sealed_drained_);
  CountAbandoned(in_flight_);
  ClearInFlight();
  Reuse(sealed_);
  Fail(ec, batch, owner);
}

asio::awaitable<void> FrameWriter::FlushSealed(std::shared_ptr<void> owner) {
  while (!error_) {
    // A batch that StartWriting began, else the next one.
    if (sealed_.Empty()) {
      if (pending_.bytes.Empty()) break;
      const uint64_t batch = next_batch_++;
      std::swap(in_flight_, pending_);
      std::swap(in_flight_spans_, pending_spans_);
      in_flight_written_ = 0;
      if (!Seal(batch, owner)) break;
    }
    const uint64_t batch = sealed_batch_;
    const std::error_code ec = (co_await WriteNoting(sealed_.Unread(), [this](size_t more) {
                                 SealedWritten(more);
                               })).first;
    if (abandoned_) {
      // Counted as abandoned already; nothing more is written.
      ClearInFlight();
      Reuse(sealed_);
      break;
    }
    if (ec) {
      FailSealed(ec, batch, owner);
      break;
    }
    CountSent(in_flight_);
    ClearInFlight();
    Reuse(sealed_);
    completed_batch_ = batch;
    WakeWaiters();
  }
  writing_ = false;
  if (!error_) Drained();
  WakeWaiters();
}

asio::awaitable<std::pair<std::error_code, size_t>> FrameWriter::WriteNoting(
    std::span<const uint8_t> bytes, utils::FunctionRef<void(size_t)> left) {
  size_t noted = 0;
  auto note = [&noted, &left](size_t total) {
    if (total == noted) return;
    left(total - noted);
    noted = total;
  };
  auto [ec, written] = co_await asio::async_write(
      stream_, asio::buffer(bytes.data(), bytes.size()),
      [&note](std::error_code error, size_t total) {
        note(total);
        return asio::transfer_all()(error, total);
      },
      kNoThrow);
  note(written);  // the last part is not shown to the completion condition
  co_return std::pair{ec, written};
}

asio::awaitable<void> FrameWriter::Flush(std::shared_ptr<void> owner) {
  (void)owner;  // keeps the socket's owner alive while bytes are queued
  while (!pending_.bytes.Empty() && !error_) {
    const uint64_t batch = next_batch_++;
    std::swap(in_flight_, pending_);
    std::swap(in_flight_spans_, pending_spans_);
    in_flight_written_ = 0;
    const auto [ec, drained] = co_await WriteNoting(in_flight_.bytes.Unread(), [this](size_t more) {
      in_flight_written_ += more;
      if (counters_ && !abandoned_) {
        ++counters_->link_writes;
        counters_->bytes_sent += more;
      }
      queued_bytes_ -= more;
      last_drained_ = std::chrono::steady_clock::now();
    });
    if (abandoned_) {
      // Counted as abandoned already; nothing more is written.
      ClearInFlight();
      break;
    }
    if (ec) {
      queued_bytes_ -= in_flight_.bytes.Remaining() - drained;
      in_flight_.bytes.Take(drained);
      CarryOrAbandon(in_flight_.bytes.Bytes(), in_flight_spans_,
                     in_flight_.bytes.Size() - in_flight_.bytes.Remaining(), in_flight_.frames,
                     in_flight_.transactions);
      ClearInFlight();
      Fail(ec, batch, owner);
      break;
    }
    CountSent(in_flight_);
    ClearInFlight();
    completed_batch_ = batch;
    WakeWaiters();
  }
  writing_ = false;
  if (!error_) Drained();
  WakeWaiters();
}

void FrameWriter::Fail(std::error_code ec, uint64_t batch, const std::shared_ptr<void>& owner) {
  const bool first = !error_;
  if (first) {
    error_ = ec;
    failed_batch_ = batch;
  }
  // Queued after (or with) the failure: never written, carried or lost.
  if (!pending_.bytes.Empty()) {
    queued_bytes_ -= pending_.bytes.Remaining();
    CarryOrAbandon(pending_.bytes.Bytes(), pending_spans_,
                   pending_.bytes.Size() - pending_.bytes.Remaining(), pending_.frames,
                   pending_.transactions);
    ClearPending();
  }
  // The queued batch (if any) is done with: failed.
  completed_batch_ = next_batch_++;
  stalled_ = false;
  WakeWaiters();
  if (first && on_failure_) {
    asio::post(stream_.get_executor(), [on_failure = on_failure_, owner] { on_failure(); });
  }
}

void FrameWriter::Drained() {
  stalled_ = false;
  if (stall_dropped_frames_ > 0) {
    utils::Logf("data server link drained: {} frames ({} bytes) dropped during the stall",
                stall_dropped_frames_, stall_dropped_bytes_);
  }
  stall_dropped_frames_ = 0;
  stall_dropped_bytes_ = 0;
}

uint64_t FrameWriter::Abandon() {
  if (abandoned_) return 0;
  Lost lost;
  if (writing_ && !stream_.Tls()) {
    // The batch being written: what the socket has not taken may be carried.
    const size_t written =
        in_flight_.bytes.Size() - in_flight_.bytes.Remaining() + in_flight_written_;
    lost += CarryOrAbandon(in_flight_.bytes.Bytes(), in_flight_spans_, written, in_flight_.frames,
                           in_flight_.transactions);
  } else {
    // Over TLS the records of the batch may be anywhere on the way out.
    CountAbandoned(in_flight_);
    lost += Lost{.frames = in_flight_.frames, .bytes = in_flight_.bytes.Remaining()};
  }
  lost += CarryOrAbandon(pending_.bytes.Bytes(), pending_spans_,
                         pending_.bytes.Size() - pending_.bytes.Remaining(), pending_.frames,
                         pending_.transactions);
  abandoned_ = true;
  abandoned_bytes_ = lost.bytes;
  ClearPending();
  if (!error_) {
    error_ = asio::error::operation_aborted;
    failed_batch_ = completed_batch_ + 1;  // the first batch not done yet
  }
  // Everything in flight or queued is done with: given up.
  completed_batch_ = next_batch_++;
  WakeWaiters();
  return lost.frames;
}

FrameWriter::Lost FrameWriter::CarryOrAbandon(std::span<const uint8_t> bytes,
                                              std::span<const CarrySpan> spans, size_t written,
                                              uint64_t frames, uint32_t transactions) {
  if (written > bytes.size()) written = bytes.size();
  uint64_t carried_frames = 0;
  uint64_t carried_bytes = 0;
  uint32_t carried_transactions = 0;
  uint64_t dropped_frames = 0;
  uint64_t dropped_bytes = 0;
  uint32_t dropped_transactions = 0;
  // As the queue: room for the whole bound at once, not a doubling series,
  // so a large carried buffer is mapped and unmapped whole.
  if (carried_.bytes.Size() + (bytes.size() - written) > kKeptBufferCapacity &&
      carried_.bytes.MutableBytes().capacity() < limits_.max_queued_bytes) {
    carried_.bytes.Reserve(limits_.max_queued_bytes);
  }
  for (const CarrySpan& span : spans) {
    if (span.end <= written || span.end > bytes.size()) continue;
    bool dropped = false;
    bool kept = false;
    for (size_t at = span.begin; at < span.end;) {
      const std::optional<size_t> size = WholeFrameSize(bytes.subspan(at, span.end - at));
      if (!size) break;  // not whole frames: nothing more of it is carried
      const std::span<const uint8_t> frame = bytes.subspan(at, *size);
      at += *size;
      if (frame.data() < bytes.data() + written || !IsRequestFrame(frame)) continue;
      if (carried_.bytes.Size() + frame.size() > limits_.max_queued_bytes) {
        ++dropped_frames;
        dropped_bytes += frame.size();
        dropped = true;
        continue;
      }
      carried_.bytes.Append(frame);
      ++carried_frames;
      carried_bytes += frame.size();
      kept = true;
    }
    // A batch cut by the bound keeps its transactions with the bound
    // (dropped). One cut by the write whose tail is carried keeps them with
    // the tail: a transaction's own record is its batch's last frame, so it
    // goes on to the next session with the tail (and a carried batch of many
    // is counted where most of it goes). Cut with nothing carried, they are
    // lost with the connection (abandoned).
    if (dropped) {
      dropped_transactions += span.transactions;
    } else if (kept) {
      carried_transactions += span.transactions;
    }
  }
  carried_.frames += carried_frames;
  carried_.transactions += carried_transactions;
  if (counters_ && dropped_frames > 0) {
    counters_->frames_dropped += dropped_frames;
    counters_->bytes_dropped += dropped_bytes;
    counters_->transactions_dropped += dropped_transactions;
  }
  dropped_frames_total_ += dropped_frames;
  dropped_bytes_total_ += dropped_bytes;
  // The batches' own counts stay the ledger's, whatever their bytes hold.
  auto less = [](uint64_t total, uint64_t part) { return total > part ? total - part : 0; };
  const Lost lost{.frames = less(frames, carried_frames + dropped_frames),
                  .bytes = less(bytes.size() - written, carried_bytes + dropped_bytes)};
  CountAbandoned(lost.frames, lost.bytes,
                 static_cast<uint32_t>(
                     less(transactions, uint64_t{carried_transactions} + dropped_transactions)));
  return lost;
}

FrameBatch FrameWriter::TakeCarried() {
  FrameBatch out = std::move(carried_);
  carried_ = FrameBatch{.bytes = {}, .frames = 0, .transactions = 0, .carry = true};
  return out;
}

void FrameWriter::ClearPending() {
  Reuse(pending_);
  pending_spans_.clear();
}

void FrameWriter::ClearInFlight() {
  Reuse(in_flight_);
  in_flight_spans_.clear();
  in_flight_written_ = 0;
}

void FrameWriter::CountSent(const FrameBatch& batch) {
  if (!counters_) return;
  counters_->frames_sent += batch.frames;
  counters_->transactions_sent += batch.transactions;
}

void FrameWriter::CountAbandoned(uint64_t frames, uint64_t bytes, uint32_t transactions) {
  if (!counters_ || (frames == 0 && bytes == 0)) return;
  counters_->frames_abandoned += frames;
  counters_->bytes_abandoned += bytes;
  counters_->transactions_abandoned += transactions;
}

void FrameWriter::Reuse(FrameBatch& batch) {
  Reuse(batch.bytes);
  batch.frames = 0;
  batch.transactions = 0;
}

void FrameWriter::Reuse(wire::ByteBuffer& bytes) {
  if (bytes.MutableBytes().capacity() > kKeptBufferCapacity) {
    bytes = wire::ByteBuffer();
  } else {
    bytes.Clear();
  }
}

void FrameWriter::Drop(const FrameBatch& batch) {
  const uint64_t frames = batch.frames;
  const uint64_t size = batch.bytes.Remaining();
  dropped_frames_total_ += frames;
  dropped_bytes_total_ += size;
  if (counters_) {
    counters_->frames_dropped += frames;
    counters_->bytes_dropped += size;
    counters_->transactions_dropped += batch.transactions;
  }
  const bool first = stall_dropped_frames_ == 0;
  stall_dropped_frames_ += frames;
  stall_dropped_bytes_ += size;
  const auto now = std::chrono::steady_clock::now();
  if (first) {
    utils::Logf("data server stalled: outbound queue full ({} bytes), dropping frames",
                limits_.max_queued_bytes);
    last_drop_log_ = now;
  } else if (now - last_drop_log_ >= limits_.drop_log_period) {
    utils::Logf("data server stalled: {} frames ({} bytes) dropped so far", stall_dropped_frames_,
                stall_dropped_bytes_);
    last_drop_log_ = now;
  }
}

void FrameWriter::WakeWaiters() {
  for (asio::steady_timer* t : waiters_) t->cancel();
  waiters_.clear();
}

}  // namespace halvoren::protocol
