// The spool: order across memory and disk, the memory bound, the oldest
// dropped with exact counts when memory or disk is full, a restart that
// replays what was written once, torn and corrupt segments skipped from the
// bad record, files 0600 and files not ours left alone, and a disk that
// fails, which leaves a spool in memory. Every wait runs the io_context until
// the disk thread's result has been handled.
#include "agent/spool/spool.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "agent/spool/segment_format.h"
#include "support/error_of.h"
#include "support/io_loop.h"
#include "support/log_capture.h"
#include "utils/coding.h"

namespace halvoren::agent::spool {
namespace {

constexpr size_t kRecordBytes = 100;
constexpr size_t kOnDisk = EncodedRecordSize(kRecordBytes);  // 120
constexpr std::chrono::seconds kLimit{20};

// A record of kRecordBytes that carries its id in its first four bytes; one
// frame and two transactions.
protocol::FrameBatch Record(uint32_t id) {
  std::vector<uint8_t> bytes(kRecordBytes, static_cast<uint8_t>(id));
  utils::EncodeBig32(bytes.data(), id);
  return protocol::FrameBatch{
      .bytes = wire::ByteBuffer(std::move(bytes)), .frames = 1, .transactions = 2};
}

std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> ids;
  for (uint32_t id = from; id < to; ++id) ids.push_back(id);
  return ids;
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "spool.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0700);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  SpoolOptions DiskOptions(uint64_t memory_bytes = 400) const {
    SpoolOptions options;
    options.memory_bytes = memory_bytes;
    options.dir = dir_;
    options.store.disk_bytes = 1 << 20;
    options.store.min_free_bytes = 0;
    options.store.segment_bytes = kSegmentHeaderSize + 5 * kOnDisk;  // five records a segment
    options.store.read_chunk_bytes = 256;
    return options;
  }
  std::unique_ptr<Spool> Open(SpoolOptions options) {
    utils::Result<std::unique_ptr<Spool>> spool =
        Spool::Open(io_.get_executor(), std::move(options));
    EXPECT_TRUE(spool.ok()) << spool.error();
    return spool ? std::move(*spool) : nullptr;
  }
  // Waits until the disk thread has written what it was handed.
  void Settle(Spool& spool) {
    ASSERT_TRUE(testing::RunUntil(
        io_, [&] { return !spool.Writing(); }, kLimit));
  }
  void PushSettled(Spool& spool, uint32_t from, uint32_t to) {
    for (uint32_t id = from; id < to; ++id) {
      spool.Push(Record(id));
      Settle(spool);
    }
  }
  std::optional<protocol::FrameBatch> TakeOne(Spool& spool, size_t max_bytes) {
    bool done = false;
    std::optional<protocol::FrameBatch> out;
    spool.Take(max_bytes, [&](std::optional<protocol::FrameBatch> batch) {
      out = std::move(batch);
      done = true;
    });
    EXPECT_TRUE(testing::RunUntil(
        io_, [&] { return done; }, kLimit));
    return out;
  }
  // Takes everything, `max_bytes` at a time, and returns the ids in the
  // order handed out; checks each batch's counts against its bytes.
  std::vector<uint32_t> TakeAll(Spool& spool, size_t max_bytes = 250) {
    std::vector<uint32_t> ids;
    for (int round = 0; round < 10000; ++round) {
      std::optional<protocol::FrameBatch> batch = TakeOne(spool, max_bytes);
      if (!batch) break;
      const size_t size = batch->bytes.Remaining();
      EXPECT_EQ(size % kRecordBytes, 0u);
      EXPECT_TRUE(size <= max_bytes || size == kRecordBytes) << size;
      EXPECT_EQ(batch->frames, size / kRecordBytes);
      EXPECT_EQ(batch->transactions, 2 * size / kRecordBytes);
      for (size_t at = 0; at < size; at += kRecordBytes) {
        ids.push_back(utils::DecodeBig32(batch->bytes.Unread().data() + at));
      }
    }
    EXPECT_TRUE(spool.Empty());
    return ids;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }
  static SpoolTally Records(uint64_t count) {
    return SpoolTally{.frames = count, .bytes = count * kRecordBytes, .transactions = 2 * count};
  }

  asio::io_context io_;
  std::string dir_;
};

