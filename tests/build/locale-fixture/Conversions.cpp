// Fixture of build.locale_calls_checker: each line below that is marked bad
// is one the checker must report; the good ones it must leave alone.
#include <boost/format.hpp>
#include <boost/regex.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>

std::string bad(const std::string& text, double value) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));  // bad
  const double read = std::strtod(text.c_str(), nullptr);                                    // bad
  char number[32];
  std::snprintf(number, sizeof number, "%.9g", value);  // bad
  std::ostringstream stream;                            // bad
  stream << read;
  return (boost::format("%1% %2%") % lower % number).str() + stream.str();  // bad
}

bool badRegex(const std::string& text) {
  const std::regex upper("SIGOUTS", std::regex::icase);  // bad
  const boost::regex lower{"sigouts"};                   // bad
  return std::regex_match(text, upper) && boost::regex_match(text, lower);
}

std::string good(const std::string& text, int value) {
  char number[32];
  std::snprintf(number, sizeof number, "%d", value);
  std::ostringstream stream;
  stream.imbue(std::locale::classic());
  stream << text << number;
  return (boost::format("%1%", std::locale::classic()) % stream.str()).str();
}
