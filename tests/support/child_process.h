// ChildProcess: runs a program of the build (the gateway, the collector) for
// an integration test, with its standard error and output captured in files
// and, optionally, a pipe to its standard input. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"  // TempDir, ReadFile

namespace halvoren::testing {

using namespace std::chrono_literals;

struct ChildOptions {
  std::string program;
  std::vector<std::string> args;
  std::string working_dir;                 // empty: inherit
  std::map<std::string, std::string> env;  // added to / replacing the parent's
  std::vector<std::string> unset_env;
  std::string stdout_path;  // empty: /dev/null
  std::string stderr_path;  // empty: /dev/null
  bool stdin_pipe = false;
  int umask = -1;  // -1: inherit
};

class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the child to exit; returns its exit status, or -signal when it
  // was killed by a signal, or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  bool Running();
  // Writes to the child's standard input (requires stdin_pipe).
  void WriteStdin(const std::string& text);
  void CloseStdin();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
};

// The non-empty lines of a file.
std::vector<std::string> ReadLines(const std::string& path);

// Polls `condition` every 10 ms until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace halvoren::testing
