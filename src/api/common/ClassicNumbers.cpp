#include "api/common/ClassicNumbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "api/common/AsciiCase.hpp"

namespace vantrel {

namespace {

struct FloatConversion {
  bool left = false;       // '-'
  bool plus = false;       // '+'
  bool space = false;      // ' '
  bool alternate = false;  // '#'
  bool zero = false;       // '0'
  std::size_t width = 0;
  int precision = 6;
  char conversion = 'g';  // lower case
  bool upper = false;
};

[[noreturn]] void throwBadFormat(std::string_view format) {
  throw std::invalid_argument("not a single floating printf conversion: '" + std::string(format) + "'");
}

// Reads a run of decimal digits, bounded so that the width and precision of a
// format stay small.
std::size_t readCount(std::string_view format, std::size_t& i) {
  std::size_t value = 0;
  std::size_t digits = 0;
  while (i < format.size() && isAsciiDigit(format[i])) {
    if (++digits > 3) throwBadFormat(format);
    value = value * 10 + static_cast<std::size_t>(format[i] - '0');
    ++i;
  }
  return value;
}

FloatConversion parseConversion(std::string_view format) {
  FloatConversion s;
  std::size_t i = 0;
  if (format.empty() || format[i++] != '%') throwBadFormat(format);
  for (; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '-') {
      s.left = true;
    } else if (c == '+') {
      s.plus = true;
    } else if (c == ' ') {
      s.space = true;
    } else if (c == '#') {
      s.alternate = true;
    } else if (c == '0') {
      s.zero = true;
    } else {
      break;
    }
  }
  s.width = readCount(format, i);
  if (i < format.size() && format[i] == '.') {
    ++i;
    s.precision = static_cast<int>(readCount(format, i));
  }
  if (i + 1 != format.size()) throwBadFormat(format);
  const char conversion = asciiLower(format[i]);
  if (conversion != 'e' && conversion != 'f' && conversion != 'g') throwBadFormat(format);
  s.conversion = conversion;
  s.upper = format[i] != conversion;
  return s;
}

std::string toChars(double value, std::chars_format format, int precision) {
  // The longest fixed form of a double: 309 integer digits, a point and at
  // most 999 decimals.
  char text[1400];
  const auto result = std::to_chars(text, text + sizeof text, value, format, precision);
  if (result.ec != std::errc{}) throw std::length_error("number text too long");
  return std::string(text, result.ptr);
}

// The decimal exponent of the scientific form with `digits` significant
// digits (after rounding), as %g decides between its forms.
int scientificExponent(double value, int digits) {
  const std::string text = toChars(value, std::chars_format::scientific, digits - 1);
  const auto e = text.rfind('e');
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  return exponent;
}

// The digits of a finite, non-negative value under the format, without sign and
// padding.
std::string finiteDigits(double value, const FloatConversion& s) {
  if (s.conversion == 'e') {
    std::string text = toChars(value, std::chars_format::scientific, s.precision);
    if (s.alternate && s.precision == 0) text.insert(text.find('e'), 1, '.');
    return text;
  }
  if (s.conversion == 'f') {
    std::string text = toChars(value, std::chars_format::fixed, s.precision);
    if (s.alternate && s.precision == 0) text.push_back('.');
    return text;
  }
  const int digits = s.precision == 0 ? 1 : s.precision;
  if (!s.alternate) return toChars(value, std::chars_format::general, digits);
  // '#': the chosen form keeps its trailing zeros and its point.
  const int exponent = scientificExponent(value, digits);
  if (exponent >= -4 && exponent < digits) {
    std::string text = toChars(value, std::chars_format::fixed, digits - 1 - exponent);
    if (text.find('.') == std::string::npos) text.push_back('.');
    return text;
  }
  std::string text = toChars(value, std::chars_format::scientific, digits - 1);
  if (digits == 1) text.insert(text.find('e'), 1, '.');
  return text;
}

}  // namespace

locale_t classicCLocale() noexcept {
  // glibc hands out its built-in "C" locale object here without allocating.
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

double strtodClassic(const char* text, char** end) noexcept { return ::strtod_l(text, end, classicCLocale()); }

float strtofClassic(const char* text, char** end) noexcept { return ::strtof_l(text, end, classicCLocale()); }

std::string formatDoubleClassic(std::string_view format, double value) {
  const FloatConversion s = parseConversion(format);
  std::string sign;
  if (std::signbit(value)) {
    sign = "-";
  } else if (s.plus) {
    sign = "+";
  } else if (s.space) {
    sign = " ";
  }
  const bool finite = std::isfinite(value);
  std::string body;
  if (std::isnan(value)) {
    body = "nan";
  } else if (!finite) {
    body = "inf";
  } else {
    body = finiteDigits(std::fabs(value), s);
  }
  if (s.upper) body = toAsciiUpper(std::move(body));
  const std::size_t length = sign.size() + body.size();
  if (length >= s.width) return sign + body;
  const std::size_t pad = s.width - length;
  if (s.left) return sign + body + std::string(pad, ' ');
  if (s.zero && finite) return sign + std::string(pad, '0') + body;
  return std::string(pad, ' ') + sign + body;
}

}  // namespace vantrel
