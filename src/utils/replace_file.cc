// ReplaceFile: a temporary file renamed over the target; see replace_file.h.
#include "utils/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "utils/file_io.h"

namespace halvoren::utils {

Status ReplaceFile(const std::string& path, std::string_view contents, bool durable,
                   LinkAtPath links) {
  std::string target;
  mode_t mode = 0644;
  struct stat st {};
  if (links == LinkAtPath::kFollow) {
    Result<std::string> resolved = ResolveSymlinks(path);
    if (!resolved) return Fail(std::move(resolved.error()));
    target = std::move(*resolved);
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  } else {
    // The name itself is replaced: a link there is never resolved, and only
    // a regular file at the path lends its mode.
    target = path;
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }

  // mkostemp creates with O_CREAT | O_EXCL (a name taken by anything, a link
  // included, is skipped for another); O_NOFOLLOW says the same once more.
  const std::string pattern = target + ".XXXXXX";
  std::string temp = pattern;
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(SystemError("create", pattern, errno));

  const auto fail = [&](std::string_view operation, int fd_to_close) {
    const int saved = errno;
    if (fd_to_close >= 0) ::close(fd_to_close);
    ::unlink(temp.c_str());
    return Fail(SystemError(operation, operation == "rename" ? temp + " " + target : temp, saved));
  };
  if (!WriteAll(fd, contents)) return fail("write", fd);
  if (::fchmod(fd, mode) != 0) return fail("chmod", fd);
  if (durable && ::fsync(fd) != 0) return fail("sync", fd);
  if (::close(fd) != 0) return fail("close", -1);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("rename", -1);

  if (!durable) return Ok;
  // Make the rename itself durable; a failure here loses nothing written.
  const int dir = ::open(Dirname(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Ok;
}

}  // namespace halvoren::utils
