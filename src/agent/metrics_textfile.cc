#include "agent/metrics_textfile.h"

#include <fmt/format.h>

#include <optional>

#include "utils/logger.h"
#include "utils/replace_file.h"

namespace halvoren::agent {

utils::Result<std::string> MapMetricsTextfile(const utils::IniDocument& doc) {
  std::optional<std::string> value = doc.Get(kMetricsSection, kMetricsTextfileKey);
  if (!value) return std::string();
  if (value->empty() || value->back() == '/') {
    return utils::Fail(fmt::format("key \"{}\" in [{}]: value \"{}\" is not a file path",
                                   kMetricsTextfileKey, kMetricsSection, *value));
  }
  return std::move(*value);
}

bool MetricsTextfile::Write(std::span<const MetricRow> rows, const MetricSources& sources) {
  text_.clear();
  AppendMetrics(text_, rows, sources);
  // The file is rewritten every report period: syncing each version to disk
  // would cost far more than it is worth for figures that are replaced soon.
  // It is the gateway's own output, often in a folder that every user may
  // write to: a link planted at its path is replaced, never followed (the
  // gateway may run as root).
  const utils::Status written =
      utils::ReplaceFile(path_, text_, /*durable=*/false, utils::LinkAtPath::kReplace);
  if (!written) {
    if (!failing_) utils::Logf("failed to write metrics textfile {}: {}", path_, written.error());
    failing_ = true;
    return false;
  }
  if (failing_) utils::Logf("metrics textfile {} written again", path_);
  failing_ = false;
  return true;
}

}  // namespace halvoren::agent
