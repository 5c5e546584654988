// Numbers as text in the "C" forms, whatever locale the host program has set
// with setlocale or std::locale::global: a point before the decimals, no digit
// groups. The library reads and writes every number through these (or through
// std::to_chars/from_chars, which never consult a locale); only the CSV save's
// user-chosen locale formats numbers otherwise.
#pragma once

#include <locale.h>

#include <locale>
#include <string>
#include <string_view>

namespace vantrel {

// The "C" locale as a locale object of the C library, for the *_l calls. Made
// once and never freed; never null (the "C" locale is built in).
locale_t classicCLocale() noexcept;

// strtod/strtof in the "C" locale: decimal, hexadecimal, inf and nan forms,
// errno and *end as the plain calls set them.
double strtodClassic(const char* text, char** end) noexcept;
float strtofClassic(const char* text, char** end) noexcept;

// One printf floating conversion ("%e", "%.9g", "%0.12e", "%14.6f", "%+.3E",
// "%#g"…: flags, width, precision, then one of e E f F g G) as printf gives it
// in the "C" locale. Throws std::invalid_argument for any other format.
std::string formatDoubleClassic(std::string_view format, double value);

// The stream, now formatting and reading numbers in the "C" forms (a stream
// takes the global C++ locale when it is made).
template <class Stream>
Stream& imbueClassic(Stream& stream) {
  stream.imbue(std::locale::classic());
  return stream;
}

}  // namespace vantrel
