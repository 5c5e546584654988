// Conversion of Zarmo numeric literals. Each returns the value as a double, or
// nothing when the literal lies outside the range of its kind; the scanner then
// reports a compiler error instead of producing a wrapped or undefined value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::zarmo {

// Hexadecimal digits after the 0x prefix, read as an unsigned 32-bit number.
std::optional<double> hexLiteralValue(std::string_view digits);
// Binary digits after the 0b prefix, read as an unsigned 64-bit number.
std::optional<double> binaryLiteralValue(std::string_view digits);
// Decimal digits (leading zeros allowed, never octal), read as a signed
// 32-bit number.
std::optional<double> decimalLiteralValue(std::string_view digits);
// A literal with a fraction or an exponent, read as a double in the C locale
// whatever the process locale is. Overflow is out of range; underflow gives
// the nearest representable value (possibly 0).
std::optional<double> floatLiteralValue(std::string_view text);

// The error text for a literal that does not fit.
std::string literalRangeMessage(std::string_view lexeme, int bits);
std::string floatRangeMessage(std::string_view lexeme);

}  // namespace vantrel::zarmo
