// SpoolCounters: what the spool did, in frames, bytes and transactions as the
// link's other counters, and how much it holds now. Read on the io_context
// thread; the integration adds them to the counters line and the metrics.
#pragma once

#include <cstdint>

#include "agent/layer.h"

namespace halvoren::agent::spool {

struct SpoolTally {
  uint64_t frames = 0;
  uint64_t bytes = 0;  // frame bytes, without the records' own framing on disk
  uint64_t transactions = 0;

  void Add(uint64_t f, uint64_t b, uint64_t t) {
    frames += f;
    bytes += b;
    transactions += t;
  }
  void Add(const SpoolTally& other) { Add(other.frames, other.bytes, other.transactions); }
  bool operator==(const SpoolTally&) const = default;
};

struct SpoolCounters {
  SpoolTally spooled;   // taken by Push
  SpoolTally replayed;  // handed out by Take/Next
  // Given up because the spool was full: the memory bound without a disk (or
  // with a disk that cannot keep up or failed), `disk_bytes` or the
  // free-space floor on disk, or a failed write.
  SpoolTally dropped;
  // Found on disk and not replayed because a record or a segment's header
  // failed its checks: from the bad record to the end of its segment. The
  // fields of a bad record are not trusted, so only bytes count here: the
  // whole unreadable rest of the file.
  SpoolTally skipped_corrupt;
  // Also found at start-up: the frames, bytes and transactions that an
  // earlier run left on disk (they are counted as replayed when handed out).
  SpoolTally recovered;
  uint64_t memory_bytes = 0;  // gauge: held in memory, bytes on their way to disk included
  uint64_t disk_bytes = 0;    // gauge: the spool's files in `dir`, headers included
};

}  // namespace halvoren::agent::spool
