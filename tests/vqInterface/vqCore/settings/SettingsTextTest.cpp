// Keys, number texts and vector texts of settings files, without XML.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>

#include "api/common/VQException.hpp"
#include "vqInterface/vqCore/settings/SettingsText.hpp"

namespace vantrel {
namespace {

// The division drops bytes that do not fill a whole element. Copying avoids reading the byte
// buffer through a pointer of another type, which may be misaligned.
template <class V>
std::vector<V> elementsOf(const SettingsVector& vector) {
  std::vector<V> values(vector.bytes.size() / sizeof(V));
  std::memcpy(values.data(), vector.bytes.data(), values.size() * sizeof(V));
  return values;
}

// Passes the length in bytes, not in elements. The type number has to describe V, which nothing
// here checks.
template <class V>
std::string textOf(std::uint32_t type, const std::vector<V>& values) {
  return vectorElementText(type, reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * sizeof(V));
}

TEST(SettingsText, KeysOfNodePathsAndListedPaths) {
  EXPECT_EQ(settingsKeyOfNode("/dev123/demods/0/rate", "dev123"), "nodes.demods.ch0.rate");
  EXPECT_EQ(settingsKeyOfNode("/dev123/sigins/0/range", "dev123"), "nodes.sigins.ch0.range");
  EXPECT_EQ(settingsKeyOfNode("/dev123/oscs/10/freq", "dev123"), "nodes.oscs.ch10.freq");
  // Repeated slashes count as one, and a leading digit is enough for the ch prefix, so 2ndharm
  // becomes ch2ndharm.
  EXPECT_EQ(settingsKeyOfNode("//dev123//demods/2ndharm", "dev123"), "nodes.demods.ch2ndharm");
  EXPECT_EQ(settingsKeyOfNode("/dev456/demods/0/rate", "dev123"), std::nullopt);
  // A listed path is lowered and gets no nodes prefix, because it is looked up below the nodes
  // element.
  EXPECT_EQ(settingsKeyOfListed("/DEV123/DEMODS/0/RATE", "dev123"), "demods.ch0.rate");
  EXPECT_EQ(settingsKeyOfListed("/dev123/oscs/10/freq", "dev123"), "oscs.ch10.freq");
}

TEST(SettingsText, DoublesKeepSeventeenDigitsAndReadBack) {
  EXPECT_EQ(settingsDoubleText(3), "3");
  EXPECT_EQ(settingsDoubleText(1), "1");
  EXPECT_EQ(settingsDoubleText(0.1), "0.10000000000000001");
  EXPECT_EQ(settingsDoubleText(1e-20), "9.9999999999999995e-21");
  EXPECT_EQ(settingsDoubleText(1674.1071428571429), "1674.1071428571429");
  EXPECT_EQ(settingsDoubleText(std::numeric_limits<double>::quiet_NaN()), "nan");
  // The sign of a NaN is dropped, so just one spelling ever reaches a file.
  EXPECT_EQ(settingsDoubleText(-std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(parseSettingsDouble(" 1e3 "), 1000.0);
  EXPECT_EQ(parseSettingsDouble("0x10"), 16.0);
  EXPECT_EQ(parseSettingsDouble("0.10000000000000001"), 0.1);
  EXPECT_TRUE(std::isnan(*parseSettingsDouble("nan")));
  // The whole text must be one number apart from outer spaces, so leftovers, a bare exponent and
  // the overflowing 1e999 give no value.
  for (const char* bad : {"", "  ", "abc", "1 2", "1e", "1e999"})
    EXPECT_EQ(parseSettingsDouble(bad), std::nullopt) << bad;
}

TEST(SettingsText, VectorElementTexts) {
  EXPECT_EQ(textOf<double>(5, {1, 2.5, 1e-7}), "1,2.5,9.9999999999999995e-08");
  EXPECT_EQ(textOf<double>(5, {}), "");
  EXPECT_EQ(textOf<std::uint8_t>(0, {65, 0}), "65,0");
  // The largest unsigned 64-bit value would come out as -1 if it were printed as signed.
  EXPECT_EQ(textOf<std::uint64_t>(3, {18446744073709551615ull}), "18446744073709551615");
  EXPECT_EQ(textOf<char>(6, {'a', 'b', 'c', 0, 'x'}), "abc");
  // Without a zero byte the length ends the text.
  EXPECT_EQ(textOf<char>(6, {'a', 'b'}), "ab");
  // Four floats make two complex elements, with a bar between the parts and a comma between the
  // elements.
  EXPECT_EQ(textOf<float>(7, {1, 2, 3, -4}), "1|2,3|-4");
  // Nine significant digits are enough for any float to read back unchanged.
  EXPECT_EQ(textOf<float>(4, {0.1f}), "0.100000001");
  EXPECT_EQ(textOf<double>(8, {0.5, 0}), "0.5|0");
}

TEST(SettingsText, VectorTextsParseByTheirTokenRules) {
  // The empty token between the two commas is skipped, not read as 0.
  EXPECT_EQ(elementsOf<std::uint16_t>(parseVectorText(1, "1,,2")), (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(parseVectorText(1, "1,,2").count, 2u);
  // Integers wrap to the element width: 70000 - 65536 = 4464.
  EXPECT_EQ(elementsOf<std::uint16_t>(parseVectorText(1, "70000")), (std::vector<std::uint16_t>{4464}));
  // Integer tokens may have leading spaces, a plus sign and trailing letters, unlike the
  // floating-point tokens refused below.
  EXPECT_EQ(elementsOf<std::uint8_t>(parseVectorText(0, " 7x, +8")), (std::vector<std::uint8_t>{7, 8}));
  const auto complex = elementsOf<std::complex<double>>(parseVectorText(8, "1|2,3"));
  // A token without a bar fills both parts, so 3 becomes 3|3.
  EXPECT_EQ(complex, (std::vector<std::complex<double>>{{1, 2}, {3, 3}}));
  const auto asciiz = parseVectorText(6, "abc");
  EXPECT_EQ(asciiz.count, 4u);
  EXPECT_EQ(asciiz.bytes, (std::vector<std::uint8_t>{'a', 'b', 'c', 0}));
  const std::vector<double> doubles{0.1, -1e-300, 1.0 / 3.0, 6.02214076e23};
  EXPECT_EQ(elementsOf<double>(parseVectorText(5, textOf<double>(5, doubles))), doubles);
  const std::vector<float> floats{0.1f, 1.0f / 3.0f, -7.5e-30f};
  EXPECT_EQ(elementsOf<float>(parseVectorText(4, textOf<float>(4, floats))), floats);
  // In order: no digits, beyond 64 bits, beyond float, no number, a space after the bar, a
  // trailing letter and a missing real part.
  for (auto [type, text] : std::vector<std::pair<std::uint32_t, const char*>>{
           {1, "abc"}, {3, "99999999999999999999"}, {4, "1e40"}, {5, "x"}, {7, "1| 2"}, {8, "1|2e"}, {8, "|1"}}) {
    EXPECT_THROW(parseVectorText(type, text), VQException) << type << " " << text;
  }
}

TEST(SettingsText, VectorTypeAttributeIsANumberOrAName) {
  EXPECT_EQ(parseVectorTypeAttribute(" 6 "), 6);
  EXPECT_EQ(parseVectorTypeAttribute("asciiz"), 6);
  EXPECT_EQ(parseVectorTypeAttribute("complex_double"), 8);
  // A number passes even when no element type has it, while an unknown name throws.
  EXPECT_EQ(parseVectorTypeAttribute("12"), 12);
  EXPECT_THROW(parseVectorTypeAttribute("bogus"), VQException);
}

TEST(SettingsText, ExternalReferencesSelectBeforeEnable) {
  std::vector<std::string> upper{"/DEV123/EXTREFS/0/ENABLE", "/DEV123/EXTREFS/0/DEMODSELECT",
                                 "/DEV123/EXTREFS/1/ENABLE", "/DEV123/EXTREFS/1/DEMODSELECT"};
  orderExternalReferences(upper);
  EXPECT_EQ(upper, (std::vector<std::string>{"/DEV123/EXTREFS/0/DEMODSELECT", "/DEV123/EXTREFS/0/ENABLE",
                                             "/DEV123/EXTREFS/1/DEMODSELECT", "/DEV123/EXTREFS/1/ENABLE"}));
  // Only the two reference entries trade places, and the unrelated path between them keeps its
  // index.
  std::vector<std::string> lower{"/dev123/extrefs/0/enable", "/dev123/a", "/dev123/extrefs/0/demodselect"};
  orderExternalReferences(lower);
  EXPECT_EQ(lower,
            (std::vector<std::string>{"/dev123/extrefs/0/demodselect", "/dev123/a", "/dev123/extrefs/0/enable"}));
  // With no entry for channel 0 the list keeps the order it came in.
  std::vector<std::string> noZero{"/DEV123/EXTREFS/1/ENABLE", "/DEV123/EXTREFS/1/DEMODSELECT"};
  orderExternalReferences(noZero);
  EXPECT_EQ(noZero.front(), "/DEV123/EXTREFS/1/ENABLE");
}

}  // namespace
}  // namespace vantrel
