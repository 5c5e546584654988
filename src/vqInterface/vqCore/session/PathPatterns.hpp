// Whole-path matching against simple patterns in which '#' stands for one or
// more decimal digits; letters compare without regard to case (ASCII).
#pragma once

#include <cctype>
#include <initializer_list>
#include <string_view>

namespace vantrel::detail {

inline bool matchesDigitsPattern(std::string_view text, std::string_view pattern) noexcept {
  std::size_t i = 0;
  for (char p : pattern) {
    if (p == '#') {
      const std::size_t start = i;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
      if (i == start) return false;
    } else {
      if (i >= text.size() ||
          std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(p)))
        return false;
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
