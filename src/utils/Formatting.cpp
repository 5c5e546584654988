/*
 * Turns numbers, times and marked-up text into display and XML forms, converts between UTF-8 and
 * UTF-16, and reduces path-like names. Number columns are printed in the classic locale,
 * optionally scaled by a prefix picked from tables ordered by magnitude. Escaping and decoding
 * share one scanner for numeric character references, so both agree on what counts as a reference.
 * The functions that take a text by non-const reference rewrite it in place, and no call leaves
 * state behind for the next.
 */
#include "utils/Formatting.hpp"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <locale>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "api/common/ClassicNumbers.hpp"
#include "utils/AsciiText.hpp"

namespace vantrel {

namespace {

// A prefix letter would be raised to the power along with the unit: 1 km^2 is 10^6 m^2, not 10^3.
// Such units therefore get a plain exponent such as "e3".
bool isPowerUnit(const std::string& unit) {
  return unit.find("&#178;") != std::string::npos || unit.find("&#179;") != std::string::npos ||
         unit.find('^') != std::string::npos;
}

// One step of scale. minExponent is the least truncated log10 that selects the row, and the value
// is multiplied by factor to suit either spelling of the prefix.
struct PrefixRow {
  int minExponent;
  const char* letter;
  const char* exponent;
  double factor;
};

// Rows are tried from the top; there is deliberately no row for 10^18.
constexpr PrefixRow kLargeRows[] = {
    {24, "Y", "e24", 1e-24}, {21, "Z", "e21", 1e-21}, {15, "P", "e15", 1e-15}, {12, "T", "e12", 1e-12},
    {9, "G", "e9", 1e-9},    {6, "M", "e6", 1e-6},    {3, "k", "e3", 1e-3},
};
// The thresholds allow for a log10 truncated toward zero: 0.005 gives -2.3, cut to -2, and shows
// as 5 "m"; 0.0005 gives -3.3, cut to -3, misses the first row and shows as 500 in the second.
constexpr PrefixRow kSmallRows[] = {
    {-2, "m", "e-3", 1e3},    {-5, "&#956;", "e-6", 1e6}, {-8, "n", "e-9", 1e9},    {-11, "p", "e-12", 1e12},
    {-14, "f", "e-15", 1e15}, {-17, "a", "e-18", 1e18},   {-20, "z", "e-21", 1e21},
};

// The column texts are at most 27 characters, as they have always been cut.
constexpr std::size_t kMaxColumnText = 27;

// "% 14.*f" with the precision (0 to 99) put in the place of the '*'.
std::string printfText(std::string_view format, int precision, double value) {
  std::string conversion(format);
  // The format must contain a '*': without one, find gives npos and replace throws
  // std::out_of_range.
  conversion.replace(conversion.find('*'), 1, std::to_string(std::clamp(precision, 0, 99)));
  return formatDoubleClassic(conversion, value).substr(0, kMaxColumnText);
}

std::string printfText(std::string_view format, double value) {
  return formatDoubleClassic(format, value).substr(0, kMaxColumnText);
}

// "1.5e+11" -> "1.5e11", "5e-09" -> "5e-9": no plus sign, no leading zeros.
std::string compactExponent(std::string text) {
  const auto e = text.rfind('e');
  if (e == std::string::npos || e + 1 >= text.size()) return text;
  std::size_t pos = e + 1;
  std::string sign;
  if (text[pos] == '+') {
    ++pos;
  } else if (text[pos] == '-') {
    sign = "-";
    ++pos;
  }
  // Stops short of the last character, so a zero exponent keeps one digit: "1e+00" becomes "1e0".
  std::size_t firstNonZero = pos;
  while (firstNonZero + 1 < text.size() && text[firstNonZero] == '0') ++firstNonZero;
  return text.substr(0, e + 1) + sign + text.substr(firstNonZero);
}

void replaceFirst(std::string& text, const std::string& from, const std::string& to) {
  const auto pos = text.find(from);
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A numeric character reference found in a text: [begin, end) and its value.
struct Reference {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::int32_t value = 0;
};

// Only for characters that isHex accepts; the last line takes whatever is left for A to F.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Tries to read a reference starting at pos ("&#" digits ";" or "&#x" hex
// digits ";"); values too large for 32 bits saturate.
bool referenceAt(const std::string& text, std::size_t pos, Reference& ref) {
  // The shortest reference, such as "&#1;", has four characters, so index pos + 3 must exist.
  if (pos + 3 >= text.size() || text[pos] != '&' || text[pos + 1] != '#') return false;
  const bool hex = text[pos + 2] == 'x';
  std::size_t i = pos + (hex ? 3 : 2);
  const std::size_t digitsBegin = i;
  std::int64_t value = 0;
  while (i < text.size() && (hex ? isHex(text[i]) : isAsciiDigit(text[i]))) {
    value = value * (hex ? 16 : 10) + (hex ? hexValue(text[i]) : text[i] - '0');
    // Clamped after each digit, so the next multiplication stays far inside 64 bits however many
    // digits follow.
    if (value > INT32_MAX) value = INT32_MAX;
    ++i;
  }
  if (i == digitsBegin || i >= text.size() || text[i] != ';') return false;
  ref.begin = pos;
  ref.end = i + 1;
  ref.value = static_cast<std::int32_t>(value);
  return true;
}

// A "&#" that does not form a reference is stepped over. ref is written only when the result is
// true.
bool nextReference(const std::string& text, std::size_t from, Reference& ref) {
  for (std::size_t pos = text.find("&#", from); pos != std::string::npos; pos = text.find("&#", pos + 1)) {
    if (referenceAt(text, pos, ref)) return true;
  }
  return false;
}

bool isSurrogate(std::int64_t v) { return v >= 0xD800 && v <= 0xDFFF; }

// Surrogates are not filtered here and would come out as invalid three-byte sequences, so callers
// must keep them out. U+20AC takes the third branch and gives E2 82 AC.
void appendUtf8(std::string& out, std::int64_t cp) {
  if (cp < 0 || cp >= 0x110000) return;  // not a code point: dropped
  const auto u = static_cast<std::uint32_t>(cp);
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u <= 0xFFFF) {
    out.push_back(static_cast<char>(0xE0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (u >> 18)));
    out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

bool eraseAll(std::string& text, const std::string& what) {
  bool changed = false;
  // Searches from the start after each erase, because the joined ends can form a new match:
  // "....//" loses the "../" in its middle, becomes "../" and ends empty. what must not be empty,
  // or the loop would not end.
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what)) {
    text.erase(pos, what.size());
    changed = true;
  }
  return changed;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

SiPrefix::SiPrefix(const std::string& unit, double value) {
  const bool exponentForm = isPowerUnit(unit);
  const double magnitude = std::fabs(value);
  // Written as a negated comparison so that NaN fails it too. Zero, subnormals and infinities also
  // leave here with the initial prefix and factor; the logarithm of zero or infinity could not be
  // converted to int.
  if (!(magnitude >= std::numeric_limits<double>::min()) || std::isinf(magnitude)) return;
  const int rc = static_cast<int>(std::log10(magnitude));  // truncated toward zero
  for (const auto& row : kLargeRows) {
    // 12345 has rc 4 and takes "k" as 12.345. With no row for 18, 2.5e18 falls through to "P" as
    // 2500.
    if (rc >= row.minExponent) {
      prefix = exponentForm ? row.exponent : row.letter;
      factor = row.factor;
      return;
    }
  }
  // Truncation gives rc 0 for both 5 and 0.5, so the magnitude decides: 5 stays without a prefix,
  // 0.5 goes on to "m" as 500.
  if (rc >= 0 && magnitude >= 1.0) return;
  for (const auto& row : kSmallRows) {
    if (rc >= row.minExponent) {
      prefix = exponentForm ? row.exponent : row.letter;
      factor = row.factor;
      return;
    }
  }
  // Whatever is smaller than the last row ends here: 3e-23 has rc -22 and becomes 30.
  prefix = exponentForm ? "e-24" : "y";
  factor = 1e24;
}

NumberColumn formatNumberColumn(bool withPrefix, const std::string& unit, int precision, double value) {
  // Matched exactly: "Hz" gets twelve decimals whatever the caller asked for, while "kHz" keeps
  // the given precision.
  if (unit == "Hz") precision = 12;
  NumberColumn result;
  // Must come before the range tests: each comparison with NaN is false, so it would end in the
  // last exponent branch.
  if (std::isnan(value)) {
    char buffer[28];
    std::snprintf(buffer, sizeof buffer, "%14s", "NaN");
    result.text = buffer;
    return result;
  }
  if (withPrefix) {
    const SiPrefix p(unit, value);
    result.text = printfText("% 14.*f", precision, value * p.factor);
    result.prefix = p.prefix;
    return result;
  }
  // Decimals are given up as the exponent grows, to hold the column at 14 characters after
  // compactExponent: one place for the sign, then "1.23456789e11", "1.2345678e-12" or
  // "1.234568e-100".
  const double x = std::fabs(value);
  if (x == 0.0 || (x >= 1e-8 && x < 1e11)) {
    result.text = printfText("% 14.*f", precision, value);
  } else if (x >= 1e100) {
    result.text = compactExponent(printfText("% 14.7e", value));
  } else if (x >= 1e11) {
    result.text = compactExponent(printfText("% 14.8e", value));
  } else if (x >= 1e-9) {
    result.text = compactExponent(printfText("% 14.8e", value));
  } else if (x >= 1e-99) {
    result.text = compactExponent(printfText("% 14.7e", value));
  } else {
    // Nothing to compact: these exponents have a minus sign and no leading zero.
    result.text = printfText("% 14.6e", value);
  }
  return result;
}

std::string unitToAscii(const std::string& unit) {
  static const std::pair<const char*, const char*> kReplacements[] = {
      {"&#8201;", " "}, {"&#178;", "^2"},   {"&#179;", "^3"}, {"&#956;", "u"},  {"&#60;", "<"},  {"&#62;", ">"},
      {"&#38;", "&"},   {"&#8486;", "Ohm"}, {"&#43;", "+"},   {"&#8722;", "-"}, {"&#215;", "x"},
  };
  std::string text = unit;
  // Each row replaces its first match only: "&#956;m&#178;" becomes "um^2".
  for (const auto& [from, to] : kReplacements) replaceFirst(text, from, to);
  return text;
}

std::string formatPtime(const boost::posix_time::ptime& time, const std::string& format) {
  std::ostringstream os;
  // The locale owns the facet and deletes it.
  os.imbue(std::locale(std::locale::classic(), new boost::posix_time::time_facet(format.c_str())));
  os << time;
  return os.str();
}

std::string formatTimestamp(const boost::posix_time::ptime& time, bool compact) {
  return formatPtime(time, compact ? "%Y%m%d_%H%M%S" : "%Y/%m/%d %H:%M:%S");
}

void escapeXml(std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      const std::string_view rest(text.data() + i + 1, text.size() - i - 1);
      // Entities already present keep their ampersand, so escaping a text twice gives the same
      // result as once. "a & b" becomes "a &amp; b", "&lt;" and "&#65;" stay, and "&apos;", which
      // is not listed, becomes "&amp;apos;".
      bool entity =
          rest.starts_with("gt;") || rest.starts_with("lt;") || rest.starts_with("amp;") || rest.starts_with("quot;");
      if (!entity) {
        Reference ref;
        entity = referenceAt(text, i, ref);
      }
      out += entity ? "&" : "&amp;";
    } else {
      out.push_back(c);
    }
  }
  text.swap(out);
}

void decodeNumericEntities(std::string& text) {
  // Pass one: decode references, joining adjacent surrogate pairs.
  std::string out;
  out.reserve(text.size());
  // copied is the end of the input already written out, from the place where the next search
  // starts. Both move past a reference together, so text between references is copied exactly
  // once.
  std::size_t copied = 0;
  Reference ref;
  std::size_t from = 0;
  while (nextReference(text, from, ref)) {
    out.append(text, copied, ref.begin - copied);
    if (!isSurrogate(ref.value)) {
      appendUtf8(out, ref.value);
      copied = from = ref.end;
      continue;
    }
    Reference next;
    if (!nextReference(text, ref.end, next)) {
      // A lone surrogate stays as text.
      out.append(text, ref.begin, ref.end - ref.begin);
      copied = from = ref.end;
      continue;
    }
    if (!isSurrogate(next.value)) {
      // The surrogate and the text after it stay as they are, and the ordinary reference is
      // decoded: "&#xD83D;a&#65;" gives "&#xD83D;aA".
      out.append(text, ref.begin, next.begin - ref.begin);
      appendUtf8(out, next.value);
      copied = from = next.end;
      continue;
    }
    if (next.begin == ref.end) {
      // "&#xD83D;&#xDE00;" gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      const std::int64_t cp = 0x10000 + ((static_cast<std::int64_t>(ref.value) - 0xD800) << 10) +
                              (static_cast<std::int64_t>(next.value) - 0xDC00);
      appendUtf8(out, cp);
    } else {
      // Surrogates with text between them are not a pair; the whole stretch is kept unchanged.
      out.append(text, ref.begin, next.end - ref.begin);
    }
    copied = from = next.end;
  }
  out.append(text, copied, std::string::npos);

  // Pass two: references that would read as control characters or lone
  // surrogates get an escaped ampersand so they stay text in XML.
  std::string result;
  result.reserve(out.size());
  copied = 0;
  from = 0;
  while (nextReference(out, from, ref)) {
    result.append(out, copied, ref.begin - copied);
    // Pass one has decoded the control references it met, so one found here was formed by
    // decoding: "&#38;#10;" became "&#10;" and now becomes "&amp;#10;".
    if (ref.value < 32 || isSurrogate(ref.value)) {
      result += "&amp;";
      result.append(out, ref.begin + 1, ref.end - ref.begin - 1);
    } else {
      result.append(out, ref.begin, ref.end - ref.begin);
    }
    copied = from = ref.end;
  }
  result.append(out, copied, std::string::npos);
  text.swap(result);
}

// Malformed input does not fail: a byte that starts no well-formed sequence is taken alone as the
// code unit of the same value, and reading resumes at the next byte. A lone E9 before 't' gives
// U+00E9 and 't'.
std::u16string utf16FromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byteAt(i);
    std::size_t length = 1;
    std::uint32_t value = lead;
    std::uint32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, value = lead & 0x1Fu, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, value = lead & 0x0Fu, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, value = lead & 0x07u, minimum = 0x10000;
    }
    bool wellFormed = length == 1 || i + length <= text.size();
    for (std::size_t k = 1; wellFormed && k < length; ++k) {
      const unsigned char next = byteAt(i + k);
      wellFormed = next >= 0x80 && next <= 0xBF;
      value = (value << 6) | (next & 0x3Fu);
    }
    // The minimum refuses overlong forms: E0 80 AF would otherwise read as '/', though three bytes
    // must carry at least 0x800.
    wellFormed = wellFormed && value >= minimum && !isSurrogate(value) && value <= 0x10FFFF;
    if (!wellFormed) {
      length = 1;
      value = lead;
    }
    if (value >= 0x10000) {
      // U+1F600 leaves 0xF600 after the subtraction: the upper ten bits 0x3D give D83D, the lower
      // ten 0x200 give DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FFu)));
    } else {
      out.push_back(static_cast<char16_t>(value));
    }
    i += length;
  }
  return out;
}

