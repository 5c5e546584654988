// A strong type: wraps a value so that values of the same representation but
// different meaning (a kernel id, a path element, a flag) cannot be mixed up.
// It compares, orders and hashes exactly as the wrapped value.
#pragma once

#include <functional>
#include <ostream>
#include <utility>

namespace vantrel::utils {

template <class T, class Tag>
class TypedValue {
 public:
  using value_type = T;

  TypedValue() = default;
  explicit TypedValue(T value) : value_(std::move(value)) {}

  const T& get() const noexcept { return value_; }
  T& get() noexcept { return value_; }
  const T& operator*() const noexcept { return value_; }
  const T* operator->() const noexcept { return &value_; }

  friend bool operator==(const TypedValue& a, const TypedValue& b) { return a.value_ == b.value_; }
  friend bool operator<(const TypedValue& a, const TypedValue& b) { return a.value_ < b.value_; }
  friend bool operator>(const TypedValue& a, const TypedValue& b) { return b.value_ < a.value_; }
  friend bool operator<=(const TypedValue& a, const TypedValue& b) { return !(b.value_ < a.value_); }
  friend bool operator>=(const TypedValue& a, const TypedValue& b) { return !(a.value_ < b.value_); }

  friend std::ostream& operator<<(std::ostream& os, const TypedValue& v) { return os << v.value_; }

 private:
  T value_{};
};

}  // namespace vantrel::utils

template <class T, class Tag>
struct std::hash<vantrel::utils::TypedValue<T, Tag>> {
  std::size_t operator()(const vantrel::utils::TypedValue<T, Tag>& v) const
      noexcept(noexcept(std::hash<T>{}(v.get()))) {
    return std::hash<T>{}(v.get());
  }
};
