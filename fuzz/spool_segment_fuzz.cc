// Fuzz target: a spool segment file as an earlier run (or a damaged disk)
// may have left it. The input is written as the one segment of a private
// directory; the store scans it and replays it whole, as the spool does at
// start-up. Whatever the bytes: no crash, no read past the file, what is
// replayed is exactly what the scan found, never more bytes than the file
// holds, and a replayed file is gone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/spool/segment_store.h"
#include "agent/spool/spool_dir.h"

namespace {

using halvoren::agent::spool::SegmentStore;
using halvoren::agent::spool::SpoolTally;

constexpr const char* kName = "spool-00000000000000000001.seg";

const std::string& Dir() {
  static const std::string dir = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "spool_segment_fuzz.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    ::chmod(pattern.c_str(), 0700);
    return pattern;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = Dir();
  const std::string path = dir + "/" + kName;
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
  }
  const halvoren::utils::Result<int> opened = halvoren::agent::OpenSpoolDir(dir);
  if (!opened) std::abort();
  const int dir_fd = *opened;
  halvoren::agent::spool::StoreLimits limits;
  limits.min_free_bytes = 0;
  limits.read_chunk_bytes = 64;  // small, so records cross chunks
  SpoolTally replayed;
  {
    SegmentStore store(dir_fd, dir, limits);
    SegmentStore::Report report;
    store.Scan(report);
    if (report.recovered.bytes + report.skipped_corrupt.bytes > size) std::abort();
    for (int round = 0; round < 100000; ++round) {
      auto batch = store.Read(100, report);
      if (!batch) break;
      if (batch->bytes.Size() == 0 && batch->frames == 0) std::abort();
      replayed.Add(batch->frames, batch->bytes.Size(), batch->transactions);
    }
    if (store.has_records() || store.disk_bytes() != 0) std::abort();
    if (!(replayed == report.recovered)) std::abort();
  }
  struct stat info {};
  // A segment that held records, or a bad header, is removed once handled.
  if (replayed.bytes > 0 && ::stat(path.c_str(), &info) == 0) std::abort();
  ::unlink(path.c_str());
  return 0;
}
