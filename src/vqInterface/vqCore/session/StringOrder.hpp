// Small helpers shared by several subsystems: the wall clock in whole
// seconds and the truncating double-to-integer conversion. The natural order
// of strings comes from utils/NaturalOrder.hpp, included here for the callers
// that reach it through this header; the wrapping difference of device
// timestamps lives in Timestamps.hpp.
#pragma once

#include <cstdint>
#include <string>

#include "utils/NaturalOrder.hpp"

namespace vantrel {

// Whole seconds since the Unix epoch from the system clock.
std::uint64_t systemTimeSeconds();

// Truncation toward zero; values outside the 64-bit range saturate and NaN
// gives 0 instead of the undefined behaviour of a plain conversion.
std::int64_t doubleToInt64(double value) noexcept;

}  // namespace vantrel
