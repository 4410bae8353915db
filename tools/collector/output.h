// Where the collector's JSON lines go: standard output, one line per event,
// flushed at once so a reader sees each line as soon as it happens.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace halvoren::collector {

// Writes `line` and a line break to standard output and flushes.
void EmitLine(std::string_view line);

// Sends every later line to `sink` instead of standard output; an empty
// function restores standard output. For tests.
void SetLineSink(std::function<void(std::string_view)> sink);

// The current local time in RFC 3339 form with milliseconds, for example
// "2024-05-01T12:34:56.789+02:00".
std::string TimeNow();

}  // namespace halvoren::collector
