// Filling the templates of the text writers: the placeholder replacement,
// the printf-style number texts of the values, and the local time shown in
// headers. Placeholders have the form "${name}".
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace vantrel {

// Replaces every occurrence of placeholder in text by value, continuing the
// search after each inserted value (which is never searched again).
void replacePlaceholder(std::string& text, std::string_view placeholder, std::string_view value);

// printf-style texts: "%e", "%E", "%0.12e", "%1.1E" for doubles ("nan",
// "-nan", "inf" as the C library writes them), decimal integers and "%02d".
std::string formatExp(double value);              // %e
std::string formatExpUpper(double value);         // %E
std::string formatExp12(double value);            // %0.12e
std::string formatExpUpperShort(double value);    // %1.1E
std::string formatInt(std::int64_t value);        // %d
std::string formatUnsigned(std::uint64_t value);  // %d of an unsigned field, never negative
std::string formatTwoDigits(int value);           // %02d

// Replaces "${filename}" by the file path, then "${year}" ("%d"), "${month}",
// "${day}", "${hours}", "${minutes}" and "${seconds}" ("%02d") of the local
// time, in this order (a value inserted earlier is searched by later ones).
void replaceFileAndTime(std::string& text, std::string_view filePath, const std::tm& local);

// Broken-down local time of a count of seconds since 1970-01-01 UTC. Throws
// std::runtime_error "could not convert calendar time to local time" when the
// C library cannot convert it.
std::tm localTimeOf(std::int64_t secondsSinceEpoch);

}  // namespace vantrel