TEST_F(SpoolTest, InMemoryKeepsOrderAndDropsTheOldestBeyondItsBound) {
  SpoolOptions options;
  options.memory_bytes = 1000;  // ten records
  testing::LogCapture log;
  std::unique_ptr<Spool> spool = Open(options);
  EXPECT_TRUE(spool->Empty());
  for (uint32_t id = 0; id < 25; ++id) {
    spool->Push(Record(id));
    EXPECT_LE(spool->counters().memory_bytes, 1000u);
  }
  spool->Push(protocol::FrameBatch{});  // nothing to keep
  EXPECT_EQ(spool->counters().spooled, Records(25));
  EXPECT_EQ(spool->counters().dropped, Records(15));
  EXPECT_EQ(TakeAll(*spool), Range(15, 25));
  EXPECT_EQ(spool->counters().replayed, Records(10));
  EXPECT_EQ(spool->counters().memory_bytes, 0u);
  EXPECT_TRUE(Files().empty());
  EXPECT_TRUE(log.Contains("spool opened: in memory only, memory_bytes 1000"));
  EXPECT_TRUE(
      log.Contains("spool full in memory (memory_bytes 1000): dropped the oldest 1 "
                   "frames, 100 bytes, 2 transactions"));
}

TEST_F(SpoolTest, KeepsOrderAcrossDiskAndMemoryWithinTheMemoryBound) {
  // Fifteen records in memory, five on their way to disk.
  std::unique_ptr<Spool> spool = Open(DiskOptions(2000));
  uint64_t highest = 0;
  for (uint32_t id = 0; id < 60; ++id) {
    spool->Push(Record(id));
    highest = std::max(highest, spool->counters().memory_bytes);
    if (id % 4 == 0) Settle(*spool);  // otherwise the disk thread goes at its own pace
  }
  Settle(*spool);
  EXPECT_LE(highest, 2000 + kRecordBytes);
  EXPECT_GT(spool->counters().disk_bytes, 0u);
  // Replay takes the oldest (on disk) first, then memory, in batches that
  // cross from one to the other; records pushed meanwhile come last.
  std::vector<uint32_t> ids;
  for (int i = 0; i < 5; ++i) {
    std::optional<protocol::FrameBatch> batch = TakeOne(*spool, 300);
    ASSERT_TRUE(batch);
    for (size_t at = 0; at < batch->bytes.Remaining(); at += kRecordBytes) {
      ids.push_back(utils::DecodeBig32(batch->bytes.Unread().data() + at));
    }
  }
  spool->Push(Record(60));
  std::vector<uint32_t> rest = TakeAll(*spool, 300);
  ids.insert(ids.end(), rest.begin(), rest.end());
  const SpoolCounters& counters = spool->counters();
  EXPECT_EQ(counters.dropped, SpoolTally{});
  EXPECT_EQ(ids, Range(0, 61));
  EXPECT_EQ(counters.spooled, Records(61));
  EXPECT_EQ(counters.replayed, Records(61));
  EXPECT_EQ(counters.memory_bytes, 0u);
  EXPECT_EQ(counters.disk_bytes, 0u);
  EXPECT_TRUE(Files().empty());  // each segment removed once handed out whole
}

TEST_F(SpoolTest, DropsTheOldestSegmentWhenTheDiskCapIsReachedWithExactCounts) {
  SpoolOptions options = DiskOptions();
  options.store.disk_bytes = 2 * (kSegmentHeaderSize + 5 * kOnDisk);  // two full segments
  testing::LogCapture log;
  std::unique_ptr<Spool> spool = Open(options);
  PushSettled(*spool, 0, 30);
  // Memory keeps the newest three (300 of 400 bytes, the rest is the disk
  // thread's queue); 0..26 went to disk, where each new segment made room by
  // dropping the oldest: 0..19 are gone.
  EXPECT_EQ(spool->counters().dropped, Records(20));
  EXPECT_LE(spool->counters().disk_bytes, options.store.disk_bytes);
  EXPECT_EQ(TakeAll(*spool), Range(20, 30));
  EXPECT_EQ(spool->counters().replayed, Records(10));
  EXPECT_TRUE(log.Contains("spool full in " + dir_ +
                           " (disk_bytes 1248, min_free_bytes 0): dropped the oldest 5 frames, "
                           "500 bytes, 10 transactions"));
}

TEST_F(SpoolTest, KeepsTheFreeSpaceFloor) {
  SpoolOptions options = DiskOptions();
  options.store.min_free_bytes = 1000;
  // The file system has room for the floor and 400 bytes of files (a header
  // and three records): the oldest go.
  options.calls.free_bytes = [dir = dir_](int) -> long long {
    long long used = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      used += static_cast<long long>(entry.file_size());
    }
    return 1000 + 400 - used;
  };
  std::unique_ptr<Spool> spool = Open(options);
  PushSettled(*spool, 0, 10);
  const SpoolCounters& counters = spool->counters();
  EXPECT_GT(counters.dropped.frames, 0u);
  const std::vector<uint32_t> ids = TakeAll(*spool);
  EXPECT_EQ(counters.dropped.frames + ids.size(), 10u);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids, Range(ids.front(), 10));  // the newest, in order
}

