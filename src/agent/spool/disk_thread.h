// DiskThread: the one thread on which the spool touches the disk, so that no
// task of the io_context (and so no slave) ever waits for a write, a sync, a
// read, an unlink or the start-up scan. It owns the SegmentStore and runs
// the jobs posted to it one at a time, in the order posted; each job posts
// its result back to the io_context itself.
//
// With the store's syncer (segment_syncer.h), the gateway's exception to
// running everything on one thread.
// The state the two threads share is this class's queue and its closing
// flag, guarded by `mutex_`; the store is touched only by the disk thread,
// everything else of the spool only by the io_context thread. The queue is
// bounded by its poster: the spool keeps the bytes of the jobs it posted
// within its memory bound and posts at most one read at a time.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/layer.h"
#include "agent/spool/segment_store.h"

namespace halvoren::agent::spool {

class DiskThread {
 public:
  // A job runs on the disk thread with the store and whether the spool is
  // closing (then a job should do only what keeps data: writes).
  using Job = std::function<void(SegmentStore& store, bool closing)>;

  explicit DiskThread(std::unique_ptr<SegmentStore> store);
  // Runs every job posted, then ends the thread (and closes the store).
  ~DiskThread();
  DiskThread(const DiskThread&) = delete;
  DiskThread& operator=(const DiskThread&) = delete;

  // Queues `job`. Thread-safe; called from the io_context thread.
  void Post(Job job);
  // From now on jobs run with closing = true.
  void BeginClose();

 private:
  void Run();

  std::unique_ptr<SegmentStore> store_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;  // guarded by mutex_
  bool closing_ = false;  // guarded by mutex_
  bool stop_ = false;     // guarded by mutex_
  std::thread thread_;    // started last, after everything it reads
};

}  // namespace halvoren::agent::spool
