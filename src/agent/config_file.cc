// ConfigFile: see config_file.h.
#include "agent/config_file.h"

#include <fmt/format.h>

#include "agent/config.h"
#include "utils/logger.h"

namespace halvoren::agent {

std::optional<ConfigFile> ConfigFile::Load(const std::string& path, std::string& error) {
  std::string text;
  std::optional<utils::PinnedFile> file = utils::PinnedFile::Open(path, text, error);
  if (!file) return std::nullopt;
  std::optional<utils::IniDocument> document = utils::IniDocument::Parse(text, error);
  if (!document) {
    error = path + ": " + error;
    return std::nullopt;
  }
  return ConfigFile(std::move(*file), std::move(*document));
}

utils::PinnedFile::Outcome ConfigFile::SaveInstanceId(int16_t instance_id) {
  const auto edit = [&](std::string_view current,
                        std::string& error) -> std::optional<std::string> {
    std::optional<utils::IniDocument> document = utils::IniDocument::Parse(current, error);
    if (!document) {
      // An operator's half-finished edit is not overwritten.
      error = file_.path() + ": " + error;
      return std::nullopt;
    }
    if (HoldsInstanceId(*document, instance_id)) return std::nullopt;
    SetInstanceId(*document, instance_id);
    return document->Text();
  };
  const utils::PinnedFile::Result result = file_.Rewrite(edit);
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