TEST_F(SpoolTest, ARestartReplaysWhatWasWrittenOnce) {
  {
    std::unique_ptr<Spool> spool = Open(DiskOptions());
    PushSettled(*spool, 0, 20);
    spool->Push(Record(20));  // in memory when the spool closes: written then
  }
  for (const std::string& name : Files()) {
    struct stat info {};
    ASSERT_EQ(::stat((std::filesystem::path(dir_) / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
  }
  {
    testing::LogCapture log;
    std::unique_ptr<Spool> spool = Open(DiskOptions());
    // Part is handed out, then the gateway stops: what was handed out is
    // not handed out again.
    const std::optional<protocol::FrameBatch> first = TakeOne(*spool, 250);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->frames, 2u);
    EXPECT_EQ(spool->counters().recovered, Records(21));
    EXPECT_TRUE(log.Contains("spool opened: " + dir_ +
                             ", memory_bytes 400, disk_bytes 1048576, min_free_bytes 0; found "
                             "5 segments with 21 frames, 2100 bytes, 42 transactions to replay, "
                             "0 bytes skipped as corrupt"))
        << log.Text();
  }
  {
    std::unique_ptr<Spool> spool = Open(DiskOptions());
    EXPECT_EQ(TakeAll(*spool), Range(2, 21));
  }
  std::unique_ptr<Spool> spool = Open(DiskOptions());
  EXPECT_EQ(TakeAll(*spool), std::vector<uint32_t>{});
  EXPECT_EQ(spool->counters().recovered, SpoolTally{});
  EXPECT_TRUE(Files().empty());
}

TEST_F(SpoolTest, LeavesFilesThatAreNotItsOwnAlone) {
  const std::string foreign = dir_ + "/notes.txt";
  std::ofstream(foreign) << "not a segment";
  // Named like a segment, but readable by others: not trusted.
  const std::string loose = dir_ + "/spool-00000000000000000007.seg";
  std::ofstream(loose) << "anything";
  ::chmod(loose.c_str(), 0644);
  testing::LogCapture log;
  {
    std::unique_ptr<Spool> spool = Open(DiskOptions());
    PushSettled(*spool, 0, 10);
    EXPECT_EQ(TakeAll(*spool), Range(0, 10));
  }
  EXPECT_EQ(Files(), (std::vector<std::string>{"notes.txt", "spool-00000000000000000007.seg"}));
  EXPECT_TRUE(log.Contains("spool: leaving " + loose +
                           " alone: not a regular file of the gateway's user with mode 0600"));
}

TEST_F(SpoolTest, ADiskThatFailsLeavesASpoolInMemory) {
  SpoolOptions options = DiskOptions();
  auto writes = std::make_shared<int>(0);
  options.calls.pwrite = [writes](int fd, const void* data, size_t size, off_t offset) -> ssize_t {
    // The header and four records, then the disk is full: files no longer
    // grow, but bytes already theirs (the "consumed" offset) can be rewritten.
    if (size != 8 && ++*writes > 5) {
      errno = ENOSPC;
      return -1;
    }
    return ::pwrite(fd, data, size, offset);
  };
  testing::LogCapture log;
  std::unique_ptr<Spool> spool = Open(options);
  PushSettled(*spool, 0, 30);
  // 0..3 written; 4 failed and was dropped; after that memory alone keeps
  // the newest four (400 bytes).
  EXPECT_EQ(spool->counters().dropped, Records(22));
  EXPECT_LE(spool->counters().memory_bytes, 400u);
  std::vector<uint32_t> want = Range(0, 4);
  for (uint32_t id = 26; id < 30; ++id) want.push_back(id);
  EXPECT_EQ(TakeAll(*spool), want);
  const std::vector<std::string> lines = log.Messages();
  EXPECT_EQ(
      std::ranges::count_if(
          lines, [](const std::string& line) { return line.starts_with("spool: cannot write "); }),
      1);
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.ends_with(": No space left on device; keeping what cannot be sent in memory only");
  }));
}

