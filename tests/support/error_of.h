// ErrorOf: a utils::Result seen as its error, nullopt when it succeeded, so
// that a test compares a failure with the exact text it expects (and gets
// both printed when they differ): EXPECT_EQ(ErrorOf(Open(path)), std::nullopt).
#pragma once

#include <optional>

#include "utils/result.h"

namespace halvoren::testing {

template <typename T, typename E>
std::optional<E> ErrorOf(const utils::Result<T, E>& result) {
  if (result) return std::nullopt;
  return result.error();
}

}  // namespace halvoren::testing
