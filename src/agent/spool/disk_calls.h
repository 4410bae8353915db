// DiskCalls: the system calls by which the spool changes its files, as a
// seam: production uses the system's, a test hands in one that fails the way
// a full or broken disk does (ENOSPC, EIO), which no portable test can cause
// for real, least of all as root.
#pragma once

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <functional>

#include "agent/layer.h"

namespace halvoren::agent::spool {

struct DiskCalls {
  std::function<ssize_t(int fd, const void* data, size_t size, off_t offset)> pwrite =
      [](int fd, const void* data, size_t size, off_t offset) {
        return ::pwrite(fd, data, size, offset);
      };
  std::function<int(int fd)> fsync = [](int fd) { return ::fsync(fd); };
  // Bytes free on the file system of `dir_fd` for an unprivileged user, or
  // -1 with errno set.
  std::function<long long(int dir_fd)> free_bytes = [](int dir_fd) -> long long {
    struct statvfs info {};
    if (::fstatvfs(dir_fd, &info) != 0) return -1;
    return static_cast<long long>(info.f_bavail) * static_cast<long long>(info.f_frsize);
  };
};

}  // namespace halvoren::agent::spool
