// Placeholder replacement and the printf-style number texts shared by the
// text writers.
#include <gtest/gtest.h>

#include <limits>

#include "vqInterface/vqCore/save/TemplateFill.hpp"

namespace vantrel {
namespace {

// Checks the text helpers by exact comparison: replacing placeholders in a string in place, and
// turning numbers into text, including values that are not finite.
TEST(TemplateFill, ReplacementSkipsInsertedTextAndCoversEveryOccurrence) {
  std::string text = "${a}-${a}-${b}";
  // The inserted text contains the placeholder itself, so a search that started again inside it
  // would never end.
  replacePlaceholder(text, "${a}", "${a}${b}");
  EXPECT_EQ(text, "${a}${b}-${a}${b}-${b}");
  replacePlaceholder(text, "${b}", "2");
  EXPECT_EQ(text, "${a}2-${a}2-2");
  replacePlaceholder(text, "${missing}", "x");
  EXPECT_EQ(text, "${a}2-${a}2-2");
}

TEST(TemplateFill, NumberTextsFollowThePrintfFormats) {
  EXPECT_EQ(formatExp(1000), "1.000000e+03");
  EXPECT_EQ(formatExpUpper(1000), "1.000000E+03");
  EXPECT_EQ(formatExp12(1000), "1.000000000000e+03");
  EXPECT_EQ(formatExpUpperShort(0.0), "0.0E+00");
  EXPECT_EQ(formatExp(std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(formatExp(-std::numeric_limits<double>::infinity()), "-inf");
  // The product exceeds the range of double and becomes infinity.
  EXPECT_EQ(formatExp(1e300 * 1e10), "inf");
  EXPECT_EQ(formatExp12(-1.5e-300), "-1.500000000000e-300");
  EXPECT_EQ(formatTwoDigits(3), "03");
  // A detour through double would lose the last digits.
  EXPECT_EQ(formatUnsigned(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(formatInt(-7), "-7");
}

}  // namespace
}  // namespace vantrel
