// Failure: the exception type of the gateway's failures. It carries exactly
// the text that the failing operation logged (or would have logged).
// LinkFailure is the failure of the data server link itself ("failed to read
// data server", "failed to write data server"): the task that meets it
// reconnects, where other failures only end what was being done.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace halvoren {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& text) : std::runtime_error(text) {}
};

class LinkFailure : public Failure {
 public:
  explicit LinkFailure(const std::string& text) : Failure(text) {}
};

// Logs `text` as a line of its own, then throws it as a Failure.
[[noreturn]] void LogAndThrow(const std::string& text);
// The same, as a LinkFailure.
[[noreturn]] void LogAndThrowLinkFailure(const std::string& text);

// The text of an exception for a log line: its what(), or a description
// when it carries none.
std::string FailureText(const std::exception_ptr& failure);

}  // namespace halvoren
