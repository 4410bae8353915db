// SegmentStore: the spool's records on disk, as numbered segment files in
// one directory, oldest first. Appends records to the newest segment, hands
// out the oldest ones, drops the oldest segment when the files would pass
// `disk_bytes` or the file system's free space would fall below
// `min_free_bytes`, and at start-up finds what an earlier run left.
//
// Files: "spool-<20-digit sequence number>.seg", created O_EXCL|O_NOFOLLOW,
// mode 0600, relative to the directory's fd, never appended to by a later
// run. Each holds a header and records (see segment_format.h).
//
// At most once: before records are handed out, the header's "consumed"
// offset is moved past them and the file synced; only then does Read
// return them. A crash or power cut at any point can lose records that were
// handed out but not yet sent, never hand a record out twice.
//
// What a power cut may lose: records are written with pwrite (their
// write-back started at once) and synced when their segment is closed (it
// reached `segment_bytes`, the spool closed, or the segment was replayed
// whole). The sync runs on a thread of its own (segment_syncer.h), so that
// the next records do not wait for it; the store is destroyed only after
// every sync queued has run. So the records of the segment being written,
// and of a segment closed a moment before whose sync has not ended, may be
// lost or torn; a torn record ends what is replayed of that segment (see
// Scan). Everything else survives. A failed sync is seen by the next append
// and makes the store give up the disk like a failed write.
// The "consumed" offset is one aligned 8-byte write inside the first sector,
// which a disk writes whole or not at all. Removing a file is not synced:
// after a power cut a segment dropped to make room may come back and be
// replayed although counted as dropped (never one already handed out: its
// offset was synced first).
//
// Not thread-safe: used by the spool's disk thread only (see disk_thread.h).
// Lines logged (on that thread): a segment skipped as corrupt, a file left
// alone, a failed write or read, and (throttled) the spool being full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/layer.h"
#include "agent/spool/disk_calls.h"
#include "agent/spool/segment_reader.h"
#include "agent/spool/segment_syncer.h"
#include "agent/spool/spool_counters.h"
#include "protocol/frame_writer.h"
#include "utils/log_throttle.h"

namespace halvoren::agent::spool {

struct StoreLimits {
  uint64_t disk_bytes = uint64_t{1} << 30;
  uint64_t min_free_bytes = uint64_t{256} << 20;
  // A segment is closed (synced) and a new one begun past this size.
  size_t segment_bytes = size_t{2} << 20;
  // The read-ahead of a reader: what replay holds at most (a larger record
  // is read whole).
  size_t read_chunk_bytes = size_t{1} << 20;
};

class SegmentStore {
 public:
  // What one call found or did, for the spool's counters.
  struct Report {
    SpoolTally dropped;
    SpoolTally skipped_corrupt;
    SpoolTally recovered;
    uint64_t segments_found = 0;
  };

  // Takes ownership of `dir_fd` (an fd from OpenSpoolDir); `dir` is its path,
  // for log lines.
  SegmentStore(int dir_fd, std::string dir, StoreLimits limits, DiskCalls calls = {});
  ~SegmentStore();
  SegmentStore(const SegmentStore&) = delete;
  SegmentStore& operator=(const SegmentStore&) = delete;

  // Finds the segments an earlier run left, oldest first, and checks every
  // record: a torn or corrupt record ends what is replayed of its segment
  // (the rest is counted as skipped and logged once); a segment with a bad
  // header is skipped whole. Such a segment is removed once its good part
  // has been handed out. A file named like a segment that is not a regular
  // file of this user with no permission for group or others is not
  // trusted: it is logged and left alone (neither read nor removed).
  // Call once, before anything else.
  void Scan(Report& report);

  // Appends `records` in order (each record's unread bytes), dropping the
  // oldest segments to make room; records that cannot be written (no room
  // at all, a failed write, a record over kMaxRecordBytes) are counted as
  // dropped. After a failed write the store takes no more records: failed().
  void Append(std::vector<protocol::FrameBatch>& records, Report& report);

  // The oldest records not yet handed out, up to `max_bytes` of frame bytes
  // (at least one record), as one batch; nullopt when there are none.
  std::optional<protocol::FrameBatch> Read(size_t max_bytes, Report& report);

  // Closes the segment being written (synced), so that the next record
  // begins a new one.
  void CloseWriting();

  uint64_t disk_bytes() const { return total_; }
  bool has_records() const;
  bool failed() const { return failed_; }

 private:
  struct Segment {
    uint64_t seq = 0;
    uint64_t size = 0;         // bytes in the file
    uint64_t read_offset = 0;  // the first record not handed out
    uint64_t valid_end = 0;    // the end of the records that may be handed out
    SpoolTally left;           // the records between the two
    int fd = -1;               // open while written or read
    bool writing = false;
  };

  std::string PathOf(uint64_t seq) const;
  void ScanOne(uint64_t seq, Report& report);
  bool Fits(uint64_t need, long long free) const;
  // Drops the oldest segment, counting what it still held. Returns its size.
  uint64_t DropOldest(Report& report);
  void RemoveFront();
  bool OpenNext();
  void Fail(const std::string& what, int error);
  void SkipRest(Segment& segment, uint64_t offset, const char* problem, Report& report);
  // Moves the header's "consumed" offset of `segment` and syncs it.
  bool MarkConsumed(Segment& segment, uint64_t offset);

  int dir_fd_;
  std::string dir_;
  StoreLimits limits_;
  DiskCalls calls_;
  std::deque<Segment> segments_;
  std::optional<SegmentReader> reader_;  // reads segments_.front()
  uint64_t total_ = 0;
  uint64_t next_seq_ = 1;
  bool failed_ = false;
  std::vector<uint8_t> scratch_;
  // One "spool full" line per period; the others are counted in its summary.
  utils::LogThrottle full_log_{"spool full", utils::LogThrottleLimits{.max_lines = 1}};
  // Syncs closed segments on a thread of its own.
  std::unique_ptr<SegmentSyncer> syncer_;
};

}  // namespace halvoren::agent::spool
