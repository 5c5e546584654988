// Bindings of module parameters to members of their module: every new value
// of a parameter is written into the bound member, so module code reads its
// settings as plain members. A binding keeps only a pointer to its member; the
// module owns both the member and the parameter, which owns the binding. The
// parameter calls store under the module's parameter mutex.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace vantrel {

template <class T>
class ModuleValueRefBase {
 public:
  virtual ~ModuleValueRefBase() = default;
  // Writes the parameter's new value into the member and returns whether the
  // member changed. A binding whose member cannot hold every value of T
  // narrows `value` to the member's range first; the parameter then keeps the
  // narrowed value too.
  virtual bool store(T& value) = 0;
};

// Text and double members.
template <class T>
class ModuleValueRef final : public ModuleValueRefBase<T> {
 public:
  explicit ModuleValueRef(T* member) noexcept : member_(member) {}
  bool store(T& value) override;

 private:
  T* member_;
};

// Bound to nothing: stores nothing and always reports a change.
template <class T>
class ModuleValueRefVoid final : public ModuleValueRefBase<T> {
 public:
  bool store(T&) override { return true; }
};

// Integer parameters (64-bit signed values) bound to bool, 32-bit and 64-bit
// members. Unsigned members, 32-bit and 64-bit alike, take the value
// saturated to 0 ... 4294967295 (negative values become 0, larger ones
// 4294967295); bool members take value != 0; 32-bit signed members take the
// low 32 bits; 64-bit signed members the value itself.
template <class M>
class ModuleValueIntRef final : public ModuleValueRefBase<std::int64_t> {
  static_assert(std::is_same_v<M, bool> || std::is_same_v<M, std::int32_t> || std::is_same_v<M, std::uint32_t> ||
                    std::is_same_v<M, std::uint64_t> || std::is_same_v<M, std::int64_t>,
                "integer parameters bind to bool, int32, uint32, uint64 or int64 members");

 public:
  explicit ModuleValueIntRef(M* member) noexcept : member_(member) {}

  bool store(std::int64_t& value) override {
    const M old = *member_;
    if constexpr (std::is_same_v<M, bool>) {
      *member_ = value != 0;
    } else if constexpr (std::is_same_v<M, std::int32_t>) {
      *member_ = static_cast<std::int32_t>(value);  // low 32 bits
    } else if constexpr (std::is_same_v<M, std::uint32_t> || std::is_same_v<M, std::uint64_t>) {
      value = std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max());
      *member_ = static_cast<M>(value);
    } else {
      *member_ = value;
    }
    return old != *member_;
  }

 private:
  M* member_;
};

bool doubleValueChanged(double a, double b) noexcept;

template <>
inline bool ModuleValueRef<std::string>::store(std::string& value) {
  const bool changed = *member_ != value;
  *member_ = value;
  return changed;
}

template <>
inline bool ModuleValueRef<double>::store(double& value) {
  const bool changed = doubleValueChanged(*member_, value);
  *member_ = value;
  return changed;
}

// The binding for a member, chosen by the member's type. Integer members give
// bindings for integer parameters, double members for double parameters,
// text members for text parameters.
inline std::unique_ptr<ModuleValueRefBase<double>> bindTo(double& member) {
  return std::make_unique<ModuleValueRef<double>>(&member);
}
inline std::unique_ptr<ModuleValueRefBase<std::string>> bindTo(std::string& member) {
  return std::make_unique<ModuleValueRef<std::string>>(&member);
}
template <class M>
requires(std::is_same_v<M, bool> || std::is_same_v<M, std::int32_t> || std::is_same_v<M, std::uint32_t> ||
         std::is_same_v<M, std::uint64_t> ||
         std::is_same_v<M, std::int64_t>) std::unique_ptr<ModuleValueRefBase<std::int64_t>> bindTo(M& member) {
  return std::make_unique<ModuleValueIntRef<M>>(&member);
}

}  // namespace vantrel
