// What a fault test reads of the gateway process from outside: its open
// descriptors and resident memory, from /proc/PID.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace halvoren::testing {

// Open descriptors of `pid`; -1 when the process is gone.
inline int OpenDescriptors(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return -1;
  int count = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// The fewest descriptors seen over a few samples: the gateway opens /proc
// files for a moment once a second, which a single sample may catch.
inline int SteadyDescriptors(pid_t pid) {
  int least = OpenDescriptors(pid);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    least = std::min(least, OpenDescriptors(pid));
  }
  return least;
}

// A figure in KiB of /proc/PID/status (`field` with its colon); 0 when unknown.
inline int64_t StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == field) {
      int64_t kib = 0;
      in >> kib;
      return kib;
    }
    std::getline(in, key);
  }
  return 0;
}

// Resident memory now, and its peak over the process's life (VmHWM).
inline int64_t ResidentKiB(pid_t pid) { return StatusKiB(pid, "VmRSS:"); }
inline int64_t PeakResidentKiB(pid_t pid) { return StatusKiB(pid, "VmHWM:"); }

}  // namespace halvoren::testing
