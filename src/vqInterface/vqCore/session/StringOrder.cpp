#include "vqInterface/vqCore/session/StringOrder.hpp"

#include <chrono>
#include <cmath>
#include <limits>

namespace vantrel {

std::uint64_t systemTimeSeconds() {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return static_cast<std::uint64_t>(micros) / 1000000u;
}

std::int64_t doubleToInt64(double value) noexcept {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace vantrel
