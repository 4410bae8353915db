// ConfigFile: see config_file.h.
#include "agent/config_file.h"

#include <fmt/format.h>

#include <optional>

#include "agent/config.h"
#include "utils/logger.h"

namespace halvoren::agent {

// The opened file and the document parsed from its text are kept together, so a later save goes
// through the same PinnedFile. A parse error gets the path put in front here; an open error is
// passed on as it came.
utils::Result<ConfigFile> ConfigFile::Load(const std::string& path) {
  std::string text;
  utils::Result<utils::PinnedFile> file = utils::PinnedFile::Open(path, text);
  if (!file) return utils::Fail(std::move(file.error()));
  utils::Result<utils::IniDocument> document = utils::IniDocument::Parse(text);
  if (!document) return utils::Fail(path + ": " + document.error());
  return ConfigFile(std::move(*file), std::move(*document));
}

// Works on a fresh parse of the text that Rewrite hands to `edit`, and leaves document_ alone:
// document() still shows the start-up value after a successful save.
utils::PinnedFile::Outcome ConfigFile::SaveInstanceId(int16_t instance_id) {
  using NewText = std::optional<std::string>;
  const auto edit = [&](std::string_view current) -> utils::Result<NewText> {
    utils::Result<utils::IniDocument> document = utils::IniDocument::Parse(current);
    // An operator's half-finished edit is not overwritten.
    if (!document) return utils::Fail(file_.path() + ": " + document.error());
    // An empty optional means there is no new text: with "007" in the file and 7 assigned, the
    // operator's spelling stays.
    if (HoldsInstanceId(*document, instance_id)) return NewText();
    SetInstanceId(*document, instance_id);
    return NewText(document->Text());
  };
  const utils::PinnedFile::Report result = file_.Rewrite(edit);
  switch (result.outcome) {
    case utils::PinnedFile::Outcome::kWritten:
    case utils::PinnedFile::Outcome::kUnchanged:
      break;
    case utils::PinnedFile::Outcome::kReadOnly:
      utils::Logf("config file {} is read-only: inst_id {} not saved", file_.path(), instance_id);
      break;
    case utils::PinnedFile::Outcome::kRefused:
    case utils::PinnedFile::Outcome::kFailed:
      utils::Logf("failed to save config file: {}", result.error);
      break;
  }
  return result.outcome;
}

}  // namespace halvoren::agent
