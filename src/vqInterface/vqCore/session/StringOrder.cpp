/*
 * Reads the system clock in whole seconds and converts doubles to 64-bit integers without
 * overflow.
 */
#include "vqInterface/vqCore/session/StringOrder.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "utils/NumericConversion.hpp"

namespace vantrel {

std::uint64_t systemTimeSeconds() {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Integer division drops the fraction: 1999999 microseconds give 1 second.
  return static_cast<std::uint64_t>(micros) / 1000000u;
}

std::int64_t doubleToInt64(double value) noexcept { return utils::truncateSaturating<std::int64_t>(value); }

}  // namespace vantrel