// Segments written by hand, to be damaged.
class DamagedSegmentTest : public SpoolTest {
 protected:
  // A segment of `count` records; `ends` gets each record's end offset.
  static std::vector<uint8_t> Segment(uint32_t count, std::vector<size_t>& ends) {
    uint8_t header[kSegmentHeaderSize];
    EncodeSegmentHeader(kSegmentHeaderSize, header);
    std::vector<uint8_t> bytes(std::begin(header), std::end(header));
    for (uint32_t id = 0; id < count; ++id) {
      const protocol::FrameBatch record = Record(id);
      AppendRecord(record.bytes.Unread(), record.frames, record.transactions, bytes);
      ends.push_back(bytes.size());
    }
    return bytes;
  }
  void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir_ + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  void Clear() {
    for (const std::string& name : Files()) std::filesystem::remove(dir_ + "/" + name);
  }
};

TEST_F(DamagedSegmentTest, ATornTailIsSkippedFromTheTornRecordAtEveryCut) {
  std::vector<size_t> ends;
  const std::vector<uint8_t> whole = Segment(4, ends);
  const size_t last = ends[2];  // where the last record begins
  for (size_t cut = last; cut < whole.size(); ++cut) {
    Clear();
    Write("spool-00000000000000000001.seg",
          std::vector<uint8_t>(whole.begin(), whole.begin() + cut));
    // A later, intact segment is replayed after the torn one.
    std::vector<size_t> unused;
    std::vector<uint8_t> next = Segment(1, unused);
    utils::EncodeBig32(next.data() + kSegmentHeaderSize + kRecordPrefixSize + kRecordMetaSize, 99);
    next.resize(kSegmentHeaderSize);
    const protocol::FrameBatch record = Record(99);
    AppendRecord(record.bytes.Unread(), 1, 2, next);
    Write("spool-00000000000000000002.seg", next);
    testing::LogCapture log;
    std::unique_ptr<Spool> spool = Open(DiskOptions());
    std::vector<uint32_t> want = Range(0, 3);
    want.push_back(99);
    EXPECT_EQ(TakeAll(*spool), want) << cut;
    EXPECT_EQ(spool->counters().recovered, Records(4)) << cut;
    EXPECT_EQ(spool->counters().skipped_corrupt, (SpoolTally{.bytes = cut - last})) << cut;
    if (cut > last) {
      EXPECT_TRUE(log.Contains(fmt::format(
          "spool: segment {}/spool-00000000000000000001.seg is corrupt at offset {} (truncated "
          "record): skipping its last {} bytes",
          dir_, last, cut - last)))
          << log.Text();
    }
    spool.reset();
    EXPECT_TRUE(Files().empty()) << cut;
  }
}

TEST_F(DamagedSegmentTest, AFlippedByteSkipsFromItsRecordAndABadHeaderTheWholeFile) {
  std::vector<size_t> ends;
  std::vector<uint8_t> bytes = Segment(6, ends);
  bytes[ends[2] + 30] ^= 0x01;  // inside record 3's bytes
  Write("spool-00000000000000000003.seg", bytes);
  std::vector<uint8_t> alien = Segment(2, ends);
  alien[0] = 'X';
  Write("spool-00000000000000000002.seg", alien);
  testing::LogCapture log;
  std::unique_ptr<Spool> spool = Open(DiskOptions());
  EXPECT_EQ(TakeAll(*spool), Range(0, 3));
  const size_t rest = bytes.size() - (kSegmentHeaderSize + 3 * kOnDisk);
  EXPECT_EQ(spool->counters().skipped_corrupt, (SpoolTally{.bytes = rest + alien.size()}));
  EXPECT_TRUE(log.Contains(fmt::format(
      "spool: segment {}/spool-00000000000000000003.seg is corrupt at offset {} (checksum "
      "mismatch): skipping its last {} bytes",
      dir_, kSegmentHeaderSize + 3 * kOnDisk, rest)));
  EXPECT_TRUE(log.Contains(fmt::format(
      "spool: skipping segment {}/spool-00000000000000000002.seg: bad header ({} bytes)", dir_,
      alien.size())));
  // What a later run writes is numbered after what it found.
  PushSettled(*spool, 100, 106);
  EXPECT_EQ(Files(), (std::vector<std::string>{"spool-00000000000000000004.seg"}));
}

TEST_F(SpoolTest, RefusesADirectoryOthersMayWrite) {
  ::chmod(dir_.c_str(), 0733);
  EXPECT_EQ(testing::ErrorOf(Spool::Open(io_.get_executor(), DiskOptions())),
            dir_ + " is writable by group or others (mode 0733)");
}

}  // namespace
}  // namespace halvoren::agent::spool
