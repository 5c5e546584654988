// The outcome of an operation as a value: its result or the exception it
// raised. Outcomes travel between threads and through continuation chains
// this way, and become a return or a raise again with get().
#pragma once

#include <cstdint>
#include <exception>
#include <sstream>
#include <type_traits>
#include <utility>
#include <variant>

namespace vantrel::logging {
// Writes the stream's whole text as one debug log record.
void logStreamText(const std::ostringstream& stream);
}  // namespace vantrel::logging

namespace vantrel::utils::ts {

namespace detail {
// The exception that stands in for a missing one (see ExceptionOr below).
std::exception_ptr noActiveException();
std::exception_ptr emptyExceptionPointer();
}  // namespace detail

// When optimising, g++ 12 falsely reports -Wmaybe-uninitialized (the
// optional-in-a-union kind of GCC bug 80635) where KJ destroys a kj::Maybe
// holding an ExceptionOr inside its promise nodes (ImmediatePromiseNode,
// XThreadFulfiller). The only place of ours in those inlining chains is the
// implicit destructor, located at the class head, and GCC applies diagnostic
// pragmas along the chain: the class head alone is exempted, nothing in the
// class body or its users.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class T>
class ExceptionOr {
#pragma GCC diagnostic pop
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  // The form without result starts in the value state.
  ExceptionOr() requires std::is_void_v<T>
  = default;
  template <class U = Value>
  requires(!std::is_void_v<T> && std::is_constructible_v<Value, U&&> &&
           !std::is_same_v<std::decay_t<U>, std::exception_ptr> && !std::is_same_v<std::decay_t<U>, ExceptionOr>)
      ExceptionOr(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  // The error state. An empty pointer would make get() undefined, so it is
  // replaced by an exception that says so.
  ExceptionOr(std::exception_ptr error)
      : state_(std::in_place_index<1>, error ? std::move(error) : detail::emptyExceptionPointer()) {}

  // Inside a handler: the exception being handled. Outside any handler: a
  // VQException "Attempting to capture an exception, but no exception is active.".
  static ExceptionOr fromCurrentException() {
    std::exception_ptr current = std::current_exception();
    return ExceptionOr(current ? current : detail::noActiveException());
  }
  // A copy of the given exception, rethrown later with its exact static type.
  template <class E>
  static ExceptionOr fromException(const E& exception) {
    return ExceptionOr(std::make_exception_ptr(exception));
  }

  // 0 value, 1 error, -1 valueless (an assignment into the union failed).
  std::int32_t index() const noexcept {
    return state_.valueless_by_exception() ? -1 : static_cast<std::int32_t>(state_.index());
  }
  bool hasValue() const noexcept { return state_.index() == 0; }
  bool hasException() const noexcept { return state_.index() == 1; }
  std::exception_ptr exception() const noexcept {
    const std::exception_ptr* error = std::get_if<1>(&state_);
    return error ? *error : std::exception_ptr();
  }

  // Returns the value or rethrows the stored exception; std::bad_variant_access
  // in the valueless state.
  decltype(auto) get() & { return getImpl(*this); }
  decltype(auto) get() const& { return getImpl(*this); }
  decltype(auto) get() && {
    if constexpr (std::is_void_v<T>) {
      getImpl(*this);
    } else {
      return Value(std::move(getImpl(*this)));
    }
  }

 private:
  template <class Self>
  static decltype(auto) getImpl(Self& self) {
    if (self.state_.index() == 1) std::rethrow_exception(std::get<1>(self.state_));
    if constexpr (std::is_void_v<T>) {
      (void)std::get<0>(self.state_);  // std::bad_variant_access when valueless
    } else {
      return (std::get<0>(self.state_));
    }
  }

  std::variant<Value, std::exception_ptr> state_;
};

}  // namespace vantrel::utils::ts
