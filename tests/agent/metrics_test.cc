// The gateway's metric table and its formatting: the exact text for a
// scripted set of counters and figures, the rules every row of the table
// must keep (so that a row added later cannot break the file), and how rows
// of one family, absent figures and data-driven labels are written.
#include "agent/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace halvoren::agent {
namespace {

using utils::MetricLabel;
using utils::MetricType;
using utils::MetricValue;

// Every counter different, so a getter that reads the wrong one shows.
GatewayCounters ScriptedCounters() {
  GatewayCounters c;
  c.slaves_total = 9;
  c.handshakes_refused = 2;
  // Numbers the commands 100, 101 and so on by index, so the expected text also fixes which label
  // belongs to which index: 100 is record_text, 106 the unknown command.
  for (size_t i = 0; i < command::kCommandKinds; ++i) c.commands[i] = 100 + i;
  c.decode_failures = 3;
  c.dropped_no_session = 12;
  c.requests_oversized = 4;
  c.reconnections = 5;
  c.link.frames_sent = 108233;
  c.link.bytes_sent = 91254017;
  c.link.link_writes = 4321;
  c.link.frames_dropped = 6;
  c.link.bytes_dropped = 7000;
  // The higher key goes in first, yet the expected text lists category 1 before 500. Samples come
  // out in order of key, whatever order the requests arrived in, so the output does not shuffle
  // between gateways that received the same requests.
  c.link.server_requests[{500, 20}] = 3;
  c.link.server_requests[{1, 1}] = 1;
  c.link.frames_abandoned = 13;
  c.link.bytes_abandoned = 14000;
  c.link.bytes_unsent_at_close = 15000;
  c.link.transactions_sent = 16;
  c.transactions_dropped_no_session = 17;
  c.link.transactions_dropped = 18;
  c.link.transactions_abandoned = 19;
  c.transactions_oversized = 20;
  c.transactions_failed = 21;
  c.link.connect_timeouts = 22;
  c.link.links_stalled = 23;
  c.link.frames_carried = 31;
  c.link.bytes_carried = 32000;
  c.link.transactions_carried = 33;
  c.param_waits = 24;
  c.param_timeouts = 25;
  c.elements_cut = 26;
  c.texts_evicted = 27;
  c.slave_commands_merged = 28;
  c.slave_commands_dropped = 29;
  c.details_unasked = 30;
  c.detail_texts_cut = 31;
  c.param_too_slow = 32;
  return c;
}

TEST(GatewayMetricsTest, ScriptedCountersGiveExactlyThisText) {
  const GatewayCounters counters = ScriptedCounters();
  // The figures that are not counters come in here. The fractions 1.5, 2.25 and 3600.5 are exact
  // in binary, so their text has no rounding tail, and 12 << 20 must appear as 12582912, in full
  // digits and without an exponent.
  const MetricSources sources{.counters = counters,
                              .slaves_connected = 8,
                              .session_confirmed = true,
                              .queued_bytes = 4096,
                              .undrained_seconds = 1.5,
                              .resident_bytes = uint64_t{12} << 20,
                              .cpu_seconds = 2.25,
                              .uptime_seconds = 3600.5};
  std::string out;
  AppendMetrics(out, GatewayMetricRows(), sources);
  // The whole text is compared, so the order of rows, the HELP and TYPE lines and the final
  // newline all count; a row added, moved or reworded has to be repeated here. One family can draw
  // on several counters: halvoren_frames_dropped_total takes its stall sample from frames_dropped,
  // 6, and its abandoned sample from frames_abandoned, 13. HELP and TYPE are written once per
  // family, before its first sample.
  EXPECT_EQ(out, R"(# HELP halvoren_uptime_seconds Seconds since the gateway started.
# TYPE halvoren_uptime_seconds gauge
halvoren_uptime_seconds 3600.5
# HELP halvoren_slaves_connected Slave connections open now.
# TYPE halvoren_slaves_connected gauge
halvoren_slaves_connected 8
# HELP halvoren_slaves_accepted_total Slave connections accepted.
# TYPE halvoren_slaves_accepted_total counter
halvoren_slaves_accepted_total 9
# HELP halvoren_handshakes_refused_total Slave connections whose first message was not a valid handshake.
# TYPE halvoren_handshakes_refused_total counter
halvoren_handshakes_refused_total 2
# HELP halvoren_commands_total Slave commands carried out, by command; an unknown command ends its slave.
# TYPE halvoren_commands_total counter
halvoren_commands_total{command="record_text"} 100
halvoren_commands_total{command="start_transaction"} 101
halvoren_commands_total{command="active_detail"} 102
halvoren_commands_total{command="active_service"} 103
halvoren_commands_total{command="record_metric"} 104
halvoren_commands_total{command="end_transaction"} 105
halvoren_commands_total{command="unknown"} 106
# HELP halvoren_decode_failures_total Command parameters that were not valid JSON (carried out with zero values).
# TYPE halvoren_decode_failures_total counter
halvoren_decode_failures_total 3
# HELP halvoren_commands_dropped_total Slave commands read and dropped, by reason.
# TYPE halvoren_commands_dropped_total counter
halvoren_commands_dropped_total{reason="no_session"} 12
# HELP halvoren_frames_sent_total Frames written to the data server, over every connection.
# TYPE halvoren_frames_sent_total counter
halvoren_frames_sent_total 108233
# HELP halvoren_bytes_sent_total Bytes written to the data server, over every connection.
# TYPE halvoren_bytes_sent_total counter
halvoren_bytes_sent_total 91254017
# HELP halvoren_link_writes_total Write system calls that sent bytes to the data server.
# TYPE halvoren_link_writes_total counter
halvoren_link_writes_total 4321
# HELP halvoren_requests_oversized_total Requests over 8192 bytes, logged and left out.
# TYPE halvoren_requests_oversized_total counter
halvoren_requests_oversized_total 4
# HELP halvoren_frames_dropped_total Frames for the data server dropped, by reason.
# TYPE halvoren_frames_dropped_total counter
halvoren_frames_dropped_total{reason="stall"} 6
halvoren_frames_dropped_total{reason="abandoned"} 13
# HELP halvoren_bytes_dropped_total Bytes for the data server dropped, by reason.
# TYPE halvoren_bytes_dropped_total counter
halvoren_bytes_dropped_total{reason="stall"} 7000
halvoren_bytes_dropped_total{reason="abandoned"} 14000
# HELP halvoren_reconnections_total Data server connections opened after a broken one.
# TYPE halvoren_reconnections_total counter
halvoren_reconnections_total 5
# HELP halvoren_server_requests_total Requests received from the data server, by category and method.
# TYPE halvoren_server_requests_total counter
halvoren_server_requests_total{category="1",method="1"} 1
halvoren_server_requests_total{category="500",method="20"} 3
# HELP halvoren_bytes_unsent_at_close_total Bytes the kernel still held for the data server when the gateway closed a connection.
# TYPE halvoren_bytes_unsent_at_close_total counter
halvoren_bytes_unsent_at_close_total 15000
# HELP halvoren_transactions_total Finished transactions from slaves, by what became of them.
# TYPE halvoren_transactions_total counter
halvoren_transactions_total{outcome="sent"} 16
halvoren_transactions_total{outcome="dropped_no_session"} 17
halvoren_transactions_total{outcome="dropped_stall"} 18
halvoren_transactions_total{outcome="abandoned"} 19
halvoren_transactions_total{outcome="oversized"} 20
halvoren_transactions_total{outcome="failed"} 21
# HELP halvoren_connect_timeouts_total Data server connection attempts that timed out.
# TYPE halvoren_connect_timeouts_total counter
halvoren_connect_timeouts_total 22
# HELP halvoren_links_stalled_total Data server connections given up because nothing drained for the stall deadline.
# TYPE halvoren_links_stalled_total counter
halvoren_links_stalled_total 23
# HELP halvoren_frames_carried_total Frames a given-up data server connection had not handed to the kernel, sent on the next session.
# TYPE halvoren_frames_carried_total counter
halvoren_frames_carried_total 31
# HELP halvoren_bytes_carried_total Bytes of the frames carried to the next session.
# TYPE halvoren_bytes_carried_total counter
halvoren_bytes_carried_total 32000
# HELP halvoren_transactions_carried_total Transactions inside the frames carried to the next session (each also ends sent, dropped or abandoned).
# TYPE halvoren_transactions_carried_total counter
halvoren_transactions_carried_total 33
# HELP halvoren_param_waits_total Slave parameters that waited for the parameter memory budget.
# TYPE halvoren_param_waits_total counter
halvoren_param_waits_total 24
# HELP halvoren_param_timeouts_total Slaves let go because a parameter body did not arrive in time.
# TYPE halvoren_param_timeouts_total counter
halvoren_param_timeouts_total 25
# HELP halvoren_param_too_slow_total Slaves let go because a parameter body arrived under the minimum rate.
# TYPE halvoren_param_too_slow_total counter
halvoren_param_too_slow_total 32
# HELP halvoren_elements_cut_total List elements from slaves beyond a bound, ignored.
# TYPE halvoren_elements_cut_total counter
halvoren_elements_cut_total 26
# HELP halvoren_texts_evicted_total Texts the full text storage forgot.
# TYPE halvoren_texts_evicted_total counter
halvoren_texts_evicted_total 27
# HELP halvoren_slave_commands_total Commands to slaves merged with an equal queued one, or dropped from a full outbox.
# TYPE halvoren_slave_commands_total counter
halvoren_slave_commands_total{outcome="merged"} 28
halvoren_slave_commands_total{outcome="dropped"} 29
# HELP halvoren_details_unasked_total Active detail answers for a request id the slave was not asked, not forwarded.
# TYPE halvoren_details_unasked_total counter
halvoren_details_unasked_total 30
# HELP halvoren_detail_texts_cut_total Texts of active detail answers cut to their bound.
# TYPE halvoren_detail_texts_cut_total counter
halvoren_detail_texts_cut_total 31
# HELP halvoren_session_confirmed 1 while a data server session is confirmed, else 0.
# TYPE halvoren_session_confirmed gauge
halvoren_session_confirmed 1
# HELP halvoren_link_queued_bytes Bytes waiting for the data server to take them.
# TYPE halvoren_link_queued_bytes gauge
halvoren_link_queued_bytes 4096
# HELP halvoren_link_undrained_seconds Seconds since the data server link last drained while bytes are queued; 0 while nothing is queued.
# TYPE halvoren_link_undrained_seconds gauge
halvoren_link_undrained_seconds 1.5
# HELP halvoren_resident_memory_bytes Resident memory of the gateway process.
# TYPE halvoren_resident_memory_bytes gauge
halvoren_resident_memory_bytes 12582912
# HELP halvoren_cpu_seconds_total CPU time (user and system) the gateway process has used.
# TYPE halvoren_cpu_seconds_total counter
halvoren_cpu_seconds_total 2.25
)");
}

TEST(GatewayMetricsTest, FiguresThatCouldNotBeReadAreLeftOutAndTheirFamilyStays) {
  const GatewayCounters counters;
  // Fields left out keep their defaults. For memory and CPU time that means absent, which is not
  // the same as zero: a gauge of 0 would claim that the process uses no memory.
  const MetricSources sources{.counters = counters};  // no memory, no CPU seconds
  std::string out;
  AppendMetrics(out, GatewayMetricRows(), sources);
  // The searches tell header lines from samples by their edges: a sample has the bare name right
  // after a newline and a space behind it, while HELP and TYPE lines start with "# ". So this one
  // proves that the memory family is announced, and the next two that memory and CPU time have no
  // sample.
  EXPECT_NE(out.find("# TYPE halvoren_resident_memory_bytes gauge\n"), std::string::npos);
  EXPECT_EQ(out.find("\nhalvoren_resident_memory_bytes "), std::string::npos) << out;
  EXPECT_EQ(out.find("\nhalvoren_cpu_seconds_total "), std::string::npos) << out;
  // No data server request yet: the family is there, without samples.
  EXPECT_NE(out.find("# TYPE halvoren_server_requests_total counter\n# HELP"), std::string::npos)
      << out;
  // Figures that are known are written even when they are 0, so a reader can tell a counter that
  // has not moved from a figure that could not be read.
  EXPECT_NE(out.find("\nhalvoren_session_confirmed 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nhalvoren_frames_sent_total 0\n"), std::string::npos) << out;
}

// The rules a row added to the table must keep; each would make the file
// invalid or misleading for the textfile collector.
TEST(GatewayMetricsTest, EveryRowKeepsTheNamingRules) {
  // Filled in table order, so each entry is the row whose help, type and label name hold for its
  // whole family. Later rows of that name are measured against it, wherever in the table they
  // stand.
  std::map<std::string_view, const MetricRow*> first_of_family;
  std::set<std::pair<std::string_view, std::string_view>> samples;  // name, label value
  for (const MetricRow& row : GatewayMetricRows()) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_TRUE(utils::IsValidMetricName(row.name));
    EXPECT_TRUE(row.name.starts_with("halvoren_"));
    // Comparing the two booleans checks both directions at once: a counter without _total fails,
    // and so does a gauge with it.
    EXPECT_EQ(row.name.ends_with("_total"), row.type == MetricType::kCounter)
        << "counters and only counters end in _total";
    // The two null tests must differ. A row has either value, which gives one figure or none, or
    // samples, which can write several samples with labels found at run time; a row with both or
    // neither fails.
    EXPECT_NE(row.value == nullptr, row.samples == nullptr) << "exactly one getter";
    // A row that names a label has to give it a value as well. Rows without a label of their own
    // skip this, among them those whose samples getter supplies the labels.
    if (!row.label.name.empty()) {
      EXPECT_TRUE(utils::IsValidLabelName(row.label.name));
      EXPECT_FALSE(row.label.value.empty());
    }
    // emplace reports false for a pair that is already present. Rows without a label all have an
    // empty label value, so a name can have one such row and no more.
    EXPECT_TRUE(samples.emplace(row.name, row.label.value).second) << "a sample written twice";
    // emplace leaves an existing entry alone, so the iterator leads to the family's first row
    // either way, and the bool tells whether this row is that one.
    const auto [it, first] = first_of_family.emplace(row.name, &row);
    if (first) {
      // The first row must carry the help, because a family gets a single HELP line and its later
      // rows may leave theirs empty.
      EXPECT_FALSE(row.help.empty());
      continue;
    }
    const MetricRow& head = *it->second;
    EXPECT_EQ(row.type, head.type) << "one type per family";
    // Together with the check for samples written twice, this keeps the rows of a family apart by
    // the value of one label, as reason does with stall and abandoned.
    EXPECT_EQ(row.label.name, head.label.name) << "one label name per family";
    EXPECT_TRUE(row.help.empty() || row.help == head.help) << "the family's help is its first";
  }
}

