/*
 * Writes finished lines to standard output or to a replacement function held in one process-wide
 * slot, and formats the current time for them.
 */
#include "collector/output.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace halvoren::collector {

namespace {
// A function-local static is built on first use, so the slot is ready even for calls made during
// static initialization.
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}
}  // namespace

void SetLineSink(std::function<void(std::string_view)> sink) { Sink() = std::move(sink); }

void EmitLine(std::string_view line) {
  if (Sink()) {
    // The sink gets the line without a line break.
    Sink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string TimeNow() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t seconds = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &local);  // +hhmm
  std::string_view z = zone;
  // RFC 3339 wants a colon in the offset: "+0200" becomes "+02:00".
  std::string offset = z.size() == 5 ? fmt::format("{}:{}", z.substr(0, 3), z.substr(3)) : "Z";
  return fmt::format("{}.{:03}{}", date, ms, offset);
}

}  // namespace halvoren::collector
