// Small helpers for reading and writing files through descriptors, with
// error texts in the form the gateway logs ("open /x/y.ini: No such file or
// directory").
#pragma once

#include <string>
#include <string_view>

#include "utils/result.h"

namespace halvoren::utils {

// "<operation> <path>: <the system's text for error>".
std::string SystemError(std::string_view operation, const std::string& path, int error);

// The directory part of `path`: "." for a bare name, "/" for a name in the
// root directory.
std::string Dirname(const std::string& path);

// Follows symbolic links at `path` until a name that is not a link (a
// missing final target is fine: it is where a file would be created).
// Returns that name, or the error text (a loop of links included).
Result<std::string> ResolveSymlinks(const std::string& path);

// Writes all of `data` to `fd`, retrying after interruptions. False on error
// (errno tells which).
bool WriteAll(int fd, std::string_view data);

// Reads `fd` to its end into `out`. False on error (errno tells which).
bool ReadAll(int fd, std::string& out);

}  // namespace halvoren::utils
