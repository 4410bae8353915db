// File helpers; see file_io.h.
#include "utils/file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace halvoren::utils {
namespace {

constexpr int kMaxSymlinkHops = 40;

}  // namespace

std::string SystemError(std::string_view operation, const std::string& path, int error) {
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += std::system_category().message(error);
  return text;
}

// Purely textual: "/x/y.ini" gives "/x", "/y.ini" gives "/", and "a/b/" gives "a/b".
std::string Dirname(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<std::string> ResolveSymlinks(const std::string& path) {
  std::string target = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT) return target;
      return Fail(SystemError("lstat", target, errno));
    }
    if (!S_ISLNK(st.st_mode)) return target;
    // Forty links may be followed; a forty-first is reported as a loop, which is what ends a cycle
    // such as a -> b -> a.
    if (hops == kMaxSymlinkHops) return Fail(SystemError("resolve", path, ELOOP));
    // Some file systems report size 0 for a link, hence the fallback of 255. The extra byte
    // exposes truncation: readlink cuts silently, so a completely filled buffer means the text may
    // be longer.
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0) return Fail(SystemError("readlink", target, errno));
    if (static_cast<size_t>(n) >= link.size()) {  // the link changed under us
      return Fail(SystemError("readlink", target, ENAMETOOLONG));
    }
    link.resize(static_cast<size_t>(n));
    if (link.front() == '/') {
      target = link;
    } else {
      // A relative link counts from the directory of the link itself, not the working directory:
      // "/etc/a/x.ini" linking to "../b.ini" becomes "/etc/a/../b.ini".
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
    // write may take fewer bytes than asked, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ReadAll(int fd, std::string& out) {
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Appends to what `out` already holds; after an error the bytes read so far remain in it.
    out.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace halvoren::utils
