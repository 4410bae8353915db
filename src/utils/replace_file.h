// ReplaceFile: writes a whole file so that a reader sees either the old
// contents or the new ones, never a part: a temporary file beside the target
// is written and renamed over it. Used for the configuration's write-back
// and for the metrics textfile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvoren::utils {

// Writes `contents` to a new temporary file beside `path` (named
// "<target>.XXXXXX"), gives it the target's permission bits (0644 for a new
// file) and renames it over the target. With `durable`, the file and the
// rename are synced to disk first. A symbolic link at `path` is followed, so
// the link stays and its target is replaced. Returns the error text (such as
// "create /no/dir/x.XXXXXX: No such file or directory") on failure, when the
// temporary file is removed again, and nullopt on success.
std::optional<std::string> ReplaceFile(const std::string& path, std::string_view contents,
                                       bool durable);

}  // namespace halvoren::utils
