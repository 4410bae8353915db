// The completion of a task spawned on its own: every task catches at its top,
// and whatever reaches this point unexpectedly is logged, never lost.
//
//   asio::co_spawn(executor, agentLoop(), utils::LogUnexpectedEnd("system metrics loop"));
#pragma once

#include <exception>
#include <string_view>

#include "utils/failure.h"
#include "utils/logger.h"

namespace halvoren::utils {

// A co_spawn completion handler that logs "<task> ended by an unexpected
// failure: <text>" when the task ended by an exception. `task` must be a
// string literal (or outlive the task).
inline auto LogUnexpectedEnd(std::string_view task) {
  return [task](const std::exception_ptr& failure) {
    if (failure) Logf("{} ended by an unexpected failure: {}", task, FailureText(failure));
  };
}

}  // namespace halvoren::utils
