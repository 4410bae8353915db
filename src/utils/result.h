// Result: the one way a function reports a failure its caller is expected to
// handle (a bad setting, a file that cannot be read, a slave's malformed
// parameter): either the value or the error, never both. What ends a task
// instead (a broken link, a slave that breaks the protocol) is a Failure
// exception (failure.h), caught at the task's top.
//
//   utils::Result<Config> Load(...);       // value, or the error's text
//   utils::Status Check(...);              // nothing, or the error's text
//   utils::Result<Length, ParamError> ...  // a typed error the caller branches on
//
//   if (!result) Log(result.error());
//   return utils::Fail(fmt::format("..."));
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace halvoren::utils {

// An error on its way into a Result (see Fail).
template <typename E>
struct Unexpected {
  E error;
};

// Wraps `error` so that it converts to a failed Result of any value type.
template <typename E>
Unexpected<std::decay_t<E>> Fail(E&& error) {
  return {std::forward<E>(error)};
}
// A string literal fails as a std::string.
inline Unexpected<std::string> Fail(const char* error) { return {std::string(error)}; }

template <typename T, typename E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <typename G>
  Result(Unexpected<G> failed)  // NOLINT: implicit by design
      : state_(std::in_place_index<1>, std::move(failed.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !ok().
  const E& error() const { return std::get<1>(state_); }
  E& error() { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

// A Result with nothing to return: success, or the error.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename G>
  Result(Unexpected<G> failed) : error_(std::move(failed.error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  // REQUIRES: !ok().
  const E& error() const { return *error_; }
  E& error() { return *error_; }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

// Success of a Status (or of any Result<void, E>).
inline constexpr struct OkTag {
  template <typename E>
  operator Result<void, E>() const {  // NOLINT: implicit by design
    return {};
  }
} Ok{};

}  // namespace halvoren::utils
