// The gateway's counters and the state of its links as Prometheus metrics.
// Every metric is one row of a table (GatewayMetricRows): its name, help text,
// type, an optional fixed label and the getter that reads its value from a
// MetricSources snapshot. A new counter is one new row; rows that share a
// name form one family (one "# HELP" and "# TYPE"), wherever they stand.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "agent/counters.h"
#include "agent/layer.h"
#include "utils/function_ref.h"
#include "utils/prometheus_text.h"

namespace halvoren::agent {

// What the getters read: the counters and the figures of the moment, taken
// together between two suspension points.
struct MetricSources {
  const GatewayCounters& counters;
  size_t slaves_connected = 0;
  bool session_confirmed = false;
  // Bytes waiting for the data server, and seconds since nothing waited.
  size_t queued_bytes = 0;
  double undrained_seconds = 0;
  // The gateway's own process; nullopt when it could not be read.
  std::optional<uint64_t> resident_bytes = std::nullopt;
  std::optional<double> cpu_seconds = std::nullopt;
  double uptime_seconds = 0;
};

// Receives one sample of a row whose labels come from the data.
using MetricSampleSink =
    utils::FunctionRef<void(std::span<const utils::MetricLabel>, utils::MetricValue)>;

struct MetricRow {
  using ValueGetter = std::function<std::optional<utils::MetricValue>(const MetricSources&)>;
  using SamplesGetter = std::function<void(const MetricSources&, MetricSampleSink)>;

  // A row of one sample, with at most one fixed label.
  MetricRow(std::string_view name, std::string_view help, utils::MetricType type,
            utils::MetricLabel label, ValueGetter value)
      : name(name), help(help), type(type), label(label), value(std::move(value)) {}
  // A row of any number of samples, each with labels of its own.
  MetricRow(std::string_view name, std::string_view help, utils::MetricType type,
            SamplesGetter samples)
      : name(name), help(help), type(type), samples(std::move(samples)) {}

  std::string_view name;
  // Written once per family, from its first row; later rows may leave it
  // empty.
  std::string_view help;
  utils::MetricType type;
  // The one label of this row's sample; none when its name is empty.
  utils::MetricLabel label;
  // The row's one sample; nullopt leaves it out (a figure that could not be
  // read).
  ValueGetter value;
  // Instead of `value`: the samples of the row.
  SamplesGetter samples;
};

// The gateway's metrics, in the order they are written.
std::span<const MetricRow> GatewayMetricRows();
// The spool's metrics, written after those while the spool is on (their
// values come from MetricSources::counters.spool, which must then be set).
std::span<const MetricRow> SpoolMetricRows();

// Appends the metrics of `rows` in the text exposition format: per family
// (rows of one name, in the order of its first row) the help and type of its
// first row, then the samples of its rows in table order.
void AppendMetrics(std::string& out, std::span<const MetricRow> rows, const MetricSources& sources);

}  // namespace halvoren::agent
