#include "nodes/common/DeviceFamily.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(DeviceFamilyFromTypeTest, FamilyByPrefix) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"", 0},         {"none", 0},       {"DEFAULT", 1},    {"XLSBKK", 128},  {"XLSWNC2", 128},
      {"XLSWNC4", 128}, {"XLSWNC8", 16},  {"TQ2", 1},        {"TQ2DT", 1},     {"TQ3", 512},
      {"VRXDT", 2},    {"NKDT", 4},       {"KPGEN8", 8},     {"XLSRM4", 16},   {"CQRT", 32},
      {"ZADUDO", 64},  {"ZRGDT", 256},    {"xlsrm4", 512},   {"vrxdt", 512},   {"AAA", 512},
      {"ZZZ", 512},    {"None", 512},     {"XL", 512},       {"NKX", 4},       {"default", 512},
  };
  for (const auto& [type, family] : cases) EXPECT_EQ(deviceFamilyFromType(type), family) << type;
}

}  // namespace
}  // namespace vantrel
