// Natural order of strings: device ids "dev2" before "dev10", field names of
// the MAT tree. Shared by discovery and the client session.
#pragma once

#include <string>

namespace vantrel {

// Negative when a sorts before b, 0 when they are equal, positive otherwise.
// Digit runs compare by value, exactly and at any length (leading zeros do
// not count), a digit sorts before any other character, other characters
// compare as signed bytes. Usable as a strict weak ordering through `< 0`.
int naturalCompare(const std::string& a, const std::string& b);

// Strict ordering for ordered containers keyed in natural order.
struct NaturalLess {
  bool operator()(const std::string& a, const std::string& b) const { return naturalCompare(a, b) < 0; }
};

}  // namespace vantrel
