// Whole-path matching against simple patterns in which '#' stands for one or
// more decimal digits; letters compare without regard to case (ASCII) unless
// the caller asks for exact case.
#pragma once

#include <initializer_list>
#include <string_view>

#include "utils/AsciiText.hpp"

namespace vantrel::detail {

enum class PatternCase { Ignore, Exact };

inline bool matchesDigitsPattern(std::string_view text, std::string_view pattern,
                                 PatternCase letterCase = PatternCase::Ignore) noexcept {
  std::size_t i = 0;
  for (char p : pattern) {
    if (p == '#') {
      const std::size_t start = i;
      while (i < text.size() && isAsciiDigit(text[i])) ++i;
      if (i == start) return false;
    } else {
      if (i >= text.size()) return false;
      const bool same = letterCase == PatternCase::Exact ? text[i] == p : asciiLower(text[i]) == asciiLower(p);
      if (!same) return false;
      ++i;
    }
  }
  return i == text.size();
}

inline bool matchesAnyDigitsPattern(std::string_view text, std::initializer_list<std::string_view> patterns) noexcept {
  for (auto p : patterns)
    if (matchesDigitsPattern(text, p)) return true;
  return false;
}

}  // namespace vantrel::detail
