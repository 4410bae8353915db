// TempDir: a fresh directory for a test that works with real files and
// sockets, removed with everything in it when it goes; and the few file
// helpers such tests share (write, read back, list).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace halvoren::testing {

class TempDir {
 public:
  // Creates "/tmp/halvoren-<prefix>-XXXXXX" (throws when it cannot). Kept
  // under /tmp whatever TMPDIR says, so that the path of a Unix socket
  // inside stays within its 108 bytes.
  explicit TempDir(const std::string& prefix = "it");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Creates or replaces the file at `path` with exactly `text`.
void WriteFile(const std::string& path, const std::string& text);
// The bytes of the file at `path`; empty when it does not exist.
std::string ReadFile(const std::string& path);
// The names of the entries of `dir`, sorted (to see leftover temporary files).
std::vector<std::string> EntriesOf(const std::filesystem::path& dir);

}  // namespace halvoren::testing
