#include "protocol/frame_writer.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <span>
#include <utility>

#include "utils/logger.h"
#include "utils/task.h"

namespace halvoren::protocol {

namespace {
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

FrameWriter::FrameWriter(LinkStream stream, OutboundLimits limits, LinkCounters* counters)
    : stream_(stream), limits_(limits), counters_(counters) {}

asio::awaitable<std::error_code> FrameWriter::Write(FrameBatch batch, std::shared_ptr<void> owner) {
  const size_t size = batch.bytes.Remaining();
  if (error_) {
    // The connection is lost or given up: these frames never leave.
    if (size > 0) CountAbandoned(batch.frames, size, batch.transactions);
    co_return error_;
  }
  if (size == 0) co_return std::error_code{};
  if (queued_bytes_ > 0 && queued_bytes_ + size > limits_.max_queued_bytes) {
    Drop(batch);
    co_return std::error_code{};
  }
  if (!writing_ && WriteNow(batch)) co_return error_;
  // Queued bytes wait from now on: the drain clock starts with them.
  if (queued_bytes_ == 0) last_drained_ = std::chrono::steady_clock::now();
  queued_bytes_ += batch.bytes.Remaining();
  pending_.push_back(std::move(batch));
  const uint64_t mine = next_batch_;
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(stream_.get_executor(), Flush(std::move(owner)),
                   utils::LogUnexpectedEnd("data server writer"));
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

bool FrameWriter::WriteNow(FrameBatch& batch) {
  if (!stream_.CanTryWrite()) return false;
  std::error_code ec;
  if (!stream_.non_blocking()) stream_.non_blocking(true, ec);
  if (ec) return false;  // left to the flush task, which reports any error
  const std::span<const uint8_t> unread = batch.bytes.Unread();
  const size_t written = stream_.TryWriteSome(asio::buffer(unread.data(), unread.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  if (ec) {
    error_ = ec;  // sticky: every later Write returns it at once
    CountAbandoned(batch.frames, unread.size(), batch.transactions);
    return true;
  }
  if (written > 0) {
    last_drained_ = std::chrono::steady_clock::now();
    if (counters_) ++counters_->link_writes;
  }
  if (counters_) counters_->bytes_sent += written;
  if (written < unread.size()) {
    batch.bytes.Take(written);  // the rest queues; its frames count once written
    return false;
  }
  if (counters_) {
    counters_->frames_sent += batch.frames;
    counters_->transactions_sent += batch.transactions;
  }
  return true;
}

asio::awaitable<void> FrameWriter::Flush(std::shared_ptr<void> owner) {
  (void)owner;  // keeps the socket's owner alive while bytes are queued
  while (!pending_.empty() && !error_) {
    const uint64_t batch = next_batch_++;
    in_flight_.swap(pending_);
    gather_.clear();
    size_t batch_bytes = 0;
    for (const Queued& q : in_flight_) {
      gather_.emplace_back(q.bytes.Unread().data(), q.bytes.Unread().size());
      batch_bytes += q.bytes.Unread().size();
    }
    // Every part of the batch that leaves restarts the drain clock, so a slow
    // link that still moves is never taken for a stalled one.
    size_t drained = 0;
    auto note_progress = [this, &drained](std::error_code error, size_t total) {
      if (total != drained) {
        drained = total;
        last_drained_ = std::chrono::steady_clock::now();
        if (counters_) ++counters_->link_writes;
      }
      return asio::transfer_all()(error, total);
    };
    auto [ec, written] = co_await asio::async_write(stream_, gather_, note_progress, kNoThrow);
    (void)written;
    if (!abandoned_) {
      for (const Queued& q : in_flight_) {
        if (ec) {
          CountAbandoned(q.frames, q.bytes.Unread().size(), q.transactions);
        } else if (counters_) {
          counters_->frames_sent += q.frames;
          counters_->transactions_sent += q.transactions;
        }
      }
      if (!ec && counters_) counters_->bytes_sent += batch_bytes;
    }
    in_flight_.clear();
    queued_bytes_ -= batch_bytes;
    if (ec && !error_) {
      error_ = ec;
      failed_batch_ = batch;
    }
    completed_batch_ = batch;
    WakeWaiters();
  }
  if (error_ && !pending_.empty()) {
    // Queued after the failure: never written, failed like everything later.
    for (const Queued& q : pending_) {
      queued_bytes_ -= q.bytes.Unread().size();
      if (!abandoned_) CountAbandoned(q.frames, q.bytes.Unread().size(), q.transactions);
    }
    pending_.clear();
    completed_batch_ = next_batch_++;
  }
  // The queue is empty: the stall, if any, is over.
  stalled_ = false;
  if (stall_dropped_frames_ > 0 && !error_) {
    utils::Logf("data server link drained: {} frames ({} bytes) dropped during the stall",
                stall_dropped_frames_, stall_dropped_bytes_);
  }
  stall_dropped_frames_ = 0;
  stall_dropped_bytes_ = 0;
  writing_ = false;
  WakeWaiters();
}

uint64_t FrameWriter::Abandon() {
  if (abandoned_) return 0;
  abandoned_ = true;
  uint64_t frames = 0;
  for (const std::vector<Queued>* queue : {&in_flight_, &pending_}) {
    for (const Queued& q : *queue) {
      CountAbandoned(q.frames, q.bytes.Unread().size(), q.transactions);
      frames += q.frames;
    }
  }
  if (!error_) error_ = asio::error::operation_aborted;
  WakeWaiters();
  return frames;
}

void FrameWriter::CountAbandoned(uint64_t frames, uint64_t bytes, uint32_t transactions) {
  if (!counters_) return;
  counters_->frames_abandoned += frames;
  counters_->bytes_abandoned += bytes;
  counters_->transactions_abandoned += transactions;
}

void FrameWriter::Drop(const FrameBatch& batch) {
  const uint64_t frames = batch.frames;
  const uint64_t size = batch.bytes.Unread().size();
  const uint32_t transactions = batch.transactions;
  dropped_frames_total_ += frames;
  dropped_bytes_total_ += size;
  if (counters_) {
    counters_->frames_dropped += frames;
    counters_->bytes_dropped += size;
    counters_->transactions_dropped += transactions;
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
