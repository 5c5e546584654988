/*
 * Pins three lookups for device families: from a type string to a family bit, from a bit to its
 * text, and from a serial number to a family by range. The type table states its results as plain
 * numbers, so a changed bit value fails here even if enum and code still agree.
 */
#include "nodes/common/DeviceFamily.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(DeviceFamilyFromTypeTest, FamilyByPrefix) {
  // Matching is by prefix and case-sensitive. "XLSWNC8" gives 16 like "XLSRM4", while "XLSWNC2"
  // and "XLSWNC4" give 128. Empty text and "none" give 0, other unmatched text 512.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"", 0},          {"none", 0},     {"DEFAULT", 1},  {"XLSBKK", 128}, {"XLSWNC2", 128},
      {"XLSWNC4", 128}, {"XLSWNC8", 16}, {"TQ2", 1},      {"TQ2DT", 1},    {"TQ3", 512},
      {"VRXDT", 2},     {"NKDT", 4},     {"KPGEN8", 8},   {"XLSRM4", 16},  {"CQRT", 32},
      {"ZADUDO", 64},   {"ZRGDT", 256},  {"xlsrm4", 512}, {"vrxdt", 512},  {"AAA", 512},
      {"ZZZ", 512},     {"None", 512},   {"XL", 512},     {"NKX", 4},      {"default", 512},
  };
  for (const auto& [type, family] : cases) EXPECT_EQ(deviceFamilyFromType(type), family) << type;
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

TEST(DeviceFamilyNameTest, NamesOfBitsAndOthers) {
  EXPECT_EQ(deviceFamilyName(0), "");
  EXPECT_EQ(deviceFamilyName(DEVICE_FAMILY_NK), "NK");
  EXPECT_EQ(deviceFamilyName(DEVICE_FAMILY_XLS_ACCESSORY), "XLSBKK");
  // 3 is 1 | 2, two families at once, so it has no single name.
  EXPECT_EQ(deviceFamilyName(3), "unknown");
  EXPECT_EQ(deviceFamilyName(512), "unknown");
  EXPECT_EQ(deviceFamilyNames({16, 1, 0}), (std::vector<std::string>{"XLS", "TQ2", ""}));
}

TEST(DeviceFamilySerialTest, RangeEdges) {
  EXPECT_TRUE(isTq2Serial(1999));
  EXPECT_TRUE(isVrxSerial(2000));
  EXPECT_TRUE(isNkSerial(3000));
  EXPECT_TRUE(isNkSerial(7999));
  EXPECT_TRUE(isKpgenSerial(9999));
  EXPECT_TRUE(isCqrtSerial(10000));
  EXPECT_TRUE(isXlsSerial(13999));
  EXPECT_TRUE(isXlsbkkSerial(17999));
  EXPECT_TRUE(isTq2Serial(18000));
  EXPECT_TRUE(isVrxSerial(21999));
  EXPECT_TRUE(isZrgSerial(22000));
  // These serials lie in gaps, so all eight predicates must refuse them.
  for (std::uint32_t serial : {14000u, 15999u, 24000u, 4000000000u}) {
    EXPECT_FALSE(isTq2Serial(serial) || isVrxSerial(serial) || isNkSerial(serial) || isKpgenSerial(serial) ||
                 isCqrtSerial(serial) || isXlsSerial(serial) || isXlsbkkSerial(serial) || isZrgSerial(serial))
        << serial;
  }
}

}  // namespace
}  // namespace vantrel
