// SegmentReader: reads the records of one segment file in order, from a
// given offset up to a given end, through a bounded read-ahead: one chunk
// (or one record, when a record is larger than a chunk), so that reading a
// large backlog holds at most that much. Used on the spool's disk thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "agent/layer.h"
#include "agent/spool/segment_format.h"

namespace halvoren::agent::spool {

class SegmentReader {
 public:
  struct Result {
    enum class Kind {
      kRecord,   // `record` is valid until the next call
      kEnd,      // the end was reached
      kBad,      // the record at offset() is torn or corrupt: `problem`
      kIoError,  // pread failed: `error` (an errno)
    };
    Kind kind = Kind::kEnd;
    ParsedRecord record;
    const char* problem = "";
    int error = 0;
  };

  // Reads from `fd` (not owned) starting at `offset` up to `end`.
  SegmentReader(int fd, uint64_t offset, uint64_t end, size_t chunk_bytes);

  // The record at offset(), without moving past it (see Consume).
  Result Next();
  // Moves past the record that Next returned.
  // REQUIRES: the last Next returned kRecord.
  void Consume();

  // The offset of the next record: after the last one consumed.
  uint64_t offset() const { return offset_; }
  // Moves the end (the file grew by whole records).
  void set_end(uint64_t end) { end_ = end; }

 private:
  // Makes the buffer hold at least `need` bytes from offset_; false on a
  // read error (errno) or an early end of file.
  bool Fill(size_t need, int& error);

  int fd_;
  uint64_t offset_;
  uint64_t end_;
  size_t chunk_bytes_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;      // buffer_[pos_] holds the byte at offset_
  size_t pending_ = 0;  // the size of the record Next returned
};

}  // namespace halvoren::agent::spool
