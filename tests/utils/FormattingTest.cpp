/*
 * Runs the text helpers of Formatting.hpp on tables of inputs with the exact text or number
 * expected for each, and prints the input of a failing row. The number tests go from the choice of
 * an SI prefix to the padded column that carries the scaled value. Several later helpers change a
 * string in place, so their tests copy the table's input into a local string before the call.
 */
#include "utils/Formatting.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace vantrel {
namespace {

// Zero, NaN, infinity and the subnormal 1e-310 get no prefix and factor 1. The unit decides the
// form: 1234.5 gives "k" for V but "e3" for the two units that hold a square. The sign plays no
// part, as -2e-9 still gives "n".
TEST(SiPrefixTest, ChoosesPrefixByMagnitude) {
  struct Case {
    const char* unit;
    double value;
    const char* prefix;
    // What the value is multiplied by to stand beside the prefix: 1234.5 * 1e-3 = 1.2345, shown
    // with "k".
    double factor;
  };
  const Case cases[] = {
      {"V", 1234.5, "k", 1e-3},
      {"V&#178;/Hz", 1234.5, "e3", 1e-3},
      {"V^2", 2e-9, "e-9", 1e9},
      {"V", 0.0, "", 1.0},
      {"V", std::numeric_limits<double>::quiet_NaN(), "", 1.0},
      {"V", std::numeric_limits<double>::infinity(), "", 1.0},
      {"V", 1e-310, "", 1.0},
      {"V", 0.0011, "m", 1e3},
      {"V", 0.001, "&#956;", 1e6},  // log10 exactly -3 falls to the next smaller prefix
      {"V", 0.5, "m", 1e3},
      {"V", 999.0, "", 1.0},
      {"V", 1.0, "", 1.0},
      {"V", 5e19, "P", 1e-15},  // no prefix for 10^18
      {"V", 3e21, "Z", 1e-21},
      {"V", -2e-9, "n", 1e9},
      {"V", 1e-30, "y", 1e24},
  };
  for (const auto& c : cases) {
    const SiPrefix p(c.unit, c.value);
    EXPECT_EQ(p.prefix, c.prefix) << c.unit << " " << c.value;
    // Allows four units in the last place, so a computed power of ten need not match the literal
    // bit for bit.
    EXPECT_DOUBLE_EQ(p.factor, c.factor) << c.unit << " " << c.value;
  }
}

// The column is 14 characters wide, and decimals give way to a longer exponent: 2.5e12 keeps 8
// decimals, 7e-10 keeps 7 and 1e-120 keeps 6. The Hz row is one wider, since 1.5 with 12 decimals
// fills 14 characters and a blank still goes in front.
TEST(FormatNumberColumnTest, FormatsWithoutPrefix) {
  struct Case {
    std::string unit;
    int precision;
    double value;
    std::string text;
  };
  const Case cases[] = {
      {"", 9, 1.5, "   1.500000000"},
      {"Hz", 9, 1.5, " 1.500000000000"},  // Hz always gets 12 decimals
      {"", 9, 2.5e12, " 2.50000000e12"},
      {"", 9, 1.5e11, " 1.50000000e11"},
      {"", 9, 5e-9, " 5.00000000e-9"},
      {"", 9, 7e-10, " 7.0000000e-10"},
      {"", 9, 2e-50, " 2.0000000e-50"},
      {"", 9, 3e200, " 3.0000000e200"},
      {"", 9, -3e200, "-3.0000000e200"},
      {"", 9, 0.0, "   0.000000000"},
      {"", 9, 1e-120, " 1.000000e-120"},  // below 1e-99 the formatter's own form
      {"", 3, std::numeric_limits<double>::infinity(), "           inf"},
  };
  for (const auto& c : cases) {
    const NumberColumn column = formatNumberColumn(false, c.unit, c.precision, c.value);
    EXPECT_EQ(column.text, c.text) << c.value;
    EXPECT_EQ(column.prefix, "");
  }
}

// NaN takes the same 14 characters, 11 blanks and 3 letters, whatever the precision, and gets no
// prefix even when one is asked for.
TEST(FormatNumberColumnTest, NanIsRightAlignedText) {
  EXPECT_EQ(formatNumberColumn(false, "", 9, std::nan("")).text, std::string(11, ' ') + "NaN");
  const NumberColumn withPrefix = formatNumberColumn(true, "V", 3, std::nan(""));
  EXPECT_EQ(withPrefix.text, std::string(11, ' ') + "NaN");
  EXPECT_EQ(withPrefix.prefix, "");
}

// -0.002 is multiplied by 1e3, and the 6 characters of "-2.000" are padded to 14. The prefix comes
// back apart from the text.
TEST(FormatNumberColumnTest, ScalesWithPrefix) {
  const NumberColumn column = formatNumberColumn(true, "V", 3, -0.002);
  EXPECT_EQ(column.text, "        -2.000");
  EXPECT_EQ(column.prefix, "m");
}

// With "Y" the value is still about 1e276, which in fixed form has 277 digits before the point.
// The text stops at 27 characters instead of turning to exponent form, so its digits no longer
// give the magnitude.
TEST(FormatNumberColumnTest, HugeFixedValueIsCutToBuffer) {
  const NumberColumn column = formatNumberColumn(true, "V", 9, 1e300);
  EXPECT_EQ(column.text.size(), 27u);
  EXPECT_EQ(column.prefix, "Y");
}

// A repeated reference is replaced once: in "m&#178;/s&#178;" the second one stays as it was.
// Different references in one text are each replaced.
TEST(UnitToAsciiTest, ReplacesFirstOccurrenceOfEachReference) {
  EXPECT_EQ(unitToAscii("&#956;m&#178;"), "um^2");
  EXPECT_EQ(unitToAscii("&#8486;&#8201;&#215;&#8722;&#43;"), "Ohm x-+");
  EXPECT_EQ(unitToAscii("m&#178;/s&#178;"), "m^2/s&#178;");
  EXPECT_EQ(unitToAscii("&#60;&#62;&#38;&#179;"), "<>&^3");
}

TEST(FormatTimestampTest, BothLayouts) {
  const boost::posix_time::ptime t(boost::gregorian::date(2024, 1, 31), boost::posix_time::time_duration(23, 59, 59));
  EXPECT_EQ(formatTimestamp(t, true), "20240131_235959");
  EXPECT_EQ(formatTimestamp(t, false), "2024/01/31 23:59:59");
  // A default-constructed ptime is Boost's not_a_date_time, so its name comes out where "%Y" would
  // give a year.
  EXPECT_EQ(formatPtime(boost::posix_time::ptime(), "%Y"), "not-a-date-time");
}

// An ampersand stays when it begins a reference the function knows: the named ones shown, decimal
// digits, or a lowercase x with hex digits. "&apos;", an uppercase X and a reference without
// digits do not count, so their ampersand becomes "&amp;". Quotes are left alone.
TEST(EscapeXmlTest, EscapesOnlyWhatIsNotEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"a < b & c &amp; d", "a &lt; b &amp; c &amp; d"},
      {"a < b < c", "a &lt; b &lt; c"},
      {"x > y", "x &gt; y"},
      {"&lt;&gt;&quot;&#12;&#x1F;", "&lt;&gt;&quot;&#12;&#x1F;"},
      {"&apos;", "&amp;apos;"},
      {"&#X1F; &#; &#x; &", "&amp;#X1F; &amp;#; &amp;#x; &amp;"},
      {"\"'", "\"'"},
  };
  for (auto [in, out] : cases) {
    std::string text = in;
    escapeXml(text);
    EXPECT_EQ(text, out) << in;
    // The first pass writes references that the second must recognise: "&amp;apos;" begins with a
    // known "&amp;" and so stays.
    escapeXml(text);
    EXPECT_EQ(text, out) << "escaping twice changes nothing: " << in;
  }
}

