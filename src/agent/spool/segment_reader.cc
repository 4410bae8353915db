// SegmentReader: see segment_reader.h.
#include "agent/spool/segment_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

namespace halvoren::agent::spool {

// Walks records through a sliding buffer: Next parses the record at the current offset and Consume
// steps over it. Calling Next again without Consume yields the same record. The buffer position
// and the file offset move together, so the buffer's unread part begins at the file offset.
SegmentReader::SegmentReader(int fd, uint64_t offset, uint64_t end, size_t chunk_bytes)
    : fd_(fd), offset_(offset), end_(end), chunk_bytes_(std::max<size_t>(chunk_bytes, 64)) {}

bool SegmentReader::Fill(size_t need, int& error) {
  const size_t held = buffer_.size() - pos_;
  if (held >= need) return true;
  // Keep what is held, at the front, and read a chunk (or what `need` says)
  // after it, never past the end.
  if (pos_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, held);
    buffer_.resize(held);
    pos_ = 0;
  }
  // The end is counted from offset_, so `want` includes the bytes already held.
  const uint64_t left_in_file = end_ - offset_;
  const size_t want =
      static_cast<size_t>(std::min<uint64_t>(std::max(need, chunk_bytes_), left_in_file));
  // Too little is left before the end: false with `error` still 0, which Next reports as a
  // truncated record.
  if (want < need) return false;
  buffer_.resize(want);
  size_t got = held;
  while (got < want) {
    const ssize_t n =
        ::pread(fd_, buffer_.data() + got, want - got, static_cast<off_t>(offset_ + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      buffer_.resize(got);
      return false;
    }
    // The file is shorter than end_ says; what did arrive may still be enough.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buffer_.resize(got);
  return got >= need;
}

void SegmentReader::Consume() {
  pos_ += pending_;
  offset_ += pending_;
  pending_ = 0;
}

SegmentReader::Result SegmentReader::Next() {
  pending_ = 0;
  Result result;
  if (offset_ >= end_) {
    result.kind = Result::Kind::kEnd;
    return result;
  }
  // The first pass needs 8 bytes to learn the length. If that says 112, the second pass asks for
  // 120 and parses the whole record; nothing is read again when the first chunk already held it.
  size_t need = kRecordPrefixSize;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int error = 0;
    if (!Fill(need, error)) {
      if (error != 0) {
        result.kind = Result::Kind::kIoError;
        result.error = error;
      } else {
        result.kind = Result::Kind::kBad;
        result.problem = "truncated record";
      }
      return result;
    }
    const std::span<const uint8_t> held(buffer_.data() + pos_, buffer_.size() - pos_);
    result.record = ParseRecord(held);
    switch (result.record.status) {
      case ParsedRecord::Status::kRecord:
        pending_ = result.record.size;
        result.kind = Result::Kind::kRecord;
        return result;
      case ParsedRecord::Status::kCorrupt:
        result.kind = Result::Kind::kBad;
        result.problem = result.record.problem;
        return result;
      case ParsedRecord::Status::kNeedMore:
        // The prefix first, then the record it announces; a record that
        // runs past the end is torn.
        if (result.record.size > end_ - offset_) {
          result.kind = Result::Kind::kBad;
          result.problem = "truncated record";
          return result;
        }
        need = result.record.size;
        break;
    }
  }
  result.kind = Result::Kind::kBad;
  result.problem = "truncated record";
  return result;
}

}  // namespace halvoren::agent::spool
