// ASCII character tests and case folding. Node paths, device ids, module and
// parameter names and keywords are ASCII, and their case is folded the same
// way whatever locale the host program has set, so these never consult the
// locale (the C library's tolower and a std::locale's ctype do: under a
// Turkish locale 'I' does not fold to 'i').
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel {

constexpr bool isAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }
// The C locale's isspace: blank, tab, newline, vertical tab, form feed, return.
constexpr bool isAsciiSpace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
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

// The text without the leading and trailing isAsciiSpace characters.
constexpr std::string_view trimAsciiSpace(std::string_view text) noexcept {
  while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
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

}  // namespace vantrel