// Adjacent surrogate halves are joined: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, four bytes in
// UTF-8. A half without its partner stays as text with its ampersand escaped, and a number above
// 0x10FFFF leaves nothing behind.
TEST(DecodeNumericEntitiesTest, DecodesReferences) {
  const std::pair<std::string, std::string> cases[] = {
      {"&#8486;", "\xE2\x84\xA6"},
      {"&#xD83D;&#xDE00;", "\xF0\x9F\x98\x80"},
      {"&#1114112;", ""},
      {"&#9;", "\t"},
      {"&#55357;", "&amp;#55357;"},
      {"A&#66;&#x43;", "ABC"},
      {"&#xe9;", "\xC3\xA9"},
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      {"&#99999999999999;", ""},  // saturates, then out of range
      {"&#xD83D;x&#xDE00;", "&amp;#xD83D;x&amp;#xDE00;"},
      {"&#xD83D;x&#65;", "&amp;#xD83D;xA"},
      {"&#X41; &#x41", "&#X41; &#x41"},
      {"&#38;#1;", "&amp;#1;"},  // a reference formed by decoding still reads as text
  };
  for (auto [in, out] : cases) {
    std::string text = in;
    decodeNumericEntities(text);
    EXPECT_EQ(text, out) << in;
  }
  std::string zero = "a&#0;b";
  decodeNumericEntities(zero);
  // The length 3 is needed because a string built from the bare literal would end at the zero byte
  // that "&#0;" decodes to.
  EXPECT_EQ(zero, std::string("a\0b", 3));
}

// The limit counts bytes. "a" and a two-byte character cut to 2 leave "a", since the second
// character would need byte 3. A limit beyond the end changes nothing.
TEST(TruncateUtf8Test, NeverCutsInsideACharacter) {
  const std::string ae = "a\xC3\xA9";
  const std::pair<std::size_t, std::string> cases[] = {{0, ""}, {1, "a"}, {2, "a"}, {3, ae}, {10, ae}};
  for (const auto& [n, out] : cases) {
    std::string text = ae;
    truncateUtf8(text, n);
    EXPECT_EQ(text, out) << n;
  }
  std::string emoji = "\xF0\x9F\x98\x80z";
  truncateUtf8(emoji, 3);
  EXPECT_EQ(emoji, "");
  std::string complete = "\xF0\x9F\x98\x80z";
  truncateUtf8(complete, 4);
  EXPECT_EQ(complete, "\xF0\x9F\x98\x80");
}

