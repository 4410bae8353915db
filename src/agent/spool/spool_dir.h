// OpenSpoolDir: opens the spool's directory the one way it may be trusted:
// the gateway writes records there that it later sends as they are, so the
// directory must be a real directory (no symbolic link), owned by the
// gateway's effective user and writable by nobody else.
#pragma once

#include <string>

#include "agent/layer.h"
#include "utils/result.h"

namespace halvoren::agent {

// Opens `path` (O_DIRECTORY, O_NOFOLLOW) and checks it as said above.
// Returns the directory's fd (close-on-exec; the caller closes it), or a
// line naming the path and what is wrong, for example "/var/lib/x is
// writable by group or others (mode 0777)".
utils::Result<int> OpenSpoolDir(const std::string& path);

}  // namespace halvoren::agent
