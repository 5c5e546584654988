// Natural order of device ids ("DEV2" before "DEV10"), kept beside discovery
// until the shared string helpers offer it.
#pragma once

#include <string>

namespace vantrel::discovery_detail {

// Negative when a sorts before b, 0 when equal, positive otherwise. Digit
// runs compare by value (leading zeros do not count), a digit sorts before
// any other character, other characters compare as signed bytes.
int naturalCompare(const std::string& a, const std::string& b);

}  // namespace vantrel::discovery_detail
