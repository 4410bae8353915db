// ReplaceFile: writes a whole file so that a reader sees either the old
// contents or the new ones, never a part: a temporary file beside the target
// is written and renamed over it. Used for the metrics textfile (which never
// follows a link at its path) and by IniDocument::Save.
#pragma once

#include <string>
#include <string_view>

#include "utils/result.h"

namespace halvoren::utils {

// What ReplaceFile does with a symbolic link found at the path.
enum class LinkAtPath {
  // The link is followed: the link stays and its target is replaced.
  kFollow,
  // The link itself is replaced by the new file; whatever it points to is
  // neither read nor written. For the gateway's own output in a folder that
  // others may write to (a link planted there must not redirect the write).
  kReplace,
};

// Writes `contents` to a new temporary file beside the target (named
// "<target>.XXXXXX", created with O_EXCL and O_NOFOLLOW, so a name that is
// already taken, a link included, is never opened), gives it the target's
// permission bits (0644 for a new file, and with kReplace for anything at the
// path that is not a regular file) and renames it over the target. With
// `durable`, the file and the rename are synced to disk first. On failure
// the temporary file is removed again and the error text is returned (such
// as "create /no/dir/x.XXXXXX: No such file or directory").
Status ReplaceFile(const std::string& path, std::string_view contents, bool durable,
                   LinkAtPath links = LinkAtPath::kFollow);

}  // namespace halvoren::utils
