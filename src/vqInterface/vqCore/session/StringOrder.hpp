// Small helpers shared by several subsystems: the natural order of strings
// (device ids "dev2" before "dev10", field names of the MAT tree), the wall
// clock in whole seconds and the truncating double-to-integer conversion.
// The wrapping difference of device timestamps lives in Timestamps.hpp.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

// Negative when a sorts before b, 0 when they are equal, positive otherwise.
// Digit runs compare by value (leading zeros do not count; runs of up to 19
// digits compare exactly, longer ones by length once the leading zeros are
// gone), a digit sorts before any other character, other characters compare
// as signed bytes. Usable as a strict weak ordering through `< 0`.
int naturalCompare(const std::string& a, const std::string& b);

// Strict ordering for ordered containers keyed in natural order.
struct NaturalLess {
  bool operator()(const std::string& a, const std::string& b) const { return naturalCompare(a, b) < 0; }
};

// Whole seconds since the Unix epoch from the system clock.
std::uint64_t systemTimeSeconds();

// Truncation toward zero; values outside the 64-bit range saturate and NaN
// gives 0 instead of the undefined behaviour of a plain conversion.
std::int64_t doubleToInt64(double value) noexcept;

}  // namespace vantrel
