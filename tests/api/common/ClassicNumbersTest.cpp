// Numbers in the "C" forms and ASCII case folding. This program never sets a
// locale, so the C library's own printf and strtod here are the "C" forms the
// helpers must give; the host-locale runs are tests/locale.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "api/common/AsciiCase.hpp"
#include "api/common/ClassicNumbers.hpp"

namespace vantrel {
namespace {

// Returns what the C library itself gives for one conversion, as the expected text. The longest
// result here is "%f" of 1.7976931348623157e308, with 309 digits, a point and 6 decimals, so 2048
// bytes leave ample room. A longer text would be cut by snprintf without notice.
std::string printfC(const char* format, double value) {
  char text[2048];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

TEST(ClassicNumbers, FloatingConversionsMatchPrintfInTheCLocale) {
  const char* const formats[] = {"%e",    "%E",     "%f",    "%F",   "%g",      "%G",      "%.9g",    "%.15g",
                                 "%.17g", "%0.12e", "%1.1E", "%.0f", "%.0e",    "%#.0f",   "%#.0e",   "%#g",
                                 "%#.3g", "%#.1g",  "%+.3e", "% f",  "% 14.7e", "%-14.3f", "%014.3f", "%+014.2e"};
  // The values sit on edges of the conversions: both zeros, the smallest subnormal (5e-324), the
  // largest double, and numbers whose rounding carries, such as 9.9999. The results are compared
  // as text, so NaN and the sign of -0.0 can be checked too, which == on doubles could not do.
  const double values[] = {0.0,
                           -0.0,
                           0.5,
                           -0.25,
                           1.0,
                           1e-3,
                           100000.2499998,
                           1234567.0,
                           0.1,
                           2.5,
                           9.9999,
                           999999.5,
                           1e-5,
                           123456789012.0,
                           1e100,
                           5e-324,
                           1.7976931348623157e308,
                           -3.75e-7,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  for (const char* format : formats) {
    for (const double value : values) {
      // glibc drops the zeros of "%#g" when rounding carries into a new digit
      // ("1.e+06"); the form with them is checked below.
      if (std::string(format) == "%#g" && value == 999999.5) continue;
      EXPECT_EQ(formatDoubleClassic(format, value), printfC(format, value)) << format << " of " << value;
    }
  }
  // '#' keeps the precision's digits, the carry's new digit among them.
  EXPECT_EQ(formatDoubleClassic("%#g", 999999.5), "1.00000e+06");
  // Rounding to three digits turns 9.9999 into 10.0, whose exponent is 1 and no longer 0. The
  // decimals follow from the rounded exponent: 3 - 1 - 1 = 1.
  EXPECT_EQ(formatDoubleClassic("%#.3g", 9.9999), "10.0");
  // The unrounded exponent is -5, which would select the "e" form. Two digits round the value up
  // to 1.0e-4, and -4 still takes the fixed form, with 2 - 1 + 4 = 5 decimals.
  EXPECT_EQ(formatDoubleClassic("%#.2g", 0.000099999), "0.00010");
}

TEST(ClassicNumbers, AnythingButOneFloatingConversionIsRefused) {
  // Some of these are valid for printf, yet refused: "%.*f" needs a further argument, "%lf" has a
  // length modifier, and "x%e" and "%e " carry text around the conversion.
  for (const char* format : {"", "e", "%", "%d", "%s", "%14s", "%.*f", "%e%e", "x%e", "%e ", "%lf", "%10000f"}) {
    EXPECT_THROW(formatDoubleClassic(format, 1.0), std::invalid_argument) << format;
  }
}

TEST(ClassicNumbers, ReadsTheCForms) {
  struct Case {
    const char* text;
    double value;
    std::size_t consumed;
  };
  // The last column counts the characters read from the start of the text, leading blanks
  // included: " 2.5x" gives 4. A comma ends the number, so "1,5" reads as 1.0 after one character.
  // "0x1p-2" is 1 * 2^-2 = 0.25.
  const Case cases[] = {
      {"0.5", 0.5, 3},      {"-0.25,1", -0.25, 5}, {"1e-3", 1e-3, 4}, {"0x1p-2", 0.25, 6},
      {"inf", INFINITY, 3}, {"1,5", 1.0, 1},       {" 2.5x", 2.5, 4},
  };
  for (const Case& c : cases) {
    char* end = nullptr;
    EXPECT_EQ(strtodClassic(c.text, &end), c.value) << c.text;
    EXPECT_EQ(static_cast<std::size_t>(end - c.text), c.consumed) << c.text;
    // Exact equality works because float holds these values exactly, except 1e-3, which must round
    // to the same float as the cast.
    EXPECT_EQ(strtofClassic(c.text, &end), static_cast<float>(c.value)) << c.text;
  }
  char* end = nullptr;
  const char* none = "abc";
  EXPECT_EQ(strtodClassic(none, &end), 0.0);
  // With nothing to convert, end must point to the start of the text. That is how a caller tells a
  // failed read from a real 0.
  EXPECT_EQ(end, none);
  // A successful strtod leaves errno alone, so an old ERANGE has to be cleared before the check
  // below can mean anything.
  errno = 0;
  EXPECT_TRUE(std::isinf(strtodClassic("1e999", &end)));
  EXPECT_EQ(errno, ERANGE);
}

TEST(ClassicNumbers, ImbuedStreamsWriteAndReadTheCForms) {
  std::ostringstream out;
  EXPECT_EQ(&imbueClassic(out), &out);
  out << 1234567 << ' ' << 0.5;
  EXPECT_EQ(out.str(), "1234567 0.5");
  EXPECT_EQ(out.getloc(), std::locale::classic());
}

TEST(AsciiCase, FoldsAndTrimsAsciiOnly) {
  EXPECT_EQ(toAsciiLower("/DEV1234/SIGINS/0/RANGE"), "/dev1234/sigins/0/range");
  EXPECT_EQ(toAsciiUpper("dev1234 i"), "DEV1234 I");
  // Bytes of other characters stay as they are.
  EXPECT_EQ(toAsciiLower("\xC4\xB0I\xC3\x84"), "\xC4\xB0i\xC3\x84");
  EXPECT_TRUE(equalsIgnoreAsciiCase("PCIe", "PCIE"));
  EXPECT_FALSE(equalsIgnoreAsciiCase("PCIe", "PCI"));
  // Runs over each byte value. The int c goes to the C functions because ch may be negative where
  // char is signed, which they do not accept. From 128 up, a byte is no space and has no other
  // case.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    EXPECT_EQ(isAsciiSpace(ch), c < 128 && std::isspace(c) != 0) << c;
    EXPECT_EQ(asciiLower(ch), c < 128 ? static_cast<char>(std::tolower(c)) : ch) << c;
    EXPECT_EQ(asciiUpper(ch), c < 128 ? static_cast<char>(std::toupper(c)) : ch) << c;
  }
  EXPECT_EQ(trimAsciiSpace(" \t dev1,dev2 \r\n"), "dev1,dev2");
  // With nothing but blanks, the trims from both ends meet and leave an empty text.
  EXPECT_EQ(trimAsciiSpace(" \n "), "");
  EXPECT_EQ(trimAsciiSpace(""), "");
}

}  // namespace
}  // namespace vantrel
