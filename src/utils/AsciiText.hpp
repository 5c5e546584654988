// ASCII text helpers: the character tests and case folding of
// api/common/AsciiCase.hpp, and line joining.
#pragma once

#include "api/common/AsciiCase.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// The lines joined with '\n' between them (none after the last).
inline std::string joinLines(const std::vector<std::string>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) joined.push_back('\n');
    joined += lines[i];
  }
  return joined;
}

}  // namespace vantrel
