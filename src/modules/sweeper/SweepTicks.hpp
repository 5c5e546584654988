// Device-tick arithmetic of the sweepers: durations in seconds as whole
// ticks, and timestamps moved by tick counts, without overflow.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace vantrel::sweeper {

// ceil(seconds / timebase); zero for non-positive or NaN results, the largest
// count for results beyond the 64-bit range.
inline std::uint64_t ticksOf(double seconds, double timebase) {
  const double ticks = std::ceil(seconds / timebase);
  if (!(ticks > 0)) return 0;
  return ticks >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(ticks);
}

// a + b, held at the largest count instead of wrapping.
inline std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// a * b, held at the largest count instead of wrapping.
inline std::uint64_t saturatingMul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

}  // namespace vantrel::sweeper