// A scripted table: rows of one family apart from each other, an absent
// figure and data-driven labels.
TEST(AppendMetricsTest, GroupsFamiliesSkipsAbsentFiguresAndWritesDataDrivenLabels) {
  // Getters return a plain number or an optional, where nullopt means there is no figure. The two
  // x_total rows have y_seconds and z_bytes between them and the second has no help, so the output
  // shows whether grouping goes by name and not by position. The label value b"c contains a quote,
  // which has to be escaped in the text.
  const MetricRow rows[] = {
      {"x_total",
       "X by kind.",
       MetricType::kCounter,
       {"kind", "a"},
       [](const MetricSources&) { return 1u; }},
      {"y_seconds", "Y.", MetricType::kGauge, {}, [](const MetricSources&) { return 0.5; }},
      {"z_bytes",
       "Never read.",
       MetricType::kGauge,
       {},
       [](const MetricSources&) -> std::optional<MetricValue> { return std::nullopt; }},
      {"x_total",
       "",
       MetricType::kCounter,
       {"kind", "b\"c"},
       [](const MetricSources& s) { return s.slaves_connected; }},
      {"w_total", "W by pair.", MetricType::kCounter,
       [](const MetricSources&, MetricSampleSink sink) {
         // One getter writes two samples, calling the sink once for each. Both values are 7, so
         // the labels alone tell the samples apart in the output.
         for (const auto& [one, two] : {std::pair{"1", "2"}, std::pair{"3", "4"}}) {
           // This array lives for one turn of the loop, so the sink has to use the labels before
           // it returns and must not keep references to them.
           const MetricLabel labels[] = {{"one", one}, {"two", two}};
           sink(labels, 7u);
         }
       }},
  };
  const GatewayCounters counters;
  std::string out;
  // The 42 reaches the output through the second x_total row, whose getter reads it from the
  // sources, while the first row returns a constant.
  AppendMetrics(out, rows, MetricSources{.counters = counters, .slaves_connected = 42});
  // Families come in the order of their first rows: x, y, z, w. Both x_total samples stand under
  // one header at the place of the first; z_bytes has HELP and TYPE but no sample, as its getter
  // returned nothing; w_total has two labels per sample, separated by a comma. With the C++
  // escapes undone, the second x_total label reads b\"c, which is how the text format writes a
  // quote inside a label value.
  EXPECT_EQ(out,
            "# HELP x_total X by kind.\n# TYPE x_total counter\n"
            "x_total{kind=\"a\"} 1\nx_total{kind=\"b\\\"c\"} 42\n"
            "# HELP y_seconds Y.\n# TYPE y_seconds gauge\ny_seconds 0.5\n"
            "# HELP z_bytes Never read.\n# TYPE z_bytes gauge\n"
            "# HELP w_total W by pair.\n# TYPE w_total counter\n"
            "w_total{one=\"1\",two=\"2\"} 7\nw_total{one=\"3\",two=\"4\"} 7\n");
}

}  // namespace
}  // namespace halvoren::agent
