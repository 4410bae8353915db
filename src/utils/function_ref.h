// FunctionRef: a non-owning reference to something callable, two pointers
// wide. Passing one costs no heap allocation, unlike std::function, so hot
// paths can take callbacks through it.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace halvoren::utils {

template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  // REQUIRES: `callable` outlives every call through this reference (so a
  // FunctionRef is a parameter type, not something to store).
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             !std::is_function_v<std::remove_reference_t<F>> &&
             std::is_invocable_r_v<R, F&, Args...>)
  // The constraint above keeps copies and moves of a FunctionRef away from
  // this constructor, which the forwarding-reference check cannot see.
  // NOLINTNEXTLINE(google-explicit-constructor,bugprone-forwarding-reference-overload)
  FunctionRef(F&& callable) noexcept
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
        call_([](void* object, Args... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(object),
                             std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace halvoren::utils
