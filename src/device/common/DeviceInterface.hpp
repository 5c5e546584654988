// The physical links over which a data server reaches a device, as a flag
// set, and their texts ("USB", "1GbE", "PCIe").
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

enum DeviceInterface : std::uint32_t {
  DEVICE_INTERFACE_NONE = 0,
  DEVICE_INTERFACE_USB = 1,
  DEVICE_INTERFACE_1GBE = 2,
  DEVICE_INTERFACE_PCIE = 8,
  DEVICE_INTERFACE_UNKNOWN = 16,
};

// The names of the links in a set, joined by ","; "none" for 0.
std::string deviceInterfaceToString(std::uint32_t interfaces);

// The name of a single value; "unknown" for values without a name.
const std::string& interfaceName(std::uint32_t value);

// One link name, ignoring case and surrounding white space; 16 for a text
// that names no link, 0 for the empty text.
std::uint32_t toDeviceInterface(const std::string& text);

}  // namespace vantrel
