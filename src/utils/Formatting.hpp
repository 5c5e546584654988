// Number and text formatting shared by the command log, the file writers and
// the C API's string outputs: unit prefixes for HTML unit texts, fixed-width
// number columns, time stamps, XML escaping, numeric character references,
// UTF-8-safe cutting, UTF-8 <-> UTF-16 conversion and the sanitising of
// caller-supplied file names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace boost::posix_time {
class ptime;
}

namespace vantrel {

// The unit prefix under which a value is shown: the value is multiplied by
// factor and the prefix is put before the unit. Units raised to a power
// ("&#178;", "&#179;", "^") get exponent prefixes ("e3") instead of letters.
struct SiPrefix {
  std::string prefix;
  double factor = 1.0;

  SiPrefix() = default;
  SiPrefix(const std::string& unit, double value);
};

struct NumberColumn {
  std::string text;    // at least 14 characters, right-aligned
  std::string prefix;  // the unit prefix the value was scaled to, or empty
};

// Formats value for a column of at least 14 characters. The unit "Hz" always
// gets 12 decimals.
NumberColumn formatNumberColumn(bool withPrefix, const std::string& unit, int precision, double value);

// Replaces the numeric character references of a unit text by plain ASCII
// ("&#956;m&#178;" becomes "um^2"); each reference only at its first place.
std::string unitToAscii(const std::string& unit);

std::string formatPtime(const boost::posix_time::ptime& time, const std::string& format);
// compact: "%Y%m%d_%H%M%S" (for file names), else "%Y/%m/%d %H:%M:%S".
std::string formatTimestamp(const boost::posix_time::ptime& time, bool compact);

// Escapes "<", ">" and every "&" that does not already start an entity or a
// numeric reference, so escaping twice changes nothing.
void escapeXml(std::string& text);

// Decodes numeric character references ("&#937;", "&#x3A9;") into UTF-8,
// joining surrogate pairs; references to control characters and lone
// surrogates stay as text behind an escaped "&".
void decodeNumericEntities(std::string& text);

// Cuts text to at most n bytes without leaving a partial UTF-8 character.
void truncateUtf8(std::string& text, std::size_t n);

// UTF-8 text as UTF-16 code units (characters above U+FFFF as surrogate
// pairs). A byte that does not begin a well-formed sequence (overlong forms,
// surrogates and values above U+10FFFF are not) stands for the character of
// its own value, as in Latin-1, so no byte of the text is lost.
std::u16string utf16FromUtf8(std::string_view text);

// UTF-16 code units as UTF-8 text; an unpaired surrogate becomes U+FFFD.
std::string utf8FromUtf16(std::u16string_view units);

// Makes a caller-supplied file name safe to join to a directory: no parent
// directory reference ("..") and no leading separator survives, so the result
// cannot leave the directory it is joined to.
void removeParentDirectoryReferences(std::string& text);

// The empty text for a null pointer.
std::string stringFromCString(const char* text);

// The name used for 64-bit integers in value-conversion messages.
const std::string& int64TypeName();

}  // namespace vantrel
