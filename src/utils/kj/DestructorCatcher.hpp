// Holder of one object whose release may throw (a KJ promise, a kj::Own, a
// task set): the holder's destructor releases it inside a catch-all, so that
// no destructor of its owner throws.
#pragma once

#include <exception>
#include <optional>
#include <utility>

namespace vantrel::kj_asio {

namespace detail {
// Logs "Caught unexpected exception in DestructorCatcher: " and the text at
// debug severity.
void logCaughtInDestructor(const std::exception& exception) noexcept;
}  // namespace detail

template <class T>
class DestructorCatcher {
 public:
  template <class... Args>
  explicit DestructorCatcher(Args&&... args) : value_(std::in_place, std::forward<Args>(args)...) {}
  DestructorCatcher(DestructorCatcher&&) = default;
  DestructorCatcher& operator=(DestructorCatcher&& other) {
    release();
    value_ = std::move(other.value_);
    return *this;
  }
  ~DestructorCatcher() { release(); }

  T& get() { return *value_; }
  const T& get() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }

  // Releases the object now (never raises).
  void release() noexcept {
    try {
      value_.reset();
    } catch (const std::exception& exception) {
      detail::logCaughtInDestructor(exception);
    } catch (...) {}
  }

 private:
  std::optional<T> value_;
};

}  // namespace vantrel::kj_asio
