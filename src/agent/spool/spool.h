// Spool: keeps what the gateway cannot send now, instead of dropping it, and
// hands it back, oldest first, when the link can take more. Records are
// batches of whole frames (protocol::FrameBatch). The newest are held in
// memory; beyond `memory_bytes` the oldest go to segment files in `dir` when
// one is set (see segment_store.h), else the oldest are dropped and counted.
// So the queue is [disk: oldest] + [memory: newest], and replay takes from
// disk first.
//
// Who calls what (all on the io_context thread):
// - Push: whoever would drop a batch of frames because no data server session
//   is confirmed, or because the writer's queue is full. Never blocks and
//   never touches the disk on the caller's path.
// - Take / Next: the link, once a session is confirmed and its writer can
//   take more (one call outstanding at a time); the batch it yields is
//   already taken out of the spool, on disk durably: it is never handed out
//   again, not even after a restart. Hand it to the writer, or count it lost.
// - counters(): the counters line and the metrics.
//
// Threads: one disk thread per spool with a `dir` (disk_thread.h) does all
// disk I/O but the sync of closed segments, which runs on a thread of the
// store's (segment_syncer.h); the disk thread's results come back posted to
// the io_context. Those two are the exceptions to the gateway's single
// thread; nothing of this class is thread-safe, and every member is used on
// the io_context thread only.
//
// Memory: the bytes in memory plus the bytes on their way to disk stay
// within `memory_bytes` (plus the one record being pushed). With a `dir`, up
// to a quarter of `memory_bytes` (at most 4 MiB) is the disk thread's queue;
// when the disk cannot keep up with that, the oldest in memory are dropped.
// Replaying from disk holds at most one read-ahead (a segment chunk, 1 MiB,
// or one larger record) besides.
//
// Log lines: "spool opened: ..." (what was found on disk), the store's (full,
// throttled; corrupt segment skipped; write failure, after which the spool
// keeps to memory), and "spool full in memory ..." (throttled).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/layer.h"
#include "agent/spool/disk_calls.h"
#include "agent/spool/segment_store.h"
#include "agent/spool/spool_config.h"
#include "agent/spool/spool_counters.h"
#include "protocol/frame_writer.h"
#include "utils/log_throttle.h"
#include "utils/result.h"

namespace halvoren::agent::spool {

class DiskThread;

struct SpoolOptions {
  uint64_t memory_bytes = uint64_t{64} << 20;
  std::string dir;  // empty: memory only
  StoreLimits store;
  DiskCalls calls;
};

// The options of `settings` with the store's defaults.
SpoolOptions OptionsOf(const SpoolSettings& settings);

class Spool {
 public:
  using TakeHandler = std::function<void(std::optional<protocol::FrameBatch>)>;

  // Opens a spool whose results are posted to `executor` (the io_context's).
  // With a `dir`, checks and opens it (OpenSpoolDir) and starts the disk
  // thread, which first replays nothing but finds what an earlier run left:
  // until that scan has reported, Take waits for it. Fails with
  // OpenSpoolDir's text when the directory does not pass.
  static utils::Result<std::unique_ptr<Spool>> Open(asio::any_io_executor executor,
                                                    SpoolOptions options);
  // With a `dir`: hands what memory holds to the disk thread and waits for
  // the disk thread to write it and everything queued before, so that it is
  // replayed after a restart. A Take still outstanding reads nothing more
  // from disk: its handler gets nullopt, or what was read just before.
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Keeps the unread bytes of `batch` (whole frames), the newest record.
  // An empty batch is ignored.
  void Push(protocol::FrameBatch batch);

  // Takes the oldest records, up to `max_bytes` of frame bytes (at least
  // one record, however large), as one batch, and hands it to `handler`,
  // posted (never from inside this call); nullopt when the spool is empty.
  // REQUIRES: no other Take outstanding.
  void Take(size_t max_bytes, TakeHandler handler);
  // Take for a coroutine.
  asio::awaitable<std::optional<protocol::FrameBatch>> Next(size_t max_bytes);

  // Whether nothing is held: not in memory, not on disk, not on the way.
  bool Empty() const { return memory_.empty() && !on_disk_; }
  // Whether records are on their way to disk (written by the disk thread
  // when it gets to them).
  bool Writing() const { return in_flight_ > 0; }
  // Whether a Take is outstanding.
  bool Taking() const { return taking_; }

  const SpoolCounters& counters() const { return counters_; }

 private:
  struct DiskResult;

  Spool(asio::any_io_executor executor, SpoolOptions options);
  void Balance();
  void PostRead(size_t max_bytes, TakeHandler handler);
  void OnDisk(DiskResult& result);
  protocol::FrameBatch TakeFromMemory(size_t max_bytes);
  bool DiskUsable() const { return disk_ != nullptr && !disk_failed_; }

  asio::any_io_executor executor_;
  SpoolOptions options_;
  uint64_t queue_cap_ = 0;  // the most bytes on their way to disk
  std::deque<protocol::FrameBatch> memory_;
  uint64_t resident_ = 0;   // frame bytes in memory_
  uint64_t in_flight_ = 0;  // frame bytes posted to the disk thread, not yet written
  bool on_disk_ = false;    // records on disk or on their way
  bool disk_failed_ = false;
  bool taking_ = false;
  uint64_t writes_posted_ = 0;
  SpoolCounters counters_;
  // One "spool full" line per period; the others are counted in its summary.
  utils::LogThrottle full_log_{"spool full", utils::LogThrottleLimits{.max_lines = 1}};
  // Tells the results posted by the disk thread whether the spool is still there.
  std::shared_ptr<Spool*> self_;
  // Write jobs done, counted on the disk thread only (each result carries
  // the count): records are on their way to disk while it is behind
  // writes_posted_.
  std::shared_ptr<uint64_t> writes_done_ = std::make_shared<uint64_t>(0);
  std::unique_ptr<DiskThread> disk_;  // last: stopped first
};

}  // namespace halvoren::agent::spool
