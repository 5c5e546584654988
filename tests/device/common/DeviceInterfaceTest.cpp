/*
 * Checks the conversions between device interface flags and their names in both directions: a set
 * of flags to a joined list, a single flag to its name, and a text to one flag.
 */
#include "device/common/DeviceInterface.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

// Bits add up: 11 is 1 + 2 + 8. Bit 4 alone gives an empty text, but beside PCIe in 12 it reads as
// unknown.
TEST(DeviceInterfaceTest, FlagSetToText) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "none"},     {1, "USB"},          {3, "USB,1GbE"},      {11, "USB,1GbE,PCIe"}, {4, ""},
      {16, "unknown"}, {17, "USB,unknown"}, {12, "PCIe,unknown"}, {8, "PCIe"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(deviceInterfaceToString(value), text) << value;
}

// 5 combines two bits, so it is no single name.
TEST(DeviceInterfaceTest, SingleNames) {
  EXPECT_EQ(interfaceName(0), "none");
  EXPECT_EQ(interfaceName(2), "1GbE");
  EXPECT_EQ(interfaceName(5), "unknown");
  EXPECT_EQ(interfaceName(8), "PCIe");
  EXPECT_EQ(interfaceName(0xFFFFFFFF), "unknown");
}

// Case and surrounding blanks do not matter. Empty text means none, yet blanks alone are unknown.
// The explicit length 5 keeps the characters after the embedded null in the string.
TEST(DeviceInterfaceTest, TextToFlag) {
  const std::pair<std::string, std::uint32_t> cases[] = {
      {" usb ", 1},     {"1gbe", 2},     {"NONE", 0},
      {"", 0},          {"   ", 16},     {"Ethernet", 16},
      {"USB,PCIe", 16}, {"\tpcie\n", 8}, {std::string("usb\0x", 5), 16},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(toDeviceInterface(text), value) << text;
}

}  // namespace
}  // namespace vantrel
