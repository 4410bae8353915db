// SegmentSyncer: see segment_syncer.h.
#include "agent/spool/segment_syncer.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace halvoren::agent::spool {

// Each closed file's descriptor passes through one queue to this thread, which syncs and closes
// them in order, with the mutex released during the disk calls so that queuing never waits for a
// sync.
SegmentSyncer::SegmentSyncer(int dir_fd, std::function<int(int fd)> fsync)
    : dir_fd_(dir_fd), fsync_(std::move(fsync)), thread_([this] { Run(); }) {}

SegmentSyncer::~SegmentSyncer() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void SegmentSyncer::Sync(int fd, std::string path) {
  {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(Job{.fd = fd, .path = std::move(path)});
  }
  wake_.notify_one();
}

std::optional<SegmentSyncer::Failure> SegmentSyncer::TakeFailure() {
  const std::lock_guard lock(mutex_);
  return std::exchange(failure_, std::nullopt);
}

void SegmentSyncer::Run() {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and everything is synced
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The directory is synced only once the file itself is, and a failure of either fails the job.
    const bool synced = fsync_(job.fd) == 0 && fsync_(dir_fd_) == 0;
    // Read before close, which may overwrite errno.
    const int error = errno;
    ::close(job.fd);
    if (!synced) {
      const std::lock_guard lock(mutex_);
      // Until TakeFailure empties the slot, later failures are discarded and the first stays.
      if (!failure_) failure_ = Failure{.path = std::move(job.path), .error = error};
    }
  }
}

}  // namespace halvoren::agent::spool
