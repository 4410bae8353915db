/*
 * Turns the gateway's counters and momentary figures into metrics text from two constant tables of
 * rows. A row carries a family name, help text and type, and either a function that reads one
 * value from a MetricSources or a function that hands several labelled samples to a sink.
 * AppendMetrics walks a table, opens each family once and gathers its samples from wherever its
 * rows stand. Nothing here keeps state between calls: the figures come in with the sources and the
 * text goes to the caller's string. The spool's rows reach their figures through a pointer that
 * may be null, and then yield no sample.
 */
#include "agent/metrics.h"

#include <string>

#include "agent/command/vocabulary.h"

namespace halvoren::agent {
namespace {

using utils::MetricLabel;
using utils::MetricValue;
using Sources = MetricSources;
// A counter is a total that accumulates, so its reader works with differences between two
// readings. In both tables the names of counters end in _total and those of gauges do not; a new
// row should keep to that.
constexpr utils::MetricType kCounter = utils::MetricType::kCounter;
// A gauge is a figure of the moment and may fall again, as queued bytes do when the link drains.
constexpr utils::MetricType kGauge = utils::MetricType::kGauge;

// The data server's requests, one sample per (category, method) seen.
void ServerRequests(const Sources& s, MetricSampleSink sink) {
  // Pairs not received yet have no entry, so no zero samples appear for them. While the tally is
  // empty the sink is not called at all, and AppendMetrics writes the family without samples.
  for (const auto& [code, n] : s.counters.link.server_requests) {
    // Both numbers become named strings so that their text outlives the sink call, whether or not
    // a label copies it. A request 500/20 gives category "500" and method "20".
    const std::string category = std::to_string(code.first);
    // The braces allow only a widening conversion: a code type whose values might not fit in
    // unsigned would fail to compile instead of being cut silently.
    const std::string method = std::to_string(unsigned{code.second});
    // The array lives for one turn of the loop, so a sink must finish with the labels before it
    // returns.
    const MetricLabel labels[] = {{"category", category}, {"method", method}};
    sink(labels, n);
  }
}

// The slave commands, one sample per command of the vocabulary.
void CommandCounts(const Sources& s, MetricSampleSink sink) {
  // The callback borrows the sink, which is a parameter of this call, so it may be used only until
  // CommandCounts returns.
  command::ForEachCommandCount(s.counters.commands, [&sink](std::string_view key, uint64_t n) {
    const MetricLabel labels[] = {{"command", key}};
    sink(labels, n);
  });
}

// clang-format off
const MetricRow kRows[] = {
  {"halvoren_uptime_seconds", "Seconds since the gateway started.", kGauge, {},
   [](const Sources& s) { return s.uptime_seconds; }},
  {"halvoren_slaves_connected", "Slave connections open now.", kGauge, {},
   [](const Sources& s) { return s.slaves_connected; }},
  {"halvoren_slaves_accepted_total", "Slave connections accepted.", kCounter, {},
   [](const Sources& s) { return s.counters.slaves_total; }},
  {"halvoren_handshakes_refused_total", "Slave connections whose first message was not a valid handshake.", kCounter, {},
   [](const Sources& s) { return s.counters.handshakes_refused; }},
  {"halvoren_commands_total", "Slave commands carried out, by command; an unknown command ends its slave.", kCounter,
   CommandCounts},
  {"halvoren_decode_failures_total", "Command parameters that were not valid JSON (carried out with zero values).", kCounter, {},
   [](const Sources& s) { return s.counters.decode_failures; }},
  {"halvoren_commands_dropped_total", "Slave commands read and dropped, by reason.", kCounter, {"reason", "no_session"},
   [](const Sources& s) { return s.counters.dropped_no_session; }},
  {"halvoren_frames_sent_total", "Frames written to the data server, over every connection.", kCounter, {},
   [](const Sources& s) { return s.counters.link.frames_sent; }},
  {"halvoren_bytes_sent_total", "Bytes written to the data server, over every connection.", kCounter, {},
   [](const Sources& s) { return s.counters.link.bytes_sent; }},
  {"halvoren_link_writes_total", "Write system calls that sent bytes to the data server.", kCounter, {},
   [](const Sources& s) { return s.counters.link.link_writes; }},
  {"halvoren_requests_oversized_total", "Requests over 8192 bytes, logged and left out.", kCounter, {},
   [](const Sources& s) { return s.counters.requests_oversized; }},
  {"halvoren_frames_dropped_total", "Frames for the data server dropped, by reason.", kCounter, {"reason", "stall"},
   [](const Sources& s) { return s.counters.link.frames_dropped; }},
  {"halvoren_bytes_dropped_total", "Bytes for the data server dropped, by reason.", kCounter, {"reason", "stall"},
   [](const Sources& s) { return s.counters.link.bytes_dropped; }},
  {"halvoren_reconnections_total", "Data server connections opened after a broken one.", kCounter, {},
   [](const Sources& s) { return s.counters.reconnections; }},
  {"halvoren_server_requests_total", "Requests received from the data server, by category and method.", kCounter,
   ServerRequests},
  {"halvoren_frames_dropped_total", "", kCounter, {"reason", "abandoned"},
   [](const Sources& s) { return s.counters.link.frames_abandoned; }},
  {"halvoren_bytes_dropped_total", "", kCounter, {"reason", "abandoned"},
   [](const Sources& s) { return s.counters.link.bytes_abandoned; }},
  {"halvoren_bytes_unsent_at_close_total", "Bytes the kernel still held for the data server when the gateway closed a connection.", kCounter, {},
   [](const Sources& s) { return s.counters.link.bytes_unsent_at_close; }},
  {"halvoren_transactions_total", "Finished transactions from slaves, by what became of them.", kCounter, {"outcome", "sent"},
   [](const Sources& s) { return s.counters.link.transactions_sent; }},
  {"halvoren_transactions_total", "", kCounter, {"outcome", "dropped_no_session"},
   [](const Sources& s) { return s.counters.transactions_dropped_no_session; }},
  {"halvoren_transactions_total", "", kCounter, {"outcome", "dropped_stall"},
   [](const Sources& s) { return s.counters.link.transactions_dropped; }},
  {"halvoren_transactions_total", "", kCounter, {"outcome", "abandoned"},
   [](const Sources& s) { return s.counters.link.transactions_abandoned; }},
  {"halvoren_transactions_total", "", kCounter, {"outcome", "oversized"},
   [](const Sources& s) { return s.counters.transactions_oversized; }},
  {"halvoren_transactions_total", "", kCounter, {"outcome", "failed"},
   [](const Sources& s) { return s.counters.transactions_failed; }},
  {"halvoren_connect_timeouts_total", "Data server connection attempts that timed out.", kCounter, {},
   [](const Sources& s) { return s.counters.link.connect_timeouts; }},
  {"halvoren_links_stalled_total", "Data server connections given up because nothing drained for the stall deadline.", kCounter, {},
   [](const Sources& s) { return s.counters.link.links_stalled; }},
  {"halvoren_frames_carried_total", "Frames a given-up data server connection had not handed to the kernel, sent on the next session.", kCounter, {},
   [](const Sources& s) { return s.counters.link.frames_carried; }},
  {"halvoren_bytes_carried_total", "Bytes of the frames carried to the next session.", kCounter, {},
   [](const Sources& s) { return s.counters.link.bytes_carried; }},
  {"halvoren_transactions_carried_total", "Transactions inside the frames carried to the next session (each also ends sent, dropped or abandoned).", kCounter, {},
   [](const Sources& s) { return s.counters.link.transactions_carried; }},
  {"halvoren_param_waits_total", "Slave parameters that waited for the parameter memory budget.", kCounter, {},
   [](const Sources& s) { return s.counters.param_waits; }},
  {"halvoren_param_timeouts_total", "Slaves let go because a parameter body did not arrive in time.", kCounter, {},
   [](const Sources& s) { return s.counters.param_timeouts; }},
  {"halvoren_param_too_slow_total", "Slaves let go because a parameter body arrived under the minimum rate.", kCounter, {},
   [](const Sources& s) { return s.counters.param_too_slow; }},
  {"halvoren_elements_cut_total", "List elements from slaves beyond a bound, ignored.", kCounter, {},
   [](const Sources& s) { return s.counters.elements_cut; }},
  {"halvoren_texts_evicted_total", "Texts the full text storage forgot.", kCounter, {},
   [](const Sources& s) { return s.counters.texts_evicted; }},
  {"halvoren_slave_commands_total", "Commands to slaves merged with an equal queued one, or dropped from a full outbox.", kCounter, {"outcome", "merged"},
   [](const Sources& s) { return s.counters.slave_commands_merged; }},
  {"halvoren_slave_commands_total", "", kCounter, {"outcome", "dropped"},
   [](const Sources& s) { return s.counters.slave_commands_dropped; }},
  {"halvoren_details_unasked_total", "Active detail answers for a request id the slave was not asked, not forwarded.", kCounter, {},
   [](const Sources& s) { return s.counters.details_unasked; }},
  {"halvoren_detail_texts_cut_total", "Texts of active detail answers cut to their bound.", kCounter, {},
   [](const Sources& s) { return s.counters.detail_texts_cut; }},
  {"halvoren_session_confirmed", "1 while a data server session is confirmed, else 0.", kGauge, {},
   [](const Sources& s) { return s.session_confirmed ? 1u : 0u; }},
  {"halvoren_link_queued_bytes", "Bytes waiting for the data server to take them.", kGauge, {},
   [](const Sources& s) { return s.queued_bytes; }},
  {"halvoren_link_undrained_seconds", "Seconds since the data server link last drained while bytes are queued; 0 while nothing is queued.", kGauge, {},
   [](const Sources& s) { return s.undrained_seconds; }},
  {"halvoren_resident_memory_bytes", "Resident memory of the gateway process.", kGauge, {},
   [](const Sources& s) { return s.resident_bytes; }},
  {"halvoren_cpu_seconds_total", "CPU time (user and system) the gateway process has used.", kCounter, {},
   [](const Sources& s) { return s.cpu_seconds; }},
};
// clang-format on

// The spool's tallies: one family per measure, labelled by what happened.
template <spool::SpoolTally spool::SpoolCounters::*kTally, uint64_t spool::SpoolTally::*kField>
std::optional<MetricValue> SpoolValue(const Sources& s) {
  // No value is different from zero: AppendMetrics leaves the sample out on nullopt, whereas a
  // spool that has done nothing yet shows 0.
  if (s.counters.spool == nullptr) return std::nullopt;
  // Two member pointers are applied in turn: the first picks the tally inside the spool's
  // counters, the second the field inside that tally. Unary * binds tighter than .*, so the spool
  // pointer is dereferenced first. SpoolValue<&SpoolCounters::dropped, &Tally::frames> thus reads
  // spool->dropped.frames, which the table shows under the outcome "full".
  return (*s.counters.spool.*kTally).*kField;
}

// For figures that stand directly in SpoolCounters and not inside a tally. As the member is a
// template argument, each instantiation is a plain function without captured state and can be put
// in the table like the lambdas of the other rows.
template <uint64_t spool::SpoolCounters::*kGaugeField>
std::optional<MetricValue> SpoolGauge(const Sources& s) {
  if (s.counters.spool == nullptr) return std::nullopt;
  return s.counters.spool->*kGaugeField;
}

using Tally = spool::SpoolTally;
using SpoolCounters = spool::SpoolCounters;

// clang-format off
const MetricRow kSpoolRows[] = {
  {"halvoren_spool_frames_total", "Frames the spool took (spooled), handed back for sending (replayed), dropped because it was full (full) and skipped on disk as corrupt (corrupt).", kCounter, {"outcome", "spooled"},
   SpoolValue<&SpoolCounters::spooled, &Tally::frames>},
  {"halvoren_spool_frames_total", "", kCounter, {"outcome", "replayed"},
   SpoolValue<&SpoolCounters::replayed, &Tally::frames>},
  {"halvoren_spool_frames_total", "", kCounter, {"outcome", "full"},
   SpoolValue<&SpoolCounters::dropped, &Tally::frames>},
  {"halvoren_spool_frames_total", "", kCounter, {"outcome", "corrupt"},
   SpoolValue<&SpoolCounters::skipped_corrupt, &Tally::frames>},
  {"halvoren_spool_bytes_total", "Bytes of the spool's frames, by the same outcomes.", kCounter, {"outcome", "spooled"},
   SpoolValue<&SpoolCounters::spooled, &Tally::bytes>},
  {"halvoren_spool_bytes_total", "", kCounter, {"outcome", "replayed"},
   SpoolValue<&SpoolCounters::replayed, &Tally::bytes>},
  {"halvoren_spool_bytes_total", "", kCounter, {"outcome", "full"},
   SpoolValue<&SpoolCounters::dropped, &Tally::bytes>},
  {"halvoren_spool_bytes_total", "", kCounter, {"outcome", "corrupt"},
   SpoolValue<&SpoolCounters::skipped_corrupt, &Tally::bytes>},
  {"halvoren_spool_transactions_total", "Transactions inside the spool's frames, by the same outcomes.", kCounter, {"outcome", "spooled"},
   SpoolValue<&SpoolCounters::spooled, &Tally::transactions>},
  {"halvoren_spool_transactions_total", "", kCounter, {"outcome", "replayed"},
   SpoolValue<&SpoolCounters::replayed, &Tally::transactions>},
  {"halvoren_spool_transactions_total", "", kCounter, {"outcome", "full"},
   SpoolValue<&SpoolCounters::dropped, &Tally::transactions>},
  {"halvoren_spool_transactions_total", "", kCounter, {"outcome", "corrupt"},
   SpoolValue<&SpoolCounters::skipped_corrupt, &Tally::transactions>},
  {"halvoren_spool_memory_bytes", "Bytes the spool holds in memory, those on their way to disk included.", kGauge, {},
   SpoolGauge<&SpoolCounters::memory_bytes>},
  {"halvoren_spool_disk_bytes", "Bytes of the spool's files on disk.", kGauge, {},
   SpoolGauge<&SpoolCounters::disk_bytes>},
};
// clang-format on

}  // namespace

// The span views an array that lives as long as the process, so callers may keep it.
std::span<const MetricRow> GatewayMetricRows() { return kRows; }
// Kept apart from the gateway's rows, so a caller can leave the spool's families out altogether.
// AppendMetrics looks for repeated names within one table only, so a family must not be spread
// over both.
std::span<const MetricRow> SpoolMetricRows() { return kSpoolRows; }

// Appends to `out` and leaves what it already holds. Families come in the order of their first
// rows, and the samples of one family in table order. Rows of a family need not be neighbours,
// because the inner loop collects them; the price is work that grows with the square of the number
// of rows.
void AppendMetrics(std::string& out, std::span<const MetricRow> rows,
                   const MetricSources& sources) {
  // `first` looks for the row that opens a family; later rows of the same family are passed over
  // here.
  for (size_t first = 0; first < rows.size(); ++first) {
    const std::string_view name = rows[first].name;
    bool seen = false;
    // Searches only the rows before `first`. For the "abandoned" row of
    // halvoren_frames_dropped_total it finds the earlier "stall" row, so the family is not opened
    // a second time.
    for (size_t i = 0; i < first && !seen; ++i) seen = rows[i].name == name;
    if (seen) continue;  // written with its family
    // Help and type come from the family's first row alone, which is why later rows can leave the
    // help empty. Moving such a row ahead of the one with the text would lose the help. The family
    // is opened before any value is read, so it appears even when none of its rows gives a sample.
    utils::AppendMetricFamily(out, name, rows[first].help, rows[first].type);
    // Starts at `first` because no earlier row bears this name. The six rows of
    // halvoren_transactions_total are all written in this one pass, from "sent" to "failed".
    for (size_t i = first; i < rows.size(); ++i) {
      const MetricRow& row = rows[i];
      if (row.name != name) continue;
      if (row.samples) {
        // The lambda borrows `out` and `name` and exists only for this call, so a samples function
        // must not keep the sink.
        row.samples(sources, [&](std::span<const MetricLabel> labels, MetricValue value) {
          utils::AppendMetricSample(out, name, labels, value);
        });
        // A row with a samples function is finished here; a label or value of its own would not be
        // looked at.
        continue;
      }
      // A row with neither function adds no sample.
      if (!row.value) continue;
      const std::optional<MetricValue> value = row.value(sources);
      // Only a missing value is skipped. A zero is a value and is written, so a counter is visible
      // before its first event.
      if (!value) continue;
      // An empty label name means no label: the span then has length 0, and the sample is written
      // bare instead of with one nameless label. A row with {"reason", "stall"} gives length 1.
      // The span points into the table's own row, so it stays valid through the call.
      const std::span<const MetricLabel> labels(&row.label, row.label.name.empty() ? 0 : 1);
      utils::AppendMetricSample(out, name, labels, *value);
    }
  }
}

}  // namespace halvoren::agent
