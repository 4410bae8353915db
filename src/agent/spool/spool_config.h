// The optional "SPOOL" section of the configuration: whether what the
// gateway cannot send now is kept (in memory, and on disk when `dir` is set)
// instead of dropped, and within which bounds. Off by default.
//   enabled         true / false (also yes/no, on/off, 1/0); default false
//   memory_bytes    bytes held in memory first; default 64 MiB
//   dir             optional: beyond memory, segment files here, kept across
//                   a restart; a directory of the gateway's user that no one
//                   else may write to (see spool_dir.h)
//   disk_bytes      cap on the spool's files in `dir`; default 1 GiB
//   min_free_bytes  the spool writes nothing that would leave less than this
//                   free on the file system of `dir`; default 256 MiB, so
//                   that the spool is never what fills a disk that the host's
//                   logs and databases share (0: no floor)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/layer.h"
#include "utils/ini_document.h"
#include "utils/result.h"

namespace halvoren::agent {

inline constexpr std::string_view kSpoolSection = "SPOOL";

struct SpoolSettings {
  bool enabled = false;
  uint64_t memory_bytes = uint64_t{64} << 20;
  std::string dir;  // empty: memory only
  uint64_t disk_bytes = uint64_t{1} << 30;
  uint64_t min_free_bytes = uint64_t{256} << 20;

  bool operator==(const SpoolSettings&) const = default;
};

// Maps section "SPOOL" of `document` (defaults for what is absent). When the
// spool is enabled and `dir` is set, checks the directory (OpenSpoolDir).
// Fails with the text of a setting that cannot work, for example
// `key "dir" in [SPOOL]: /x is a symbolic link`. Keys other than "enabled"
// are not read when the spool is off.
utils::Result<SpoolSettings> MapSpool(const utils::IniDocument& document);

}  // namespace halvoren::agent
