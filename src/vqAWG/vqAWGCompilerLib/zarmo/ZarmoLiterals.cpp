/*
 * Turns the digits of numeric literals into doubles and words the errors for those that do not
 * fit. The integer converters strip leading zeros, cap the digit count so that the accumulator
 * cannot overflow, then add digit by digit; a foreign character gives an empty optional, just as a
 * value out of range does.
 */
#include "vqAWG/vqAWGCompilerLib/zarmo/ZarmoLiterals.hpp"
#include "api/common/ClassicNumbers.hpp"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace vantrel::zarmo {

namespace {

std::string_view stripLeadingZeros(std::string_view digits) {
  const auto first = digits.find_first_not_of('0');
  // Digits that are all zeros become an empty view; the converters' loops then run zero times and
  // yield 0.
  return first == std::string_view::npos ? std::string_view{} : digits.substr(first);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<double> hexLiteralValue(std::string_view digits) {
  digits = stripLeadingZeros(digits);
  // Eight significant digits fill 32 bits exactly, so the shift below loses nothing; 00000000FF
  // counts as two digits and gives 255.
  if (digits.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    const int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    value = (value << 4) | static_cast<std::uint32_t>(d);
  }
  return static_cast<double>(value);
}

std::optional<double> binaryLiteralValue(std::string_view digits) {
  digits = stripLeadingZeros(digits);
  if (digits.size() > 64) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c != '0' && c != '1') return std::nullopt;
    value = (value << 1) | static_cast<std::uint64_t>(c - '0');
  }
  // Above 2^53 this rounds, so neighbouring literals can give the same double.
  return static_cast<double>(value);
}

std::optional<double> decimalLiteralValue(std::string_view digits) {
  digits = stripLeadingZeros(digits);
  // Ten digits always fit the 64-bit accumulator, so the later check sees the true value:
  // 2147483648 passes here and is refused there.
  if (digits.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > INT32_MAX) return std::nullopt;
  return static_cast<double>(value);
}

std::optional<double> floatLiteralValue(std::string_view text) {
  const std::string copy(text);  // strtod needs a terminated string
  errno = 0;
  char* end = nullptr;
  const double value = strtodClassic(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  // ERANGE can also signal underflow; the infinity test refuses 1e400 but keeps 1e-400.
  if (errno == ERANGE && std::isinf(value)) return std::nullopt;
  return value;
}

std::string literalRangeMessage(std::string_view lexeme, int bits) {
  return "value " + std::string(lexeme) + " is out of range for " + std::to_string(bits) + " bits";
}

std::string floatRangeMessage(std::string_view lexeme) {
  return "value " + std::string(lexeme) + " is out of the range of a double";
}

}  // namespace vantrel::zarmo
