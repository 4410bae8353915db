// ReplaceFile: a temporary file renamed over the target; see replace_file.h.
#include "utils/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace halvoren::utils {
namespace {

constexpr int kMaxSymlinkHops = 40;

std::string Dirname(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Follows symbolic links at `path` (a missing final target is fine: it is
// where the file will be created). Returns false and sets `error` on failure.
bool ResolveSymlinks(const std::string& path, std::string& target, std::string& error) {
  target = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT) return true;
      error = SystemError("lstat", target, errno);
      return false;
    }
    if (!S_ISLNK(st.st_mode)) return true;
    if (hops == kMaxSymlinkHops) {
      error = SystemError("resolve", path, ELOOP);
      return false;
    }
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0) {
      error = SystemError("readlink", target, errno);
      return false;
    }
    if (static_cast<size_t>(n) >= link.size()) {  // the link changed under us
      error = SystemError("readlink", target, ENAMETOOLONG);
      return false;
    }
    link.resize(static_cast<size_t>(n));
    if (link.front() == '/') {
      target = link;
    } else {
      std::string joined = Dirname(target);
      joined += '/';
      joined += link;
      target = std::move(joined);
    }
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string SystemError(std::string_view operation, const std::string& path, int error) {
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += std::system_category().message(error);
  return text;
}

std::optional<std::string> ReplaceFile(const std::string& path, std::string_view contents,
                                       bool durable) {
  std::string target;
  std::string error;
  if (!ResolveSymlinks(path, target, error)) return error;

  mode_t mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  const std::string pattern = target + ".XXXXXX";
  std::string temp = pattern;
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return SystemError("create", pattern, errno);

  const auto fail = [&](std::string_view operation, int fd_to_close) {
    const int saved = errno;
    if (fd_to_close >= 0) ::close(fd_to_close);
    ::unlink(temp.c_str());
    return SystemError(operation, operation == "rename" ? temp + " " + target : temp, saved);
  };
  if (!WriteAll(fd, contents)) return fail("write", fd);
  if (::fchmod(fd, mode) != 0) return fail("chmod", fd);
  if (durable && ::fsync(fd) != 0) return fail("sync", fd);
  if (::close(fd) != 0) return fail("close", -1);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("rename", -1);

  if (!durable) return std::nullopt;
  // Make the rename itself durable; a failure here loses nothing written.
  const int dir = ::open(Dirname(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

}  // namespace halvoren::utils
