// ConfigFile: the gateway's INI file as read at start-up, and the write-back
// of the one key the gateway changes, "inst_id" (the instance id that the
// data server assigns, used at the next start).
//
// The write-back goes only into the file read at start-up (see PinnedFile),
// reads that file again and changes nothing but "inst_id", so an operator's
// edits since start-up are kept; it writes nothing when the value is already
// there, and leaves a read-only file alone.
#pragma once

#include <cstdint>
#include <string>

#include "agent/layer.h"
#include "utils/ini_document.h"
#include "utils/pinned_file.h"
#include "utils/result.h"

namespace halvoren::agent {

class ConfigFile {
 public:
  // Reads and parses the file at `path`. The error reads as IniDocument::Load's.
  static utils::Result<ConfigFile> Load(const std::string& path);

  // The document as read at start-up.
  const utils::IniDocument& document() const { return document_; }
  const std::string& path() const { return file_.path(); }

  // Writes `instance_id` as "inst_id" of the "HALVOREN" section into the
  // file as it is now. Logs why when it writes nothing for any reason but an
  // unchanged value; the gateway goes on either way.
  utils::PinnedFile::Outcome SaveInstanceId(int16_t instance_id);

 private:
  ConfigFile(utils::PinnedFile file, utils::IniDocument document)
      : file_(std::move(file)), document_(std::move(document)) {}

  utils::PinnedFile file_;
  utils::IniDocument document_;
};

}  // namespace halvoren::agent