std::string utf8FromUtf16(std::u16string_view units) {
  constexpr std::int64_t kReplacement = 0xFFFD;
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::int64_t unit = units[i];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      // The low half was consumed with the high one; without this step it would be read again as a
      // lone surrogate.
      ++i;
    } else {
      // A surrogate without its partner has no UTF-8 form, so each one becomes U+FFFD.
      appendUtf8(out, isSurrogate(unit) ? kReplacement : unit);
    }
  }
  return out;
}

void truncateUtf8(std::string& text, std::size_t n) {
  if (n == 0) {
    text.clear();
    return;
  }
  if (n >= text.size()) return;
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The first byte to be dropped is not a continuation byte, so the cut already lies between two
  // characters.
  if (byteAt(n) < 0x80 || byteAt(n) > 0xBF) {
    text.resize(n);
    return;
  }
  std::size_t count = 0;
  // Walks back to the lead byte of the character that the cut may split; count is how many of its
  // bytes lie before the cut.
  for (std::size_t i = n; i-- > 0;) {
    const unsigned char b = byteAt(i);
    ++count;
    if (b >= 0x80 && b <= 0xBF) continue;
    std::size_t length = 0;
    if (b >= 0xC0 && b <= 0xDF)
      length = 2;
    else if (b >= 0xE0 && b <= 0xEF)
      length = 3;
    else if (b >= 0xF0 && b <= 0xF7)
      length = 4;
    // An incomplete character is dropped whole: for 'a' E2 82 AC and n = 3, the lead is at 1 with
    // count 2 of 3, so only "a" remains. If the character is complete, or the lead is not a valid
    // one, the cut stays at n.
    text.resize(length != 0 && count < length ? i : n);
    return;
  }
  text.resize(n);
}

