// DiskThread: see disk_thread.h.
#include "agent/spool/disk_thread.h"

#include <exception>

#include "utils/logger.h"

namespace halvoren::agent::spool {

// Runs posted jobs one after another on a thread of its own. Post and the destructor change the
// queue or the stop flag under the mutex and then wake Run, which returns once it is stopping and
// the queue is empty.
DiskThread::DiskThread(std::unique_ptr<SegmentStore> store)
    : store_(std::move(store)), thread_([this] { Run(); }) {}

DiskThread::~DiskThread() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void DiskThread::Post(Job job) {
  {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void DiskThread::BeginClose() {
  const std::lock_guard lock(mutex_);
  closing_ = true;
}

void DiskThread::Run() {
  for (;;) {
    Job job;
    bool closing = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) break;  // stopping, and nothing left to do
      // The job is moved out so that it runs without the lock, and Post need not wait for the
      // disk.
      job = std::move(jobs_.front());
      jobs_.pop_front();
      closing = closing_;
    }
    try {
      job(*store_, closing);
    } catch (const std::exception& e) {
      utils::Logf("spool: disk job failed: {}", e.what());
    }
  }
  store_.reset();  // syncs and closes on this thread, after the last job
}

}  // namespace halvoren::agent::spool
