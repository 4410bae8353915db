// GatewayCounters: what the gateway has done since it started, kept as plain
// integers on the one thread so they cost nothing to keep always on. On
// SIGUSR1 they are logged as one line of space-separated key=value pairs
// (FormatCounters), whose keys are stable:
//
//   counters uptime_s=N slaves_connected=N slaves_total=N handshakes_refused=N
//   commands_record_text=N commands_start_transaction=N commands_active_detail=N
//   commands_active_service=N commands_record_metric=N commands_end_transaction=N
//   commands_unknown=N decode_failures=N dropped_no_session=N frames_sent=N
//   bytes_sent=N requests_oversized=N frames_dropped=N bytes_dropped=N
//   reconnections=N server_requests=N [server_request_CAT_METHOD=N ...]
//   param_waits=N param_timeouts=N elements_cut=N texts_evicted=N
//   slave_commands_merged=N slave_commands_dropped=N details_unasked=N
//   detail_texts_cut=N
//   transactions_dropped_no_session=N transactions_sent=N transactions_dropped=N
//   frames_abandoned=N bytes_abandoned=N transactions_abandoned=N
//   bytes_unsent_at_close=N transactions_oversized=N transactions_failed=N
//   connect_timeouts=N links_stalled=N link_writes=N
//   frames_carried=N bytes_carried=N transactions_carried=N
//   param_too_slow=N
//   [with the spool on:]
//   frames_spooled=N bytes_spooled=N transactions_spooled=N
//   frames_replayed=N bytes_replayed=N transactions_replayed=N
//   frames_spool_full=N bytes_spool_full=N transactions_spool_full=N
//   frames_spool_corrupt=N bytes_spool_corrupt=N transactions_spool_corrupt=N
//   spool_memory_bytes=N spool_disk_bytes=N
//
// Every "end_transaction" a slave sends is counted once: in
// transactions_dropped_no_session, or in commands_end_transaction, which
// splits into transactions_sent, _dropped (stall queue full, or carried
// frames over the queue bound), _abandoned (lost with a connection),
// _oversized and _failed (rejected before sending), once nothing is queued
// any more and nothing waits to be carried to the next session:
//
//   commands_end_transaction = transactions_sent + transactions_dropped
//       + transactions_abandoned + transactions_oversized + transactions_failed
//
// transactions_carried is no term of it: a transaction whose frames a
// given-up connection had not handed to the kernel is counted there when it
// goes out on the next session, and then ends in one of the terms above
// (sent, as a rule). While no session is confirmed, carried frames wait
// (and the identity lacks them).
//
// With the spool on, a transaction that goes into the spool is counted in
// commands_end_transaction (never in transactions_dropped_no_session) and
// in transactions_spooled; when it is replayed, in transactions_replayed and
// then in one of the terms above. Once the spool has drained (it holds
// nothing, spool_memory_bytes=0 and spool_disk_bytes=0) the identity gains
// the spool's losses:
//
//   commands_end_transaction = transactions_sent + transactions_dropped
//       + transactions_abandoned + transactions_oversized + transactions_failed
//       + transactions_spool_full + transactions_spool_corrupt
//
// transactions_spool_corrupt counts none: a damaged record's fields are not
// trusted (only bytes_spool_corrupt tells how much was skipped). Records an
// earlier run left on disk are replayed (and counted as replayed and sent)
// without having been spooled by this run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "agent/command/vocabulary.h"
#include "agent/layer.h"
#include "agent/spool/spool_counters.h"
#include "protocol/link_counters.h"

namespace halvoren::agent {

struct GatewayCounters {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  uint64_t slaves_total = 0;                       // accepted connections
  uint64_t handshakes_refused = 0;                 // wrong first message or version
  uint64_t commands[command::kCommandKinds] = {};  // by the command vocabulary
  uint64_t decode_failures = 0;                    // parameters that were not valid JSON
  uint64_t dropped_no_session = 0;  // commands read and dropped while no session was confirmed
  uint64_t requests_oversized = 0;  // requests over the frame limit, left out
  uint64_t reconnections = 0;       // new data server connections after the first
  // "end_transaction" commands read and dropped while no session was confirmed.
  uint64_t transactions_dropped_no_session = 0;
  // Transactions whose record did not fit in a request, and transactions that
  // failed before being sent (a rejected profile, a parameter cut short).
  uint64_t transactions_oversized = 0;
  uint64_t transactions_failed = 0;
  // Frames written to and dropped for the data server and its requests, over
  // every connection.
  protocol::LinkCounters link;
  // The bounds on what slaves can make the gateway hold (slave_limits.h).
  uint64_t param_waits = 0;             // parameters that waited for memory
  uint64_t param_timeouts = 0;          // bodies not sent in time: the slave was let go
  uint64_t param_too_slow = 0;          // bodies under the minimum rate: the slave was let go
  uint64_t elements_cut = 0;            // list elements beyond a bound, ignored
  uint64_t texts_evicted = 0;           // texts the full text storage forgot
  uint64_t slave_commands_merged = 0;   // commands to a slave already queued for it
  uint64_t slave_commands_dropped = 0;  // commands to a slave whose outbox was full
  uint64_t details_unasked = 0;         // "active_detail" answers nobody asked for
  uint64_t detail_texts_cut = 0;        // texts of "active_detail" answers cut short
  // The spool's, while one is on (null: the spool is off, and the line and
  // the metrics show none of its keys).
  const spool::SpoolCounters* spool = nullptr;
};

// The counters as one log line; `slaves_connected` is the registry's size.
std::string FormatCounters(const GatewayCounters& counters, size_t slaves_connected,
                           std::chrono::steady_clock::time_point now);

}  // namespace halvoren::agent
