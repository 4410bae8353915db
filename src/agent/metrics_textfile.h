// MetricsTextfile: the gateway's metrics in one file that a node exporter's
// textfile collector reads, replaced whole on each write so that a reader
// never sees half of one. A symbolic link at the path is replaced by the
// file, never written through. The file is named in the configuration's
// optional section "METRICS" (key "textfile").
#pragma once

#include <span>
#include <string>

#include "agent/layer.h"
#include "agent/metrics.h"
#include "utils/ini_document.h"
#include "utils/result.h"

namespace halvoren::agent {

inline constexpr const char* kMetricsSection = "METRICS";
inline constexpr const char* kMetricsTextfileKey = "textfile";

// The "textfile" key of section METRICS: the file's path, empty when the
// section or the key is absent (no metrics file). Fails for a key that names
// no file.
utils::Result<std::string> MapMetricsTextfile(const utils::IniDocument& doc);

class MetricsTextfile {
 public:
  explicit MetricsTextfile(std::string path) : path_(std::move(path)) {}

  // Writes the metrics of `rows` to the file. A failure is logged when it
  // ends a run of successful writes ("failed to write metrics textfile PATH:
  // REASON"), and the first success after failures is logged ("metrics
  // textfile PATH written again"); failures in between are not, so a folder
  // that is gone does not fill the log. Returns whether the file was written.
  bool Write(std::span<const MetricRow> rows, const MetricSources& sources);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string text_;  // reused from one write to the next
  bool failing_ = false;
};

}  // namespace halvoren::agent
