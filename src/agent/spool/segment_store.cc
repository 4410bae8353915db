// SegmentStore: see segment_store.h.
#include "agent/spool/segment_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "agent/spool/segment_format.h"
#include "utils/logger.h"

namespace halvoren::agent::spool {
namespace {

// Keeps batches of frames in numbered files, the oldest at the front of segments_ and the one
// being written at the back. Scan rebuilds that list from the directory; Append adds records at
// the back and drops whole files from the front when space runs out; Read hands records out from
// the front and stores the new consumed offset before returning them. total_ follows the files'
// sizes for the byte cap, reader_ borrows the front segment's descriptor, and failed_ stops
// writing while reading goes on.
constexpr std::string_view kPrefix = "spool-";
constexpr std::string_view kSuffix = ".seg";
// Enough for the largest 64-bit number, so all names have one length.
constexpr size_t kDigits = 20;

std::string NameOf(uint64_t seq) { return fmt::format("spool-{:020}.seg", seq); }

// The sequence number of a file named like a segment.
std::optional<uint64_t> SeqOf(std::string_view name) {
  if (name.size() != kPrefix.size() + kDigits + kSuffix.size()) return std::nullopt;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  uint64_t seq = 0;
  for (const char c : name.substr(kPrefix.size(), kDigits)) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying: a name ending in ...551615, the largest value,
    // passes, while ...551616 is refused.
    if (seq > (UINT64_MAX - digit) / 10) return std::nullopt;
    seq = seq * 10 + digit;
  }
  return seq;
}

// Carries on after a short write, from the first byte not yet written. On failure a part of the
// data may already be in the file, which the caller has to deal with.
bool PwriteAll(const DiskCalls& calls, int fd, const uint8_t* data, size_t size, uint64_t offset,
               int& error) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = calls.pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    // A write of 0 bytes sets no errno and could repeat forever, so it counts as an I/O error.
    if (n == 0) {
      error = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Stops at zero instead of wrapping round.
void Subtract(SpoolTally& from, const SpoolTally& what) {
  from.frames -= std::min(from.frames, what.frames);
  from.bytes -= std::min(from.bytes, what.bytes);
  from.transactions -= std::min(from.transactions, what.transactions);
}

}  // namespace

// Takes over `dir_fd`: the destructor closes it.
SegmentStore::SegmentStore(int dir_fd, std::string dir, StoreLimits limits, DiskCalls calls)
    : dir_fd_(dir_fd),
      dir_(std::move(dir)),
      limits_(limits),
      calls_(std::move(calls)),
      syncer_(std::make_unique<SegmentSyncer>(dir_fd_, calls_.fsync)) {}

SegmentStore::~SegmentStore() {
  // Hands the last segment to the syncer, so it has to come before the syncer is destroyed.
  CloseWriting();
  syncer_.reset();  // waits for the syncs queued, which use dir_fd_
  for (Segment& segment : segments_) {
    if (segment.fd >= 0) ::close(segment.fd);
  }
  ::close(dir_fd_);
}

std::string SegmentStore::PathOf(uint64_t seq) const { return dir_ + "/" + NameOf(seq); }

// A segment with nothing but its header has both offsets at 24 and does not count.
bool SegmentStore::has_records() const {
  return std::ranges::any_of(segments_,
                             [](const Segment& s) { return s.read_offset < s.valid_end; });
}

// Fills segments_ by appending, so it belongs before the first Append: older files must stand in
// front of new ones, and next_seq_ must be past every number found.
void SegmentStore::Scan(Report& report) {
  // A second descriptor for the directory, because closedir closes the one it was given and
  // dir_fd_ must stay open.
  const int list_fd = ::openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (listing == nullptr) {
    const int error = errno;
    if (list_fd >= 0) ::close(list_fd);
    utils::Logf("spool: cannot list {}: {}", dir_, std::strerror(error));
    return;
  }
  std::vector<uint64_t> found;
  while (const dirent* entry = ::readdir(listing)) {
    const std::optional<uint64_t> seq = SeqOf(entry->d_name);
    if (!seq) continue;  // not ours: left alone
    // A later run never reuses a number, whether the file is trusted or not.
    next_seq_ = std::max(next_seq_, *seq == UINT64_MAX ? *seq : *seq + 1);
    struct stat info {};
    if (::fstatat(dir_fd_, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A symbolic link is not followed and so fails the first test. Any group or other permission
    // bit fails the last: 0640 & 077 leaves 040.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
      utils::Logf(
          "spool: leaving {}/{} alone: not a regular file of the gateway's user with mode 0600",
          dir_, entry->d_name);
      continue;
    }
    found.push_back(*seq);
  }
  ::closedir(listing);
  // readdir gives no order; ascending numbers put the oldest segment first, as Read and DropOldest
  // expect.
  std::ranges::sort(found);
  for (const uint64_t seq : found) ScanOne(seq, report);
}

// Walks the records from the consumed offset and keeps the part before the first bad one. With a
// file of 300 bytes, consumed at 24 and records of 120 bytes, the records at 24 and 144 count, and
// the 36 bytes from 264 on are reported as skipped.
void SegmentStore::ScanOne(uint64_t seq, Report& report) {
  const std::string name = NameOf(seq);
  const int fd = ::openat(dir_fd_, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  struct stat info {};
  // Checked again on the open descriptor, since the name may have come to mean another file since
  // Scan looked.
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    utils::Logf("spool: leaving {} alone: cannot open it as a segment of the gateway's user",
                PathOf(seq));
    if (fd >= 0) ::close(fd);
    return;
  }
  const auto size = static_cast<uint64_t>(info.st_size);
  uint8_t header[kSegmentHeaderSize] = {};
  const ssize_t got = ::pread(fd, header, sizeof header, 0);
  std::optional<uint64_t> consumed;
  if (got == static_cast<ssize_t>(sizeof header)) consumed = DecodeSegmentHeader(header);
  // An offset equal to the size is valid: everything was handed out, and the file is removed
  // further down. An empty file has no header either and goes without being counted as corrupt.
  if (!consumed || *consumed < kSegmentHeaderSize || *consumed > size) {
    // Without a header that can be trusted, where replay would begin is
    // unknown: rather than risk sending records a second time, none are.
    if (size > 0) {
      utils::Logf("spool: skipping segment {}: bad header ({} bytes)", PathOf(seq), size);
      report.skipped_corrupt.bytes += size;
    }
    ::close(fd);
    ::unlinkat(dir_fd_, name.c_str(), 0);
    return;
  }
  Segment segment;
  segment.seq = seq;
  segment.size = size;
  segment.read_offset = *consumed;
  SegmentReader reader(fd, *consumed, size, limits_.read_chunk_bytes);
  for (;;) {
    const SegmentReader::Result result = reader.Next();
    if (result.kind == SegmentReader::Result::Kind::kEnd) break;
    if (result.kind == SegmentReader::Result::Kind::kRecord) {
      segment.left.Add(result.record.frames, result.record.bytes.size(),
                       result.record.transactions);
      reader.Consume();
      continue;
    }
    const char* problem = result.kind == SegmentReader::Result::Kind::kIoError
                              ? std::strerror(result.error)
                              : result.problem;
    utils::Logf("spool: segment {} is corrupt at offset {} ({}): skipping its last {} bytes",
                PathOf(seq), reader.offset(), problem, size - reader.offset());
    report.skipped_corrupt.bytes += size - reader.offset();
    break;
  }
  ::close(fd);
  segment.valid_end = reader.offset();
  if (segment.read_offset >= segment.valid_end) {
    ::unlinkat(dir_fd_, name.c_str(), 0);
    return;
  }
  report.recovered.Add(segment.left);
  ++report.segments_found;
  // The whole file counts, with its consumed and corrupt parts, because it takes up that space
  // until it is removed.
  total_ += size;
  segments_.push_back(segment);
}

// Both limits must hold. `need` is the size on disk, with the record's prefix and counts and, for
// a new segment, its header.
bool SegmentStore::Fits(uint64_t need, long long free) const {
  if (total_ + need > limits_.disk_bytes) return false;
  if (free < 0) return true;  // unknown: the byte cap alone bounds the spool
  return static_cast<uint64_t>(free) >= need + limits_.min_free_bytes;
}

// REQUIRES: segments_ is not empty. The reader goes first because it uses the descriptor closed
// next. References to the front segment are invalid afterwards.
void SegmentStore::RemoveFront() {
  Segment& front = segments_.front();
  reader_.reset();
  if (front.fd >= 0) ::close(front.fd);
  if (::unlinkat(dir_fd_, NameOf(front.seq).c_str(), 0) != 0 && errno != ENOENT) {
    utils::Logf("spool: cannot remove {}: {}", PathOf(front.seq), std::strerror(errno));
  }
  total_ -= std::min(total_, front.size);
  segments_.pop_front();
}

// Only records not yet handed out are reported as lost, while the return value is the file's full
// size, which the caller adds to its estimate of free space.
uint64_t SegmentStore::DropOldest(Report& report) {
  const Segment& oldest = segments_.front();
  // Copied, because RemoveFront destroys the segment.
  const SpoolTally lost = oldest.left;
  const uint64_t size = oldest.size;
  report.dropped.Add(lost);
  full_log_.Log(fmt::format(
      "spool full in {} (disk_bytes {}, min_free_bytes {}): dropped the oldest {} frames, {} "
      "bytes, {} transactions",
      dir_, limits_.disk_bytes, limits_.min_free_bytes, lost.frames, lost.bytes,
      lost.transactions));
  RemoveFront();
  return size;
}

// Nothing in this class's code clears failed_ again, so one failure ends writing for good, and
// only the first is logged. Segments already stored can still be read.
void SegmentStore::Fail(const std::string& what, int error) {
  if (!failed_) {
    utils::Logf("spool: cannot write {}: {}; keeping what cannot be sent in memory only", what,
                std::strerror(error));
  }
  failed_ = true;
}

// Ends writing to the last segment, the only one that can be open for it; does nothing when none
// is.
void SegmentStore::CloseWriting() {
  if (segments_.empty() || !segments_.back().writing) return;
  Segment& segment = segments_.back();
  segment.writing = false;
  // The syncer syncs a descriptor of its own, so that this one may be
  // closed, or the file removed, meanwhile.
  const int sync_fd = ::fcntl(segment.fd, F_DUPFD_CLOEXEC, 0);
  // Without a second descriptor both syncs run here and hold up this thread: the file for its
  // records, the directory for its name.
  if (sync_fd >= 0) {
    syncer_->Sync(sync_fd, PathOf(segment.seq));
  } else if (calls_.fsync(segment.fd) != 0 || calls_.fsync(dir_fd_) != 0) {
    Fail(PathOf(segment.seq), errno);
  }
  // The segment being read keeps its fd for its reader.
  if (!(reader_ && &segment == &segments_.front())) {
    ::close(segment.fd);
    segment.fd = -1;
  }
}

bool SegmentStore::OpenNext() {
  CloseWriting();
  // Tested after CloseWriting, which may itself have just failed.
  if (failed_) return false;
  // The number is used up even if creating the file fails. O_EXCL below refuses a name that
  // already exists.
  const uint64_t seq = next_seq_++;
  const std::string name = NameOf(seq);
  const int fd =
      ::openat(dir_fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Fail(PathOf(seq), errno);
    return false;
  }
  uint8_t header[kSegmentHeaderSize];
  // The consumed offset starts right behind the header, at 24, where the first record will go.
  EncodeSegmentHeader(kSegmentHeaderSize, header);
  int error = 0;
  if (!PwriteAll(calls_, fd, header, sizeof header, 0, error)) {
    ::close(fd);
    ::unlinkat(dir_fd_, name.c_str(), 0);
    Fail(PathOf(seq), error);
    return false;
  }
  Segment& segment = segments_.emplace_back();
  segment.seq = seq;
  segment.size = kSegmentHeaderSize;
  segment.read_offset = kSegmentHeaderSize;
  segment.valid_end = kSegmentHeaderSize;
  segment.fd = fd;
  segment.writing = true;
  total_ += kSegmentHeaderSize;
  return true;
}

// Each record is either stored or counted in report.dropped, and `records` is empty on return.
// Space is made before a record is written, at the cost of the oldest segments.
void SegmentStore::Append(std::vector<protocol::FrameBatch>& records, Report& report) {
  // Syncs finish on the syncer's side; a failure there takes effect here, before anything more is
  // written.
  if (std::optional<SegmentSyncer::Failure> failure = syncer_->TakeFailure()) {
    Fail(failure->path, failure->error);
  }
  // Remembers where the open segment ended, so that the write-back at the end covers only what
  // this call added.
  const bool was_writing = !segments_.empty() && segments_.back().writing;
  const uint64_t seq_before = was_writing ? segments_.back().seq : 0;
  const uint64_t size_before = was_writing ? segments_.back().size : 0;
  // Asked once per call; the loop then adjusts the figure for what it drops and writes.
  long long free = failed_ ? 0 : calls_.free_bytes(dir_fd_);
  for (size_t i = 0; i < records.size(); ++i) {
    const protocol::FrameBatch& record = records[i];
    const std::span<const uint8_t> bytes = record.bytes.Unread();
    if (failed_) {
      report.dropped.Add(record.frames, bytes.size(), record.transactions);
      continue;
    }
    const uint64_t size = EncodedRecordSize(bytes.size());
    // The size is tested before the record is added, so a segment may pass segment_bytes by its
    // last record: with a limit of 1000, one at 990 still takes 120 bytes and the next record
    // opens a new file.
    const auto writing = [&] {
      return !segments_.empty() && segments_.back().writing &&
             segments_.back().size < limits_.segment_bytes;
    };
    // Worked out anew on each use, because dropping the oldest segment may remove the very one
    // being written. 100 bytes of frames then need 144 instead of 120.
    const auto need = [&] { return size + (writing() ? 0 : kSegmentHeaderSize); };
    while (bytes.size() <= kMaxRecordBytes && !Fits(need(), free) && !segments_.empty()) {
      const uint64_t freed = DropOldest(report);
      if (free >= 0) free += static_cast<long long>(freed);
    }
    // Still no room with every segment gone, or a record over the format's limit, for which
    // nothing was dropped: the record itself is given up.
    if (bytes.size() > kMaxRecordBytes || !Fits(need(), free)) {
      report.dropped.Add(record.frames, bytes.size(), record.transactions);
      full_log_.Log(fmt::format(
          "spool full in {} (disk_bytes {}, min_free_bytes {}): dropped the oldest {} frames, {} "
          "bytes, {} transactions",
          dir_, limits_.disk_bytes, limits_.min_free_bytes, record.frames, bytes.size(),
          record.transactions));
      continue;
    }
    if (!writing() && !OpenNext()) {
      report.dropped.Add(record.frames, bytes.size(), record.transactions);
      continue;
    }
    Segment& segment = segments_.back();
    scratch_.clear();
    AppendRecord(bytes, record.frames, record.transactions, scratch_);
    int error = 0;
    if (!PwriteAll(calls_, segment.fd, scratch_.data(), scratch_.size(), segment.size, error)) {
      // A part of the record may be in the file: cut it off, so that the
      // next run does not find it torn.
      (void)::ftruncate(segment.fd, static_cast<off_t>(segment.size));
      // Stops writing; the remaining records are then counted as dropped at the top of the loop.
      Fail(PathOf(segment.seq), error);
      CloseWriting();
      report.dropped.Add(record.frames, bytes.size(), record.transactions);
      continue;
    }
    segment.size += size;
    segment.valid_end = segment.size;
    segment.left.Add(record.frames, bytes.size(), record.transactions);
    total_ += size;
    // Held at zero, since a negative value would mean that the free space is unknown.
    if (free >= 0) free -= static_cast<long long>(std::min<uint64_t>(size, free));
    // The front segment can be read and written at once; its reader must learn of the new record.
    if (reader_ && &segment == &segments_.front()) reader_->set_end(segment.valid_end);
  }
  records.clear();
  if (!segments_.empty() && segments_.back().writing) {
    // Starts writing back what this call wrote, without waiting for it, so
    // that the sync when the segment closes finds little left to write and
    // does not hold up the records behind it. Only a hint: its failure
    // changes nothing.
    const Segment& segment = segments_.back();
    // A segment opened during this call is written back from its start, header included.
    const uint64_t from = segment.seq == seq_before ? size_before : 0;
    if (segment.size > from) {
      (void)::sync_file_range(segment.fd, static_cast<off_t>(from),
                              static_cast<off_t>(segment.size - from), SYNC_FILE_RANGE_WRITE);
    }
  }
}

// Overwrites the 8 offset bytes in the header and waits for the sync. On failure errno holds the
// reason, which Read logs.
bool SegmentStore::MarkConsumed(Segment& segment, uint64_t offset) {
  uint8_t field[8];
  EncodeConsumed(offset, field);
  int error = 0;
  if (!PwriteAll(calls_, segment.fd, field, sizeof field, kConsumedFieldOffset, error)) {
    errno = error;
    return false;
  }
  return calls_.fsync(segment.fd) == 0;
}

// Moves the valid end back to `offset`, so that Read finds nothing beyond it and removes the file.
// The skipped records' counts are unknown, so only bytes are reported.
void SegmentStore::SkipRest(Segment& segment, uint64_t offset, const char* problem,
                            Report& report) {
  utils::Logf("spool: segment {} is corrupt at offset {} ({}): skipping its last {} bytes",
              PathOf(segment.seq), offset, problem, segment.size - std::min(offset, segment.size));
  report.skipped_corrupt.bytes += segment.size - std::min(offset, segment.size);
  segment.valid_end = offset;
  segment.left = {};
}

// Returns records from one segment at a time, so a batch may be smaller than `max_bytes` though
// later segments hold more. Segments that are used up or unreadable are removed on the way;
// nullopt means none are left.
std::optional<protocol::FrameBatch> SegmentStore::Read(size_t max_bytes, Report& report) {
  while (!segments_.empty()) {
    Segment& segment = segments_.front();
    if (segment.read_offset >= segment.valid_end) {
      segment.writing = false;
      RemoveFront();
      continue;
    }
    // Segments found by Scan or closed after writing have no descriptor. It is opened for writing
    // too, because MarkConsumed changes the header.
    if (segment.fd < 0) {
      segment.fd = ::openat(dir_fd_, NameOf(segment.seq).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (segment.fd < 0) {
        SkipRest(segment, segment.read_offset, std::strerror(errno), report);
        continue;
      }
    }
    // Kept between calls, so that what it has read ahead is not read again.
    if (!reader_) {
      reader_.emplace(segment.fd, segment.read_offset, segment.valid_end, limits_.read_chunk_bytes);
    }
    protocol::FrameBatch out;
    SpoolTally taken;
    while (out.bytes.Size() < max_bytes) {
      const SegmentReader::Result result = reader_->Next();
      if (result.kind == SegmentReader::Result::Kind::kEnd) break;
      if (result.kind != SegmentReader::Result::Kind::kRecord) {
        const char* problem = result.kind == SegmentReader::Result::Kind::kIoError
                                  ? std::strerror(result.error)
                                  : result.problem;
        SkipRest(segment, reader_->offset(), problem, report);
        break;
      }
      const ParsedRecord& record = result.record;
      // With a limit of 100 and records of 60 and 50 bytes, the first is returned and the second
      // waits, since 110 is too much. A first record of 150 is returned alone; otherwise it could
      // never leave.
      if (out.bytes.Size() > 0 && out.bytes.Size() + record.bytes.size() > max_bytes) break;
      out.bytes.Append(record.bytes);
      out.frames += record.frames;
      out.transactions += record.transactions;
      taken.Add(record.frames, record.bytes.size(), record.transactions);
      reader_->Consume();
    }
    const uint64_t offset = reader_->offset();
    // SkipRest has moved the valid end here, so the next pass removes the segment.
    if (offset == segment.read_offset) continue;  // nothing good left here
    // The offset is synced before the batch is returned: a crash after that may lose the batch,
    // but the next start does not hand it out again.
    if (!MarkConsumed(segment, offset)) {
      // The file would hand these records out again after a restart: it
      // goes, with what it still holds.
      utils::Logf("spool: cannot mark records of {} as replayed: {}; dropping the segment",
                  PathOf(segment.seq), std::strerror(errno));
      // The batch already read is still returned, so it is taken off first and only the rest
      // counts as dropped.
      segment.read_offset = offset;
      Subtract(segment.left, taken);
      report.dropped.Add(segment.left);
      segment.left = {};
      segment.valid_end = offset;
      if (segment.writing) {
        // Cleared by hand because this file is removed, not closed and synced. Its header could
        // not be updated, so writing stops as well.
        segment.writing = false;
        Fail(PathOf(segment.seq), EIO);
      }
      RemoveFront();
      return out;
    }
    segment.read_offset = offset;
    Subtract(segment.left, taken);
    if (segment.read_offset >= segment.valid_end) {
      // Handed out whole: the file goes; a segment still being written goes
      // too (no need to sync what is removed), and the next record begins a
      // new one.
      segment.writing = false;
      RemoveFront();
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace halvoren::agent::spool
