// LogCapture: redirects the process's standard error (where the logger
// writes) into a temporary file for the lifetime of the object, so a test can
// assert the exact log lines a piece of code wrote.
#pragma once

#include <string>
#include <vector>

namespace halvoren::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written to stderr since construction.
  std::string Text() const;
  // The messages of the log lines, with the "YYYY/MM/DD HH:MM:SS " stamp removed.
  std::vector<std::string> Messages() const;
  // Whether some line's message equals `message` exactly.
  bool Contains(const std::string& message) const;

 private:
  int saved_fd_ = -1;
  int file_fd_ = -1;
};

}  // namespace halvoren::testing
