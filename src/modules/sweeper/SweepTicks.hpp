// Device-tick arithmetic of the sweepers: durations in seconds as whole
// ticks, and timestamps moved by tick counts, without overflow.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "utils/NumericConversion.hpp"

namespace vantrel::sweeper {

// ceil(seconds / timebase); zero for non-positive or NaN results, the largest
// count for results beyond the 64-bit range.
inline std::uint64_t ticksOf(double seconds, double timebase) {
  const double ticks = std::ceil(seconds / timebase);
  if (!(ticks > 0)) return 0;
  return ticks >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(ticks);
}

// Counts that saturate instead of wrapping.
using utils::saturatingAdd;
using utils::saturatingMul;

}  // namespace vantrel::sweeper
