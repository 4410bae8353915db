// Failure: the one exception type of the gateway. It carries exactly the text
// that the failing operation logged (or would have logged), so the task that
// catches it at its top can tell link failures apart by their text.
#pragma once

#include <stdexcept>
#include <string>

namespace halvoren {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& text) : std::runtime_error(text) {}
};

// Logs `text` as a line of its own, then throws it as a Failure.
[[noreturn]] void LogAndThrow(const std::string& text);

}  // namespace halvoren
