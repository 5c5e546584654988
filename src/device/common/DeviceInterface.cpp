#include "device/common/DeviceInterface.hpp"
#include "utils/AsciiText.hpp"

#include <strings.h>

#include <array>
#include <cctype>
#include <locale>

namespace vantrel {

const std::string& interfaceName(std::uint32_t value) {
  static const auto& names = *new const std::array<std::string, 9>{
      "none", "USB", "1GbE", "unknown", "unknown", "unknown", "unknown", "unknown", "PCIe"};
  return value < names.size() ? names[value] : names[3];
}

std::string deviceInterfaceToString(std::uint32_t interfaces) {
  if (interfaces == 0) return "none";
  std::string text;
  const auto append = [&](const std::string& name) {
    if (!text.empty()) text += ",";
    text += name;
  };
  if (interfaces & DEVICE_INTERFACE_USB) append(interfaceName(DEVICE_INTERFACE_USB));
  if (interfaces & DEVICE_INTERFACE_1GBE) append(interfaceName(DEVICE_INTERFACE_1GBE));
  if (interfaces & DEVICE_INTERFACE_PCIE) append(interfaceName(DEVICE_INTERFACE_PCIE));
  if (interfaces >= 12) append(interfaceName(interfaces));
  return text;
}

std::uint32_t toDeviceInterface(const std::string& text) {
  if (text.empty()) return DEVICE_INTERFACE_NONE;
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isAsciiSpace(text[begin])) ++begin;
  while (end > begin && isAsciiSpace(text[end - 1])) --end;
  const std::string name = text.substr(begin, end - begin);
  static const std::array<std::pair<const char*, std::uint32_t>, 4> known = {{
      {"none", DEVICE_INTERFACE_NONE},
      {"USB", DEVICE_INTERFACE_USB},
      {"1GbE", DEVICE_INTERFACE_1GBE},
      {"PCIe", DEVICE_INTERFACE_PCIE},
  }};
  if (!name.empty() && name.find('\0') == std::string::npos) {
    for (const auto& [candidate, value] : known) {
      if (equalsIgnoreAsciiCase(name, candidate)) return value;
    }
  }
  return DEVICE_INTERFACE_UNKNOWN;
}

}  // namespace vantrel
