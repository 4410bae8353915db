// PinnedFile: a file read once and rewritten later, remembered by what it is
// (device and inode) rather than by its name. A rewrite goes to that very
// file or nowhere: when the path has come to name another file, or a link
// has been planted where the file was, the rewrite is refused. The content is
// read again at rewrite time, so edits made since are kept, and the new file
// takes the old one's owner, group and permission bits. A file without write
// permission is left as it is.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/function_ref.h"
#include "utils/result.h"

namespace halvoren::utils {

class PinnedFile {
 public:
  // Reads the file at `path` into `content` and remembers which file it was.
  // Links at the path are followed: the operator may keep the file anywhere
  // and name it through a link; a link that appears at the path later is not.
  // The error is the system's ("open /x/y.ini: No such file or directory",
  // "read /x: Is a directory").
  static utils::Result<PinnedFile> Open(const std::string& path, std::string& content);

  enum class Outcome {
    kWritten,    // the file was replaced by the edited content
    kUnchanged,  // the edit left the content as it was: nothing written
    kReadOnly,   // the file has no write permission for the gateway: left alone
    kRefused,    // the path no longer names the pinned file, or the edit failed
    kFailed,     // the system refused a step of the rewrite: the file is unchanged
  };
  // What a Rewrite did.
  struct Report {
    Outcome outcome;
    std::string error;  // what went wrong, for kRefused and kFailed
  };

  // Given the file's current content, returns the new content, or nullopt to
  // leave the file as it is; fails (with the reason) to refuse.
  using Edit = FunctionRef<utils::Result<std::optional<std::string>>(std::string_view current)>;

  // Reads the pinned file again through its path, as the path resolves now,
  // and replaces it atomically with what `edit` makes of its content: a new
  // file beside it with its owner, group and permission bits, synced, then
  // renamed over it. Nothing is written when the path now names another file
  // or a link planted in its place, when the file is read-only, or when the
  // edit changes nothing or fails. After a rewrite the new file is the
  // pinned one.
  Report Rewrite(Edit edit);

  const std::string& path() const { return path_; }

 private:
  PinnedFile(std::string path, bool via_link, dev_t device, ino_t inode)
      : path_(std::move(path)), via_link_(via_link), device_(device), inode_(inode) {}

  std::string path_;
  bool via_link_;  // the path was a symbolic link when the file was read
  dev_t device_;
  ino_t inode_;
};

}  // namespace halvoren::utils
