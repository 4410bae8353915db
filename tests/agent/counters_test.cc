// The counters line: stable keys in a fixed order, every data server request
// code listed after the total.
#include "agent/counters.h"

#include <gtest/gtest.h>

namespace halvoren::agent {
namespace {

// Most counters get a non-zero value, and those from param_waits on differ from one another, so
// two of them swapped in the output would break the comparison.
TEST(CountersLine, EveryKeyInItsPlace) {
  GatewayCounters c;
  // Derived from started and not from the clock, so the result does not depend on run time. 90500
  // ms prints as 90: the half second is cut, not rounded.
  const auto now = c.started + std::chrono::milliseconds(90500);
  c.slaves_total = 12;
  c.handshakes_refused = 1;
  // Indexed by Command. The commands left unset here still appear in the line, with 0.
  c.commands[command::kRecordText] = 5;
  c.commands[command::kEndTransaction] = 7;
  c.commands[command::kUnknownCommand] = 2;
  c.decode_failures = 3;
  c.dropped_no_session = 4;
  c.requests_oversized = 1;
  c.reconnections = 2;
  c.link.frames_sent = 100;
  c.link.bytes_sent = 123456;
  c.link.frames_dropped = 9;
  c.link.bytes_dropped = 81000;
  // Keyed by a pair of numbers that both go into the printed key. 500 is added before 170 but
  // printed after it, because the output follows key order and not insertion order. The total is 3
  // + 1 = 4.
  c.link.server_requests[{500, 20}] = 3;
  c.link.server_requests[{170, 30}] = 1;
  c.param_waits = 11;
  c.param_timeouts = 12;
  c.elements_cut = 13;
  c.texts_evicted = 14;
  c.slave_commands_merged = 15;
  c.slave_commands_dropped = 16;
  c.details_unasked = 17;
  c.detail_texts_cut = 18;
  c.transactions_dropped_no_session = 21;
  c.link.transactions_sent = 22;
  c.link.transactions_dropped = 23;
  c.link.frames_abandoned = 24;
  c.link.bytes_abandoned = 25;
  c.link.transactions_abandoned = 26;
  c.link.bytes_unsent_at_close = 27;
  c.transactions_oversized = 28;
  c.transactions_failed = 29;
  c.link.connect_timeouts = 30;
  c.link.links_stalled = 31;
  c.link.link_writes = 32;
  c.link.frames_carried = 33;
  c.link.bytes_carried = 34;
  c.link.transactions_carried = 35;
  c.param_too_slow = 36;
  // The connected count, 10, is an argument and not a field of the counters; slaves_total beside
  // it comes from the struct.
  EXPECT_EQ(
      FormatCounters(c, 10, now),
      "counters uptime_s=90 slaves_connected=10 slaves_total=12 handshakes_refused=1 "
      "commands_record_text=5 commands_start_transaction=0 commands_active_detail=0 "
      "commands_active_service=0 commands_record_metric=0 commands_end_transaction=7 "
      "commands_unknown=2 decode_failures=3 dropped_no_session=4 frames_sent=100 "
      "bytes_sent=123456 requests_oversized=1 frames_dropped=9 bytes_dropped=81000 "
      "reconnections=2 server_requests=4 server_request_170_30=1 server_request_500_20=3 "
      "param_waits=11 param_timeouts=12 elements_cut=13 texts_evicted=14 "
      "slave_commands_merged=15 slave_commands_dropped=16 details_unasked=17 "
      "detail_texts_cut=18 "
      "transactions_dropped_no_session=21 transactions_sent=22 transactions_dropped=23 "
      "frames_abandoned=24 bytes_abandoned=25 transactions_abandoned=26 "
      "bytes_unsent_at_close=27 transactions_oversized=28 transactions_failed=29 "
      "connect_timeouts=30 links_stalled=31 link_writes=32 frames_carried=33 bytes_carried=34 "
      "transactions_carried=35 param_too_slow=36");
}

// With no request codes recorded, the total still prints as 0 and param_waits follows it directly,
// with no per-code keys between them.
TEST(CountersLine, NoServerRequestsYet) {
  GatewayCounters c;
  const std::string line = FormatCounters(c, 0, c.started);
  // The leading blank makes the match start at a whole key. Matching up to the end also shows that
  // nothing, not even a newline, follows param_too_slow.
  EXPECT_TRUE(line.ends_with(
      " reconnections=0 server_requests=0 param_waits=0 param_timeouts=0 elements_cut=0 "
      "texts_evicted=0 slave_commands_merged=0 slave_commands_dropped=0 details_unasked=0 "
      "detail_texts_cut=0 transactions_dropped_no_session=0 transactions_sent=0 "
      "transactions_dropped=0 frames_abandoned=0 bytes_abandoned=0 transactions_abandoned=0 "
      "bytes_unsent_at_close=0 transactions_oversized=0 transactions_failed=0 connect_timeouts=0 "
      "links_stalled=0 link_writes=0 frames_carried=0 bytes_carried=0 transactions_carried=0 "
      "param_too_slow=0"))
      << line;
  // Passing started as the current time gives an uptime of exactly 0.
  EXPECT_TRUE(line.starts_with("counters uptime_s=0 slaves_connected=0 ")) << line;
}

}  // namespace
}  // namespace halvoren::agent
