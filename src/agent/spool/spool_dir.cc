// OpenSpoolDir: see spool_dir.h.
#include "agent/spool/spool_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvoren::agent {

utils::Result<int> OpenSpoolDir(const std::string& path) {
  if (path.empty()) return utils::Fail("no directory given");
  struct stat link_info {};
  // lstat reports on a link itself where stat would follow it, which the symbolic link test below
  // depends on.
  if (::lstat(path.c_str(), &link_info) != 0) {
    const int err = errno;
    return utils::Fail(err == ENOENT ? fmt::format("{} does not exist", path)
                                     : fmt::format("{}: {}", path, std::strerror(err)));
  }
  if (S_ISLNK(link_info.st_mode)) return utils::Fail(fmt::format("{} is a symbolic link", path));
  if (!S_ISDIR(link_info.st_mode)) return utils::Fail(fmt::format("{} is not a directory", path));
  // The name may have changed since lstat: O_NOFOLLOW fails if its last component is now a link,
  // and O_DIRECTORY if it is no longer a directory.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return utils::Fail(fmt::format("{}: {}", path, std::strerror(errno)));
  // The checks that matter are made on what was opened, not on the name.
  struct stat info {};
  std::string problem;
  // From here a failure only fills `problem`, so that one exit below closes the descriptor for all
  // of them.
  if (::fstat(fd, &info) != 0) {
    problem = fmt::format("{}: {}", path, std::strerror(errno));
  } else if (info.st_uid != ::geteuid()) {
    problem = fmt::format("{} is owned by uid {}, not by the gateway's user (uid {})", path,
                          info.st_uid, ::geteuid());
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // The mask drops the file type bits from the mode: a directory's 040777 is shown as 0777.
    problem =
        fmt::format("{} is writable by group or others (mode {:04o})", path, info.st_mode & 07777);
  }
  if (!problem.empty()) {
    ::close(fd);
    return utils::Fail(std::move(problem));
  }
  return fd;
}

}  // namespace halvoren::agent
