#include "utils/logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace halvoren::utils {
namespace {

// The line that Log writes for `message` at `epoch_seconds` (local time).
std::string FormatLogLine(std::string_view message, long epoch_seconds) {
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

void Log(std::string_view message) {
  std::string line = FormatLogLine(message, static_cast<long>(std::time(nullptr)));
  // One write per line; a short write (rare on a pipe or tty) is completed
  // rather than lost.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace halvoren::utils
