// Spool: see spool.h.
#include "agent/spool/spool.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>
#include <vector>

#include "agent/spool/disk_thread.h"
#include "agent/spool/spool_dir.h"
#include "utils/logger.h"

namespace halvoren::agent::spool {

// What a job of the disk thread tells the spool, posted to its io_context.
struct Spool::DiskResult {
  enum class Kind { kScan, kWrite, kRead };
  Kind kind = Kind::kWrite;
  SegmentStore::Report report;
  // The full size of the records posted, even if the store dropped some of them, since in_flight_
  // grew by that amount and must shrink by the same.
  uint64_t written_bytes = 0;                 // kWrite: the frame bytes the job took
  std::optional<protocol::FrameBatch> batch;  // kRead
  TakeHandler handler;                        // kRead
  size_t max_bytes = 0;                       // kRead
  uint64_t disk_bytes = 0;
  bool has_records = false;
  bool failed = false;
  // The count of write jobs when this job ended; OnDisk compares it with writes_posted_ to tell
  // whether newer writes are still queued.
  uint64_t writes_done = 0;
};

namespace {

// Posts `result` of a job to the spool, if the spool is still there; a read's
// batch goes to its handler either way, so that nothing taken is lost.
template <typename Result>
void PostBack(const asio::any_io_executor& executor, const std::weak_ptr<Spool*>& self,
              Result result, void (Spool::*on_disk)(Result&)) {
  // The weak pointer is locked inside the posted function, on the io_context thread that also uses
  // the spool, not on the disk thread.
  asio::post(executor, [self, on_disk, result = std::move(result)]() mutable {
    if (const std::shared_ptr<Spool*> spool = self.lock()) {
      ((*spool)->*on_disk)(result);
    } else if (result.handler) {
      result.handler(std::move(result.batch));
    }
  });
}

}  // namespace

SpoolOptions OptionsOf(const SpoolSettings& settings) {
  SpoolOptions options;
  options.memory_bytes = settings.memory_bytes;
  options.dir = settings.dir;
  options.store.disk_bytes = settings.disk_bytes;
  options.store.min_free_bytes = settings.min_free_bytes;
  return options;
}

// The queue's share is a quarter of the memory, capped: 64 MiB gives 4 MiB (a quarter would be
// 16), 8 MiB gives 2 MiB. self_ holds only a raw pointer back to this object, so it tells whether
// the spool lives without keeping it alive.
Spool::Spool(asio::any_io_executor executor, SpoolOptions options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      queue_cap_(std::min<uint64_t>(options_.memory_bytes / 4, uint64_t{4} << 20)),
      self_(std::make_shared<Spool*>(this)) {}

utils::Result<std::unique_ptr<Spool>> Spool::Open(asio::any_io_executor executor,
                                                  SpoolOptions options) {
  // Plain new, because the constructor is private and make_unique could not reach it.
  std::unique_ptr<Spool> spool(new Spool(std::move(executor), std::move(options)));
  // Refers to the spool's own copy, as the parameter has been moved from.
  const SpoolOptions& opts = spool->options_;
  if (opts.dir.empty()) {
    utils::Logf("spool opened: in memory only, memory_bytes {}", opts.memory_bytes);
    return spool;
  }
  const utils::Result<int> dir_fd = OpenSpoolDir(opts.dir);
  if (!dir_fd) return utils::Fail(dir_fd.error());
  spool->disk_ = std::make_unique<DiskThread>(
      std::make_unique<SegmentStore>(*dir_fd, opts.dir, opts.store, opts.calls));
  // Without this, a Take made before the scan reports would hand out new records from memory ahead
  // of older ones left on disk.
  spool->on_disk_ = true;  // until the scan has told
  // The job captures copies and a weak pointer instead of the spool itself, so the disk thread
  // touches no member of it.
  spool->disk_->Post([executor = spool->executor_, self = std::weak_ptr(spool->self_),
                      writes_done = spool->writes_done_](SegmentStore& store, bool) {
    DiskResult result;
    result.kind = DiskResult::Kind::kScan;
    store.Scan(result.report);
    result.disk_bytes = store.disk_bytes();
    result.has_records = store.has_records();
    result.failed = store.failed();
    result.writes_done = *writes_done;
    PostBack(executor, self, std::move(result), &Spool::OnDisk);
  });
  return spool;
}

Spool::~Spool() {
  if (!disk_) return;
  // After a disk failure the store takes no more records, so what memory holds is not posted.
  if (!memory_.empty() && !disk_failed_) {
    std::vector<protocol::FrameBatch> records(std::make_move_iterator(memory_.begin()),
                                              std::make_move_iterator(memory_.end()));
    memory_.clear();
    // Queued behind the writes already posted, which hold older records, so the order on disk
    // stays oldest first.
    disk_->Post([records = std::move(records)](SegmentStore& store, bool) mutable {
      SegmentStore::Report ignored;
      store.Append(records, ignored);
    });
  }
  disk_->BeginClose();
  // From here on, results still waiting on the executor find no spool: a read's batch goes
  // straight to its handler and other results are discarded.
  self_.reset();
  disk_.reset();  // waits for the writes queued
}

void Spool::Push(protocol::FrameBatch batch) {
  const uint64_t size = batch.bytes.Remaining();
  if (size == 0) return;
  // Counted before Balance, so a record that is dropped at once appears in both spooled and
  // dropped.
  counters_.spooled.Add(batch.frames, size, batch.transactions);
  resident_ += size;
  memory_.push_back(std::move(batch));
  Balance();
}

// Restores the memory limit after a push or a finished write: first moves the oldest records to
// the disk thread as far as its queue allows, then drops the oldest still in memory if the total
// is too high.
void Spool::Balance() {
  // The part of memory_bytes not reserved for the queue: with 64 MiB and a 4 MiB queue, records
  // start to move once more than 60 MiB are resident.
  if (DiskUsable()) {
    // The oldest in memory go to disk, within the disk thread's queue.
    const uint64_t keep = options_.memory_bytes - queue_cap_;
    std::vector<protocol::FrameBatch> records;
    uint64_t bytes = 0;
    while (!memory_.empty() && resident_ > keep) {
      const uint64_t size = memory_.front().bytes.Remaining();
      // A record larger than the whole queue is let through when nothing else is in flight or
      // collected; otherwise it could never go to disk and would block those behind it.
      if (in_flight_ + bytes > 0 && in_flight_ + bytes + size > queue_cap_) break;
      records.push_back(std::move(memory_.front()));
      memory_.pop_front();
      resident_ -= size;
      bytes += size;
    }
    if (!records.empty()) {
      in_flight_ += bytes;
      on_disk_ = true;
      // Paired with the increment of writes_done at the end of the job; one job counts once,
      // however many records it carries.
      ++writes_posted_;
      disk_->Post([executor = executor_, self = std::weak_ptr(self_), writes_done = writes_done_,
                   records = std::move(records), bytes](SegmentStore& store, bool) mutable {
        DiskResult result;
        result.written_bytes = bytes;
        store.Append(records, result.report);
        result.disk_bytes = store.disk_bytes();
        result.has_records = store.has_records();
        result.failed = store.failed();
        result.writes_done = ++*writes_done;
        PostBack(executor, self, std::move(result), &Spool::OnDisk);
      });
    }
  }
  SpoolTally dropped;
  // Bytes in flight count towards the limit but can no longer be dropped, so the loop may empty
  // memory, even of the record just pushed, when that one alone exceeds the limit.
  while (!memory_.empty() && resident_ + in_flight_ > options_.memory_bytes) {
    const protocol::FrameBatch& oldest = memory_.front();
    const uint64_t size = oldest.bytes.Remaining();
    dropped.Add(oldest.frames, size, oldest.transactions);
    resident_ -= size;
    memory_.pop_front();
  }
  if (dropped.bytes > 0) {
    counters_.dropped.Add(dropped);
    full_log_.Log(fmt::format(
        "spool full in memory (memory_bytes {}): dropped the oldest {} frames, {} bytes, {} "
        "transactions",
        options_.memory_bytes, dropped.frames, dropped.bytes, dropped.transactions));
  }
  // Records in flight are still held in memory by their job until it has run.
  counters_.memory_bytes = resident_ + in_flight_;
}

// Requires a non-empty memory_. The first record is taken whatever its size, then whole records
// are added while they fit: with max_bytes 100 and records of 60, 30 and 20, the batch is 90 bytes
// and the 20 stay.
protocol::FrameBatch Spool::TakeFromMemory(size_t max_bytes) {
  protocol::FrameBatch out = std::move(memory_.front());
  memory_.pop_front();
  // A partly read record is copied down to its unread bytes, because the sums below use Size(),
  // which would otherwise include bytes already read.
  if (out.bytes.Size() != out.bytes.Remaining()) {
    out.bytes = wire::ByteBuffer(out.bytes.Unread());
  }
  while (!memory_.empty() && out.bytes.Size() + memory_.front().bytes.Remaining() <= max_bytes) {
    const protocol::FrameBatch& next = memory_.front();
    out.bytes.Append(next.bytes.Unread());
    out.frames += next.frames;
    out.transactions += next.transactions;
    memory_.pop_front();
  }
  resident_ -= std::min<uint64_t>(resident_, out.bytes.Size());
  counters_.memory_bytes = resident_ + in_flight_;
  counters_.replayed.Add(out.frames, out.bytes.Size(), out.transactions);
  return out;
}

void Spool::Take(size_t max_bytes, TakeHandler handler) {
  taking_ = true;
  // Whatever is on disk or on its way there is older than memory, so the read has to go through
  // the disk thread, behind the writes queued.
  if (on_disk_) {
    PostRead(max_bytes, std::move(handler));
    return;
  }
  std::optional<protocol::FrameBatch> batch;
  if (!memory_.empty()) batch = TakeFromMemory(max_bytes);
  taking_ = false;
  asio::post(executor_, [handler = std::move(handler), batch = std::move(batch)]() mutable {
    handler(std::move(batch));
  });
}

void Spool::PostRead(size_t max_bytes, TakeHandler handler) {
  disk_->Post([executor = executor_, self = std::weak_ptr(self_), writes_done = writes_done_,
               max_bytes, handler = std::move(handler)](SegmentStore& store, bool closing) {
    DiskResult result;
    result.kind = DiskResult::Kind::kRead;
    result.handler = handler;
    result.max_bytes = max_bytes;
    // While closing, nothing is read, so the records stay on disk for the next run and the handler
    // gets nullopt.
    if (!closing) result.batch = store.Read(max_bytes, result.report);
    result.disk_bytes = store.disk_bytes();
    result.has_records = store.has_records();
    result.failed = store.failed();
    result.writes_done = *writes_done;
    PostBack(executor, self, std::move(result), &Spool::OnDisk);
  });
}

asio::awaitable<std::optional<protocol::FrameBatch>> Spool::Next(size_t max_bytes) {
  return asio::async_initiate<const asio::use_awaitable_t<>,
                              void(std::optional<protocol::FrameBatch>)>(
      [this, max_bytes](auto handler) {
        // std::function needs a copyable target, while the coroutine's handler can only be moved,
        // so it is shared.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        Take(max_bytes,
             [shared](std::optional<protocol::FrameBatch> batch) { (*shared)(std::move(batch)); });
      },
      asio::use_awaitable);
}

// Runs on the io_context thread for each finished job, and updates the counters and flags first
// because the cases below rely on them.
void Spool::OnDisk(DiskResult& result) {
  counters_.dropped.Add(result.report.dropped);
  counters_.skipped_corrupt.Add(result.report.skipped_corrupt);
  counters_.recovered.Add(result.report.recovered);
  counters_.disk_bytes = result.disk_bytes;
  disk_failed_ = disk_failed_ || result.failed;
  // The store's answer is as old as the job: if a read ends with an empty store and writes_done 2
  // while writes_posted_ is 3, a third write is still queued and on_disk_ must stay true.
  on_disk_ = result.has_records || writes_posted_ > result.writes_done;
  switch (result.kind) {
    case DiskResult::Kind::kScan:
      utils::Logf(
          "spool opened: {}, memory_bytes {}, disk_bytes {}, min_free_bytes {}; found {} "
          "segments with {} frames, {} bytes, {} transactions to replay, {} bytes skipped as "
          "corrupt",
          options_.dir, options_.memory_bytes, options_.store.disk_bytes,
          options_.store.min_free_bytes, result.report.segments_found,
          result.report.recovered.frames, result.report.recovered.bytes,
          result.report.recovered.transactions, result.report.skipped_corrupt.bytes);
      break;
    case DiskResult::Kind::kWrite:
      in_flight_ -= std::min(in_flight_, result.written_bytes);
      // The finished write freed room in the queue, so more of the oldest records can follow
      // without waiting for the next push.
      Balance();
      break;
    case DiskResult::Kind::kRead: {
      if (!result.batch && on_disk_) {
        // Records written after this read was posted are older than any in
        // memory: read again.
        PostRead(result.max_bytes, std::move(result.handler));
        break;
      }
      std::optional<protocol::FrameBatch> batch = std::move(result.batch);
      if (batch) {
        // Only batches from disk are counted here; TakeFromMemory counts its own.
        counters_.replayed.Add(batch->frames, batch->bytes.Size(), batch->transactions);
      } else if (!memory_.empty()) {
        batch = TakeFromMemory(result.max_bytes);
      }
      // Cleared before the handler runs, so that the handler may itself start the next Take.
      taking_ = false;
      result.handler(std::move(batch));
      break;
    }
  }
}

}  // namespace halvoren::agent::spool
