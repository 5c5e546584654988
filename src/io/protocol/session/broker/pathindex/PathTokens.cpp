#include "io/protocol/session/broker/pathindex/PathTokens.hpp"

namespace vantrel {

PathTokens tokenizePath(std::string_view path) { return PathTokens(path); }

// One restart point: on a mismatch the last run of stars absorbs one more
// character of the name and matching resumes after it.
bool matchesPathPattern(std::string_view pattern, std::string_view name) noexcept {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t starPattern = std::string_view::npos;  // pattern position after the run of stars
  std::size_t starName = 0;                          // name position the run of stars resumes at
  while (true) {
    if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      if (p == pattern.size()) return true;
      starPattern = p;
      starName = n + 1;
      continue;
    }
    if (n < name.size() && p < pattern.size() && name[n] == pattern[p]) {
      ++p;
      ++n;
      continue;
    }
    if (p == pattern.size() && n == name.size()) return true;
    if (starPattern == std::string_view::npos || starName > name.size()) return false;
    p = starPattern;
    n = starName++;
  }
}

}  // namespace vantrel
