// OpenSpoolDir: see spool_dir.h.
#include "agent/spool/spool_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvoren::agent {

int OpenSpoolDir(const std::string& path, std::string& error) {
  if (path.empty()) {
    error = "no directory given";
    return -1;
  }
  struct stat link_info {};
  if (::lstat(path.c_str(), &link_info) != 0) {
    const int err = errno;
    error = err == ENOENT ? fmt::format("{} does not exist", path)
                          : fmt::format("{}: {}", path, std::strerror(err));
    return -1;
  }
  if (S_ISLNK(link_info.st_mode)) {
    error = fmt::format("{} is a symbolic link", path);
    return -1;
  }
  if (!S_ISDIR(link_info.st_mode)) {
    error = fmt::format("{} is not a directory", path);
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = fmt::format("{}: {}", path, std::strerror(errno));
    return -1;
  }
  // The checks that matter are made on what was opened, not on the name.
  struct stat info {};
  std::string problem;
  if (::fstat(fd, &info) != 0) {
    problem = fmt::format("{}: {}", path, std::strerror(errno));
  } else if (info.st_uid != ::geteuid()) {
    problem = fmt::format("{} is owned by uid {}, not by the gateway's user (uid {})", path,
                          info.st_uid, ::geteuid());
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    problem =
        fmt::format("{} is writable by group or others (mode {:04o})", path, info.st_mode & 07777);
  }
  if (!problem.empty()) {
    ::close(fd);
    error = std::move(problem);
    return -1;
  }
  return fd;
}

}  // namespace halvoren::agent