TEST(Utf16TextTest, ConvertsBothWaysAndKeepsStrayBytes) {
  struct Case {
    std::string utf8;
    std::u16string units;
    std::string back;  // the UTF-8 text the units give back
  };
  // Some literals are split before "a" or "b" because a \x escape takes in the hex digits that
  // follow it. A lone byte such as 0xBF becomes U+00BF, which is two bytes in UTF-8, so such rows
  // do not give their input back.
  const Case cases[] = {
      {"", u"", ""},
      {"abc", u"abc", "abc"},
      {"hist\xce\xbb"
       "a",
       u"hist\u03bba",
       "hist\xce\xbb"
       "a"},
      {"a\xf0\x9f\x98\x80"
       "b",
       u"a\xd83d\xde00"
       "b",
       "a\xf0\x9f\x98\x80"
       "b"},  // a surrogate pair
      // Bytes outside a well-formed sequence (stray continuation, overlong
      // form, encoded surrogate, cut sequence) stand for their Latin-1 character.
      {"\xbf", u"\u00bf", "\xc2\xbf"},
      {"\xc0\x80", u"\u00c0\u0080", "\xc3\x80\xc2\x80"},
      {"\xed\xa0\x80", u"\u00ed\u00a0\u0080", "\xc3\xad\xc2\xa0\xc2\x80"},
      {"x\xe2\x82", u"x\u00e2\u0082", "x\xc3\xa2\xc2\x82"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf16FromUtf8(c.utf8), c.units) << c.utf8;
    EXPECT_EQ(utf8FromUtf16(c.units), c.back) << c.utf8;
  }
  // Unpaired surrogates become U+FFFD.
  EXPECT_EQ(utf8FromUtf16(std::u16string{u'a', char16_t(0xD800)}), "a\xef\xbf\xbd");
  EXPECT_EQ(utf8FromUtf16(std::u16string{char16_t(0xDC00), u'b'}),
            "\xef\xbf\xbd"
            "b");
}

// The exact results show this is no path normalisation: "a/b/c" loses its first separator, and
// "../../x.xml" keeps two dots as the start of a file name.
TEST(RemoveParentDirectoryReferencesTest, KnownForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"../../x.xml", "..x.xml"},
      {"a/b/c", "ab/c"},
      {"..\\x", "x"},
      {"plain.xml", "plain.xml"},
  };
  for (auto [in, out] : cases) {
    std::string text = in;
    removeParentDirectoryReferences(text);
    EXPECT_EQ(text, out) << in;
  }
}

// No result may step out of the directory it is joined to.
TEST(RemoveParentDirectoryReferencesTest, NoResultClimbsOut) {
  // Some inputs hide one reference in another: taking "../" out of "....//x" once leaves "../x",
  // so a single pass would not be enough.
  const std::string inputs[] = {
      "a/b/../../../../etc/x",
      "../../../../etc/passwd",
      "..\\..\\..\\x",
      "..././..././x",
      "....//x",
      "..",
      "/..",
      "a/b/..",
      "//etc/x",
      "\\\\server\\x",
      "./.\\..",
      "x/..\\..\\../y",
  };
  for (const auto& in : inputs) {
    std::string text = in;
    removeParentDirectoryReferences(text);
    EXPECT_EQ(text.find("../"), std::string::npos) << in << " -> " << text;
    EXPECT_EQ(text.find("..\\"), std::string::npos) << in << " -> " << text;
    // A leading separator would make the text an absolute path, which replaces the directory when
    // std::filesystem joins the two.
    EXPECT_TRUE(text.empty() || (text.front() != '/' && text.front() != '\\')) << in << " -> " << text;
    // A closing ".." names the parent without a separator after it, which the searches above miss.
    // The size test keeps the index size() - 3 in range.
    const bool endsInParent = text == ".." || (text.size() > 2 && text.ends_with("..") &&
                                               (text[text.size() - 3] == '/' || text[text.size() - 3] == '\\'));
    EXPECT_FALSE(endsInParent) << in << " -> " << text;
  }
  // An empty result would pass the checks above, so one output is compared in full.
  std::string attack = "a/b/../../../../etc/x";
  removeParentDirectoryReferences(attack);
  EXPECT_EQ(attack, "ab/etc/x");
}

TEST(SmallTextHelpersTest, CStringAndTypeName) {
  // Null is accepted here, though building a std::string directly from a null pointer is not
  // allowed.
  EXPECT_EQ(stringFromCString(nullptr), "");
  EXPECT_EQ(stringFromCString("abc"), "abc");
  EXPECT_EQ(int64TypeName(), "int64_t");
}

}  // namespace
}  // namespace vantrel
