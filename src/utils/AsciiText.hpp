// ASCII character tests, case folding and line joining. Node paths, device
// ids and keywords are ASCII, and their case is folded the same way whatever
// locale the host program has set, so these never consult the locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

constexpr bool isAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr char asciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char asciiUpper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The text with ASCII letters folded; other bytes unchanged.
inline std::string toAsciiLower(std::string text) {
  for (char& c : text) c = asciiLower(c);
  return text;
}
inline std::string toAsciiUpper(std::string text) {
  for (char& c : text) c = asciiUpper(c);
  return text;
}

// Equal when ASCII letters are compared without case.
constexpr bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// text starts with prefix, ASCII letters compared without case.
constexpr bool startsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && equalsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

// text ends with suffix, ASCII letters compared without case.
constexpr bool endsWithIgnoreAsciiCase(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && equalsIgnoreAsciiCase(text.substr(text.size() - suffix.size()), suffix);
}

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
