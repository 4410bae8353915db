/*
 * Logs a failure's text and then throws it, as either of two exception types, and turns a captured
 * exception back into text by rethrowing it and catching it by type.
 */
#include "utils/failure.h"

#include <fmt/format.h>

#include <typeinfo>

#include "utils/logger.h"

namespace halvoren {

void LogAndThrow(const std::string& text) {
  utils::Log(text);
  throw Failure(text);
}

void LogAndThrowLinkFailure(const std::string& text) {
  utils::Log(text);
  throw LinkFailure(text);
}

std::string FailureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    if (*e.what() != '\0') return e.what();
    return fmt::format("failure without text ({})", typeid(e).name());
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace halvoren
