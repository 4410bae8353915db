// SegmentSyncer: a thread that syncs the segment files the store has closed
// (and the directory that names them), so that a slow sync (a busy disk, a
// journal commit behind other files' data) never holds up the records the
// disk thread writes after it. The store hands it a duplicate of the closed
// file's descriptor and goes on at once.
//
// Threads: Sync is called from the disk thread; the syncing runs on the
// syncer's own thread. They share the queue, the failure and the stop flag,
// guarded by `mutex_`.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/layer.h"

namespace halvoren::agent::spool {

class SegmentSyncer {
 public:
  // A sync that failed: the file and the error number.
  struct Failure {
    std::string path;
    int error = 0;
  };

  // REQUIRES: `dir_fd` stays open until the syncer is destroyed.
  SegmentSyncer(int dir_fd, std::function<int(int fd)> fsync);
  // Syncs everything queued, then ends the thread.
  ~SegmentSyncer();
  SegmentSyncer(const SegmentSyncer&) = delete;
  SegmentSyncer& operator=(const SegmentSyncer&) = delete;

  // Takes `fd` (a descriptor of its own for the closed file `path`): syncs
  // it and the directory, then closes it.
  void Sync(int fd, std::string path);
  // The first sync that failed since the last call, if any.
  std::optional<Failure> TakeFailure();

 private:
  struct Job {
    int fd = -1;
    std::string path;
  };
  void Run();

  int dir_fd_;
  std::function<int(int fd)> fsync_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;            // guarded by mutex_
  std::optional<Failure> failure_;  // guarded by mutex_
  bool stop_ = false;               // guarded by mutex_
  std::thread thread_;              // started last, after everything it reads
};

}  // namespace halvoren::agent::spool
