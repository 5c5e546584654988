// Conversions from floating values to integer types that never hit the
// undefined behaviour of a plain cast: truncation toward zero, saturation at
// the target's limits, NaN to 0; and counts that saturate instead of wrapping.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace vantrel::utils {

// Truncates toward zero; values beyond I's range give I's nearest limit and
// NaN gives 0.
template <std::integral I, std::floating_point F>
constexpr I truncateSaturating(F value) noexcept {
  if (std::isnan(value)) return I{0};
  // Both limits are powers of two (or zero) plus/minus one, so lowest() and
  // max() + 1 are exact in any binary floating type wide enough for I's exponent.
  constexpr F kLow = static_cast<F>(std::numeric_limits<I>::lowest());
  constexpr F kHighExclusive = static_cast<F>(std::numeric_limits<I>::max() / 2 + 1) * F{2};
  if (value >= kHighExclusive) return std::numeric_limits<I>::max();
  if (value <= kLow) return std::numeric_limits<I>::lowest();
  return static_cast<I>(value);
}

// Value conversion between element types: integers wrap to their low bits,
// floating values truncate and saturate (NaN to 0) when the target is an
// integer, everything else takes the nearest value.
template <class To, class From>
constexpr To convertElement(From value) noexcept {
  if constexpr (std::integral<To> && std::floating_point<From>) {
    return truncateSaturating<To>(value);
  } else {
    return static_cast<To>(value);
  }
}

// a + b, held at the largest count instead of wrapping.
constexpr std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// a * b, held at the largest count instead of wrapping.
constexpr std::uint64_t saturatingMul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

// a + b for signed values, held at the nearest limit instead of overflowing
// (time stamps plus periods that a setting may make huge).
constexpr std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::lowest();
}

}  // namespace vantrel::utils
