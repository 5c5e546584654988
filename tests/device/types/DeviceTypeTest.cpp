/*
 * Checks how a type name and an option text become a device type with a type code, a family bit
 * and a set of options. The family links the two halves: it decides how an option is spelled when
 * printed, while reading accepts either spelling. Unknown type names still give a usable value,
 * and unknown options are dropped when a device type is built, but converting a single unknown
 * option by itself throws.
 */
#include "device/types/DeviceType.hpp"

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "api/common/VQException.hpp"

namespace vantrel {
namespace {

// Code and family are found separately. VRXNEW has no code of its own and gets 29, yet still
// belongs to family 2 like VRXDT. Case matters: vrxdt is unknown in both respects, with code 29
// and family 512.
TEST(DeviceTypeTest, TypeCodesAndFamilies) {
  struct Case {
    const char* type;
    std::uint32_t code;
    std::uint32_t family;
  };
  const Case cases[] = {
      {"XLSWNC4", 25, 128}, {"VRXDT", 5, 2},    {"vrxdt", 29, 512}, {"DEFAULT", 29, 1}, {"none", 0, 0},
      {"", 0, 0},           {"TQ2", 1, 1},      {"KPGEN8", 14, 8},  {"XLSDT", 21, 16},  {"CQRT", 22, 32},
      {"ZRGDT", 27, 256},   {"ZADUDO", 28, 64}, {"VRXNEW", 29, 2},  {"NKMZ", 11, 4},    {"unknown", 29, 512},
  };
  for (const auto& c : cases) {
    const DeviceType type(c.type, "");
    EXPECT_EQ(type.typeCode(), c.code) << c.type;
    EXPECT_EQ(type.family(), c.family) << c.type;
  }
}

// Code 0 has an empty name, and 29 and the larger code tried here read unknown, so the round trip
// covers 1 to 28 only.
TEST(DeviceTypeTest, NamesOfTypeCodes) {
  EXPECT_EQ(deviceTypeName(0), "");
  EXPECT_EQ(deviceTypeName(5), "VRXDT");
  EXPECT_EQ(deviceTypeName(28), "ZADUDO");
  EXPECT_EQ(deviceTypeName(29), "unknown");
  EXPECT_EQ(deviceTypeName(1000), "unknown");
  // Every named type reads back to its own code.
  for (std::uint32_t code = 1; code < 29; ++code) EXPECT_EQ(toDeviceType(deviceTypeName(code)), code);
  std::ostringstream os;
  DeviceType("XLSRM4", "").typeName(os);
  EXPECT_EQ(os.str(), "XLSRM4");
  EXPECT_EQ(DeviceType().typeNameString(), "");
  // The options do not influence the name, and the type none prints as empty text.
  EXPECT_EQ(DeviceType("none", "MF").typeNameString(), "");
}

// The argument is a mask: 16 | 128 accepts a type of either family. A mask of 0 matches only the
// type without a family, which in turn matches no set bits, not even 0xFFFFFFFF.
TEST(DeviceTypeTest, IsFamilyAndSameType) {
  const DeviceType none;
  EXPECT_TRUE(none.isFamily(0));
  EXPECT_FALSE(none.isFamily(0xFFFFFFFF));
  EXPECT_FALSE(DeviceType("VRXDT", "").isFamily(0));
  for (const char* xls : {"XLS", "XLSRM2", "XLSDT", "XLSBKK", "XLSWNC2"}) {
    EXPECT_TRUE(DeviceType(xls, "").isFamily(16 | 128)) << xls;
  }
  EXPECT_FALSE(DeviceType("VRX", "").isFamily(16 | 128));
  // Options do not count in this comparison, but the exact type does, even within one family.
  EXPECT_TRUE(DeviceType("VRX", "").sameType(DeviceType("VRX", "MF")));
  EXPECT_FALSE(DeviceType("VRX", "").sameType(DeviceType("VRXDT", "")));
  EXPECT_TRUE(DeviceType("XLSDT", "").isXlsdt());
  EXPECT_FALSE(DeviceType("XLS", "").isXlsdt());
}

// Without a type there is no family to read options for, so even valid ones are discarded.
TEST(DeviceTypeTest, NoTypeHasNoOptions) {
  for (const char* type : {"none", ""}) {
    const DeviceType t(type, "MF\nPID");
    EXPECT_EQ(t.typeCode(), 0u);
    EXPECT_EQ(t.family(), 0u);
    EXPECT_EQ(t.options().size(), 0u);
  }
}

// Assigning to the copy must leave the source's code and options untouched. The moved-from object
// is read again only after a new value is assigned to it.
TEST(DeviceTypeTest, CopiesAreIndependentValues) {
  DeviceType a("VRXDT", "MF\nPID");
  DeviceType b = a;
  EXPECT_EQ(b.typeCode(), 5u);
  EXPECT_TRUE(b.hasOption(DeviceOption::PID));
  b = DeviceType("XLS", "");
  EXPECT_EQ(a.typeCode(), 5u);
  EXPECT_TRUE(a.hasOption(DeviceOption::MF));
  DeviceType c = std::move(a);
  EXPECT_EQ(c.typeCode(), 5u);
  a = c;
  EXPECT_EQ(a.options().size(), 2u);
}

// The second argument of deviceOptionName is the family: 1 is that of TQ2, 2 that of VRX. In
// family 1, MF and PLL carry an extra K, while PID is spelled the same in both.
TEST(DeviceOptionsTest, CodeTable) {
  std::set<std::string> codes;
  for (std::uint32_t v = 0; v < kDeviceOptionCount; ++v) {
    const auto option = static_cast<DeviceOption>(v);
    const std::string code = deviceOptionName(option, 2);
    EXPECT_GE(code.size(), 2u);
    EXPECT_LE(code.size(), 5u);
    for (char ch : code) EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) << code;
    // Both spellings must lead back to the same option, whichever family wrote them.
    EXPECT_EQ(toDeviceOption(code), option);
    EXPECT_EQ(toDeviceOption(deviceOptionName(option, 1)), option);
    codes.insert(code);
  }
  // The set drops duplicates, so equal sizes prove that no two options share a name.
  EXPECT_EQ(codes.size(), kDeviceOptionCount);
  EXPECT_EQ(deviceOptionName(DeviceOption::MF, 1), deviceOptionName(DeviceOption::MF, 2) + "K");
  EXPECT_EQ(deviceOptionName(DeviceOption::PLL, 1), deviceOptionName(DeviceOption::PLL, 2) + "K");
  EXPECT_EQ(deviceOptionName(DeviceOption::PID, 1), deviceOptionName(DeviceOption::PID, 2));
  EXPECT_EQ(deviceOptionName(DeviceOption::NK, 2), "NK");
  // A value past the last option has an empty name instead of failing.
  EXPECT_EQ(deviceOptionName(static_cast<DeviceOption>(27), 2), "");
  // Texts that a settings file may hold but that name no option.
  for (const char* text : {"TQ2JB", "TQ2EW", "XYZDEMOD", "PLL"}) EXPECT_THROW(toDeviceOption(text), VQException);
}

// The text is matched exactly, without trimming or case folding, and the message quotes it as
// given, including a carriage return.
TEST(DeviceOptionsTest, ConversionFailures) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Empty device option string."},
      {"mf", "Unknown device option 'mf'."},
      {" MF", "Unknown device option ' MF'."},
      {"MF\r", "Unknown device option 'MF\r'."},
  };
  for (const auto& [text, message] : cases) {
    try {
      toDeviceOption(text);
      ADD_FAILURE() << text;
    } catch (const VQException& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// Blanks are trimmed only at the two ends of the whole text, and then each newline splits. An
// empty line inside therefore yields an empty piece, and a carriage return before a newline stays
// on its piece, which then names no option.
TEST(DeviceOptionsTest, SplitKeepsInnerEmptyPieces) {
  EXPECT_TRUE(splitDeviceOptions("").empty());
  EXPECT_TRUE(splitDeviceOptions(" \n\t ").empty());
  EXPECT_EQ(splitDeviceOptions("  MF\nPID \n"), (std::vector<std::string>{"MF", "PID"}));
  EXPECT_EQ(splitDeviceOptions("MF\n\nPID"), (std::vector<std::string>{"MF", "", "PID"}));
  EXPECT_EQ(splitDeviceOptions("MF\r\nPID"), (std::vector<std::string>{"MF\r", "PID"}));
}

// Each device gets the spelling of the other family and must still recognise the option. Printing
// then uses its own family's form: TQ2 adds the K to PLL, and VRX drops it from MF.
TEST(DeviceOptionsTest, AliasesFollowTheFamily) {
  const std::string mf = deviceOptionName(DeviceOption::MF, 2);
  const std::string pll = deviceOptionName(DeviceOption::PLL, 2);
  const DeviceType tq2("TQ2", pll);
  EXPECT_TRUE(tq2.hasOption(DeviceOption::PLL));
  EXPECT_EQ(deviceOptionNames(tq2.options(), tq2.family(), ","), pll + "K");
  const DeviceType vrx("VRX", mf + "K");
  EXPECT_TRUE(vrx.hasOption(DeviceOption::MF));
  EXPECT_EQ(deviceOptionNames(vrx.options(), vrx.family(), ","), mf);
}

// Of the six texts three remain: the second PID, the empty one and the unknown one vanish without
// an exception. Iteration follows the names, not the order given, so AWG comes first although it
// was passed last.
TEST(DeviceOptionsTest, IterationInNameOrderAndSilentDrops) {
  const DeviceOptions options({"PID", "", "BOX", "nonsense", "PID", "AWG"}, 2);
  EXPECT_EQ(options.size(), 3u);
  EXPECT_EQ(options.family(), 2u);
  std::vector<DeviceOption> order(options.begin(), options.end());
  EXPECT_EQ(order, (std::vector<DeviceOption>{DeviceOption::AWG, DeviceOption::BOX, DeviceOption::PID}));
  EXPECT_EQ(deviceOptionNames(options, 2, " | "), "AWG | BOX | PID");
  EXPECT_EQ(deviceOptionNames(DeviceOptions(2), 2, ","), "");
  // Leading newlines are trimmed, and the one piece left names no option, so the set is empty.
  EXPECT_EQ(DeviceType("VRX", "\n\nfoo").options().size(), 0u);
}

}  // namespace
}  // namespace vantrel