// "a/b/../../x" loses one "../" and then its first "/", enters the loop as "ab/../x" and ends as
// "ab/x".
void removeParentDirectoryReferences(std::string& text) {
  // The long-standing single-step clean-up: names such as "../x.xml" and
  // "a\\b" keep the form they always had.
  replaceFirst(text, "../", "");
  replaceFirst(text, "/", "");
  replaceFirst(text, "..\\", "");
  replaceFirst(text, "\\", "");
  // Then no parent reference may remain anywhere: a name such as
  // "a/b/../../../../etc/x" must not climb out of the directory it is joined
  // to. Erasing can form new references ("..././"), so repeat until stable.
  bool changed = true;
  // Each change shortens the text, so the loop ends.
  while (changed) {
    changed = eraseAll(text, "../");
    // The call stands left of || so that it runs even when changed is already true.
    changed = eraseAll(text, "..\\") || changed;
    while (!text.empty() && isSeparator(text.front())) {
      text.erase(0, 1);
      changed = true;
    }
    // A trailing ".." counts only as a whole path component, so "notes.." keeps its dots. The size
    // test comes first to keep the index size() - 3 in range.
    if (text == ".." || (text.size() > 2 && text.ends_with("..") && isSeparator(text[text.size() - 3]))) {
      text.resize(text.size() - 2);
      changed = true;
    }
  }
}

// Building a std::string from a null pointer is undefined, so null becomes the empty string.
std::string stringFromCString(const char* text) { return text == nullptr ? std::string() : std::string(text); }

const std::string& int64TypeName() {
  // Allocated and never deleted, so the reference stays valid for code that runs during static
  // destruction.
  static const auto& name = *new const std::string("int64_t");
  return name;
}

}  // namespace vantrel
