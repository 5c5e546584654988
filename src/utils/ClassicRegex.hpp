// Regular expressions built in the classic locale. A std::regex or
// boost::regex takes the global C++ locale of the moment it is made for its
// case-insensitive matching and character classes, which a host may have set
// (under tr_TR an icase "SIGOUTS" does not match "sigouts"); these take the
// classic locale instead. Throws what the regex's own assign throws for a
// malformed pattern.
#pragma once

#include <locale>

namespace vantrel {

template <class Regex, class Pattern, class Flags>
Regex classicRegex(const Pattern& pattern, Flags flags) {
  Regex expression;
  expression.imbue(std::locale::classic());
  expression.assign(pattern, flags);
  return expression;
}

template <class Regex, class Pattern>
Regex classicRegex(const Pattern& pattern) {
  Regex expression;
  expression.imbue(std::locale::classic());
  expression.assign(pattern);
  return expression;
}

}  // namespace vantrel
