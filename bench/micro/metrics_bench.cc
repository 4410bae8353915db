// What the metrics file costs per report period: formatting the gateway's
// metrics, and formatting them and replacing the file in a temporary folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "agent/metrics.h"
#include "agent/metrics_textfile.h"

namespace {

using halvoren::agent::GatewayCounters;
using halvoren::agent::MetricSources;

// Gives the counters many-digit values, so the formatted numbers are long, and four server request
// entries, since operator[] adds one per category.
GatewayCounters BusyCounters() {
  GatewayCounters c;
  c.slaves_total = 10000;
  for (uint64_t& n : c.commands) n = 123456789;
  c.link.frames_sent = 987654321;
  c.link.bytes_sent = 123456789012;
  for (uint16_t category : {1, 500, 721, 722}) c.link.server_requests[{category, 1}] = 42;
  return c;
}

MetricSources Sources(const GatewayCounters& c) {
  return MetricSources{.counters = c,
                       .slaves_connected = 9000,
                       .session_confirmed = true,
                       .resident_bytes = uint64_t{50} << 20,
                       .cpu_seconds = 1234.56,
                       .uptime_seconds = 86400.123};
}

void BM_FormatMetrics(benchmark::State& state) {
  const GatewayCounters counters = BusyCounters();
  const MetricSources sources = Sources(counters);
  std::string text;
  for (auto _ : state) {
    // Emptied but reused, so output does not pile up from round to round and storage already grown
    // can serve again.
    text.clear();
    halvoren::agent::AppendMetrics(text, halvoren::agent::GatewayMetricRows(), sources);
    benchmark::DoNotOptimize(text.data());
  }
  // Takes the length left by the last round for every round, as the sources stay the same
  // throughout.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FormatMetrics);

void BM_WriteMetricsTextfile(benchmark::State& state) {
  // mkdtemp overwrites the six X characters in place, so pattern must be writable and afterwards
  // holds the new folder's name, which the file path and the removal below rely on.
  std::string pattern = (std::filesystem::temp_directory_path() / "metrics_bench.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const GatewayCounters counters = BusyCounters();
  const MetricSources sources = Sources(counters);
  halvoren::agent::MetricsTextfile file(pattern + "/halvoren.prom");
  for (auto _ : state) {
    if (!file.Write(halvoren::agent::GatewayMetricRows(), sources)) {
      state.SkipWithError("write failed");
      // SkipWithError does not leave the loop by itself; break rather than return lets the folder
      // still be removed.
      break;
    }
  }
  std::filesystem::remove_all(pattern);
}
BENCHMARK(BM_WriteMetricsTextfile);

}  // namespace
