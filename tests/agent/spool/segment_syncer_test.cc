// The syncer of closed segments: a sync that blocks holds up nobody who
// hands it more, every file handed to it is synced and closed before it is
// destroyed, and the first failure is reported.
#include "agent/spool/segment_syncer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace halvoren::agent::spool {
namespace {

// A descriptor of /dev/null, to be handed over and closed by the syncer.
int NewFd() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

constexpr int kDirFd = 1000000;  // never a real descriptor: only passed to the fake

TEST(SegmentSyncerTest, ABlockedSyncHoldsUpNoOneAndEveryFileIsSyncedBeforeTheEnd) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::vector<int> synced;  // guarded by mutex
  std::vector<int> fds;
  {
    SegmentSyncer syncer(kDirFd, [&](int fd) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return released; });
      if (fd != kDirFd) synced.push_back(fd);
      return 0;
    });
    for (int i = 0; i < 3; ++i) {
      fds.push_back(NewFd());
      ASSERT_GE(fds.back(), 0);
      // Returns although the syncs wait for the release.
      syncer.Sync(fds.back(), "segment-" + std::to_string(i));
    }
    {
      const std::lock_guard lock(mutex);
      EXPECT_TRUE(synced.empty());
      released = true;
    }
    changed.notify_all();
  }  // the destructor waits for every sync queued
  EXPECT_EQ(synced, fds) << "each file synced, in the order handed over";
  for (int fd : fds) EXPECT_FALSE(IsOpen(fd)) << "closed after its sync";
}

TEST(SegmentSyncerTest, TheFirstFailureIsReported) {
  std::set<int> failing;
  std::vector<int> fds = {NewFd(), NewFd(), NewFd()};
  failing = {fds[1], fds[2]};
  std::optional<SegmentSyncer::Failure> failure;
  {
    SegmentSyncer syncer(kDirFd, [&](int fd) {
      if (failing.contains(fd)) {
        errno = fd == fds[1] ? EIO : ENOSPC;
        return -1;
      }
      return 0;
    });
    EXPECT_FALSE(syncer.TakeFailure().has_value());
    for (size_t i = 0; i < fds.size(); ++i) syncer.Sync(fds[i], "segment-" + std::to_string(i));
    // Wait for the failure, bounded.
    for (int i = 0; i < 10000 && !failure; ++i) {
      failure = syncer.TakeFailure();
      if (!failure) ::usleep(1000);
    }
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->path, "segment-1");
  EXPECT_EQ(failure->error, EIO);
  for (int fd : fds) EXPECT_FALSE(IsOpen(fd)) << "closed, synced or not";
}

}  // namespace
}  // namespace halvoren::agent::spool
