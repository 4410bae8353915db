/*
 * Points the process's standard error at an unlinked temporary file while the object lives, and
 * reads the file back on demand. Since the descriptor itself is switched, output from any thread
 * is captured, and nested captures must end in reverse order.
 */
#include "support/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace halvoren::testing {

LogCapture::LogCapture() {
  char path[] = "/tmp/halvoren-log-XXXXXX";
  file_fd_ = ::mkstemp(path);
  if (file_fd_ < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(path);
  // Text buffered earlier still belongs to the old destination.
  std::fflush(stderr);
  saved_fd_ = ::dup(STDERR_FILENO);
  ::dup2(file_fd_, STDERR_FILENO);
}

LogCapture::~LogCapture() {
  std::fflush(stderr);
  ::dup2(saved_fd_, STDERR_FILENO);
  ::close(saved_fd_);
  ::close(file_fd_);
}

std::string LogCapture::Text() const {
  std::string out;
  char buf[4096];
  off_t pos = 0;
  for (;;) {
    // The duplicated descriptors share one file offset; pread leaves it alone, so later log output
    // still lands at the end.
    ssize_t n = ::pread(file_fd_, buf, sizeof buf, pos);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    pos += n;
  }
  return out;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  std::istringstream in(Text());
  std::string line;
  // "YYYY/MM/DD HH:MM:SS " is 20 characters.
  while (std::getline(in, line)) out.push_back(line.size() >= 20 ? line.substr(20) : line);
  return out;
}

bool LogCapture::Contains(const std::string& message) const {
  auto m = Messages();
  return std::find(m.begin(), m.end(), message) != m.end();
}

}  // namespace halvoren::testing
