/*
 * Builds the counters line by appending to one string, so the order of the calls is the order of
 * the keys. Most values go through `put`; the per-command and per-request keys are put together
 * from a prefix as they are appended. The counters are only read, and the spool's keys come last,
 * when there is a spool.
 */
#include "agent/counters.h"

#include <fmt/format.h>

#include <iterator>

#include "agent/command/vocabulary.h"

namespace halvoren::agent {

std::string FormatCounters(const GatewayCounters& c, size_t slaves_connected,
                           std::chrono::steady_clock::time_point now) {
  std::string out = "counters";
  // Each pair brings its own leading space, as the line starts with a bare word: "counters
  // uptime_s=5".
  auto put = [&out](std::string_view key, uint64_t value) {
    fmt::format_to(std::back_inserter(out), " {}={}", key, value);
  };
  // The cast to seconds cuts the fraction off, so 59.9 s shows as 59. `now` must not lie before
  // c.started: a negative count would wrap to a huge unsigned number.
  put("uptime_s", static_cast<uint64_t>(
                      std::chrono::duration_cast<std::chrono::seconds>(now - c.started).count()));
  put("slaves_connected", slaves_connected);
  put("slaves_total", c.slaves_total);
  put("handshakes_refused", c.handshakes_refused);
  command::ForEachCommandCount(c.commands, [&out](std::string_view key, uint64_t n) {
    fmt::format_to(std::back_inserter(out), " commands_{}={}", key, n);
  });
  put("decode_failures", c.decode_failures);
  put("dropped_no_session", c.dropped_no_session);
  put("frames_sent", c.link.frames_sent);
  put("bytes_sent", c.link.bytes_sent);
  put("requests_oversized", c.requests_oversized);
  put("frames_dropped", c.link.frames_dropped);
  put("bytes_dropped", c.link.bytes_dropped);
  put("reconnections", c.reconnections);
  // Summed in a pass of its own because the total stands before its breakdown in the line; with no
  // requests it is 0 and no breakdown follows.
  uint64_t server_requests = 0;
  for (const auto& [code, n] : c.link.server_requests) server_requests += n;
  put("server_requests", server_requests);
  for (const auto& [code, n] : c.link.server_requests) {
    // The pair (3, 7) counted twice gives " server_request_3_7=2"; the conversion to unsigned
    // makes the second half print as a number.
    fmt::format_to(std::back_inserter(out), " server_request_{}_{}={}", code.first,
                   unsigned{code.second}, n);
  }
  put("param_waits", c.param_waits);
  put("param_timeouts", c.param_timeouts);
  put("elements_cut", c.elements_cut);
  put("texts_evicted", c.texts_evicted);
  put("slave_commands_merged", c.slave_commands_merged);
  put("slave_commands_dropped", c.slave_commands_dropped);
  put("details_unasked", c.details_unasked);
  put("detail_texts_cut", c.detail_texts_cut);
  put("transactions_dropped_no_session", c.transactions_dropped_no_session);
  put("transactions_sent", c.link.transactions_sent);
  put("transactions_dropped", c.link.transactions_dropped);
  put("frames_abandoned", c.link.frames_abandoned);
  put("bytes_abandoned", c.link.bytes_abandoned);
  put("transactions_abandoned", c.link.transactions_abandoned);
  put("bytes_unsent_at_close", c.link.bytes_unsent_at_close);
  put("transactions_oversized", c.transactions_oversized);
  put("transactions_failed", c.transactions_failed);
  put("connect_timeouts", c.link.connect_timeouts);
  put("links_stalled", c.link.links_stalled);
  put("link_writes", c.link.link_writes);
  put("frames_carried", c.link.frames_carried);
  put("bytes_carried", c.link.bytes_carried);
  put("transactions_carried", c.link.transactions_carried);
  put("param_too_slow", c.param_too_slow);
  if (c.spool != nullptr) {
    const spool::SpoolCounters& s = *c.spool;
    // One tally becomes three pairs: "spooled" gives frames_spooled, bytes_spooled and
    // transactions_spooled.
    auto tally = [&put](std::string_view what, const spool::SpoolTally& t) {
      put(fmt::format("frames_{}", what), t.frames);
      put(fmt::format("bytes_{}", what), t.bytes);
      put(fmt::format("transactions_{}", what), t.transactions);
    };
    tally("spooled", s.spooled);
    tally("replayed", s.replayed);
    // From here the key's ending differs from the field's name: `dropped` is listed as spool_full
    // and `skipped_corrupt` as spool_corrupt.
    tally("spool_full", s.dropped);
    tally("spool_corrupt", s.skipped_corrupt);
    put("spool_memory_bytes", s.memory_bytes);
    put("spool_disk_bytes", s.disk_bytes);
  }
  return out;
}

}  // namespace halvoren::agent
