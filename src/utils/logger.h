// The gateway's one logger: every line is "YYYY/MM/DD HH:MM:SS message" in
// local time on standard error, with a line break added when the message has
// none, written with a single write so lines from different tasks never mix.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace halvoren::utils {

// Writes one log line. The message is taken as it is (no formatting).
void Log(std::string_view message);

// Formats with fmt and writes one log line.
template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace halvoren::utils
