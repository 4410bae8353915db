// PinnedFile: see pinned_file.h.
//
// Every step after the path is resolved works relative to one descriptor of
// the file's directory and never follows a link at the file's name
// (O_NOFOLLOW, AT_SYMLINK_NOFOLLOW, renameat replacing the name itself), so
// what is checked is what is read and what is replaced.
#include "utils/pinned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "utils/file_io.h"

namespace halvoren::utils {
namespace {

constexpr int kTempNameAttempts = 64;

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now, reporting the result (a delayed write error shows here).
  int Close() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

 private:
  int fd_;
};

std::string Basename(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SameFile(const struct stat& st, dev_t device, ino_t inode) {
  return st.st_dev == device && st.st_ino == inode;
}

// Whether the gateway may write the file: some write bit is set and the
// system grants write access to this process.
bool Writable(int dir_fd, const std::string& name, const struct stat& st) {
  if ((st.st_mode & 0222) == 0) return false;  // read-only, even for root
  return ::faccessat(dir_fd, name.c_str(), W_OK, AT_EACCESS) == 0;
}

// Creates a new, empty file beside `name` in `dir_fd` with a name of its
// own, never following a link. Sets `temp_name`.
int CreateTemp(int dir_fd, const std::string& name, std::string& temp_name) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    temp_name = name + "." + std::to_string(random() % 1000000000ULL) + ".tmp";
    const int fd = ::openat(dir_fd, temp_name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

Result<PinnedFile> PinnedFile::Open(const std::string& path, std::string& content) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return Fail(SystemError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SystemError("stat", path, errno));
  content.clear();
  if (!ReadAll(fd.get(), content)) return Fail(SystemError("read", path, errno));
  struct stat link {};
  const bool via_link = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  return PinnedFile(path, via_link, st.st_dev, st.st_ino);
}

PinnedFile::Report PinnedFile::Rewrite(Edit edit) {
  const auto refused = [](std::string text) { return Report{Outcome::kRefused, std::move(text)}; };
  const auto failed = [](std::string text) { return Report{Outcome::kFailed, std::move(text)}; };
  const std::string replaced = path_ + " is no longer the file read at start-up";

  // Links are resolved now, not when the file was read: a link that stood at
  // the path then and still leads to the same file is followed; a link
  // planted since is refused, whatever it leads to.
  struct stat link {};
  if (!via_link_ && ::lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    return refused(replaced);
  }
  Result<std::string> resolved = ResolveSymlinks(path_);
  if (!resolved) return failed(std::move(resolved.error()));
  const std::string target = std::move(*resolved);
  const std::string name = Basename(target);
  FileDescriptor dir(::open(Dirname(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return failed(SystemError("open", Dirname(target), errno));

  FileDescriptor current(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!current.ok()) {
    if (errno == ELOOP || errno == ENOENT) return refused(replaced);
    return failed(SystemError("open", target, errno));
  }
  struct stat st {};
  if (::fstat(current.get(), &st) != 0) return failed(SystemError("stat", target, errno));
  if (!S_ISREG(st.st_mode) || !SameFile(st, device_, inode_)) return refused(replaced);

  std::string content;
  if (!ReadAll(current.get(), content)) return failed(SystemError("read", target, errno));
  current.Close();
  Result<std::optional<std::string>> edit_result = edit(content);
  if (!edit_result) return refused(std::move(edit_result.error()));
  const std::optional<std::string>& edited = *edit_result;
  if (!edited || *edited == content) return Report{Outcome::kUnchanged, {}};
  if (!Writable(dir.get(), name, st)) return Report{Outcome::kReadOnly, {}};

  std::string temp_name;
  FileDescriptor temp(CreateTemp(dir.get(), name, temp_name));
  const std::string temp_path = Dirname(target) + "/" + temp_name;
  if (!temp.ok()) return failed(SystemError("create", temp_path, errno));
  const auto fail_and_remove = [&](std::string_view operation, const std::string& what) {
    const int saved = errno;
    temp.Close();
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
    return failed(SystemError(operation, what, saved));
  };
  if (!WriteAll(temp.get(), *edited)) return fail_and_remove("write", temp_path);
  // Owner first: a change of owner clears the set-id bits that the mode
  // then restores.
  if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(temp.get(), st.st_uid, st.st_gid) != 0) {
    return fail_and_remove("chown", temp_path);
  }
  if (::fchmod(temp.get(), st.st_mode & 07777) != 0) return fail_and_remove("chmod", temp_path);
  if (::fsync(temp.get()) != 0) return fail_and_remove("sync", temp_path);
  struct stat written {};
  if (::fstat(temp.get(), &written) != 0) return fail_and_remove("stat", temp_path);
  if (temp.Close() != 0) return fail_and_remove("close", temp_path);

  // The name is checked once more just before it is replaced.
  struct stat again {};
  if (::fstatat(dir.get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameFile(again, device_, inode_)) {
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
    return refused(replaced);
  }
  if (::renameat(dir.get(), temp_name.c_str(), dir.get(), name.c_str()) != 0) {
    return fail_and_remove("rename", temp_path + " " + target);
  }
  ::fsync(dir.get());  // the rename itself made durable; a failure loses nothing
  // The new file is the one pinned from now on.
  device_ = written.st_dev;
  inode_ = written.st_ino;
  return Report{Outcome::kWritten, {}};
}

}  // namespace halvoren::utils
