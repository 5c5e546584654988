#include "device/types/DeviceType.hpp"

#include <array>
#include <unordered_map>

namespace vantrel {

namespace {

// Names by type code 0 to 29; code 0 prints as the empty text.
const std::array<std::string, 30>& typeNames() {
  static const auto& names = *new const std::array<std::string, 30>{
      "none",  "TQ2",   "TQ2DT", "TQ2WB",  "VRX",     "VRXDT",   "VRXGEN", "VRXRM",  "VRXMZ",  "NK",
      "NKDT",  "NKMZ",  "KPGEN", "KPGEN4", "KPGEN8",  "XLS",     "XLSRM2", "XLSRM4", "XLSPV4", "XLSPV8",
      "XLSRP", "XLSDT", "CQRT",  "XLSBKK", "XLSWNC2", "XLSWNC4", "ZRG",    "ZRGDT",  "ZADUDO", "unknown",
  };
  return names;
}

const std::unordered_map<std::string, std::uint32_t>& typeCodes() {
  static const auto& codes = *new const std::unordered_map<std::string, std::uint32_t>([] {
    std::unordered_map<std::string, std::uint32_t> m;
    const auto& names = typeNames();
    for (std::uint32_t code = 0; code < DEVICE_TYPE_UNKNOWN; ++code) m.emplace(names[code], code);
    return m;
  }());
  return codes;
}

}  // namespace

std::uint32_t toDeviceType(const std::string& text) {
  if (text.empty()) return DEVICE_TYPE_NONE;
  const auto& codes = typeCodes();
  const auto it = codes.find(text);
  return it == codes.end() ? DEVICE_TYPE_UNKNOWN : it->second;
}

const std::string& deviceTypeName(std::uint32_t typeCode) {
  static const auto& empty = *new const std::string();
  if (typeCode == DEVICE_TYPE_NONE) return empty;
  return typeNames()[typeCode < DEVICE_TYPE_UNKNOWN ? typeCode : DEVICE_TYPE_UNKNOWN];
}

namespace detail {

GenericDeviceType::GenericDeviceType(const std::string& typeText, const std::vector<std::string>& optionTexts) {
  typeCode = toDeviceType(typeText);
  family = deviceFamilyFromType(typeText);
  // A device without a type has no options, whatever the list says.
  options = typeCode != DEVICE_TYPE_NONE ? DeviceOptions(optionTexts, family) : DeviceOptions(family);
}

}  // namespace detail

DeviceType::DeviceType() : impl_(std::make_unique<detail::DeviceTypeImpl>()) {}

DeviceType::DeviceType(const std::string& typeText, const std::string& optionsText)
    : DeviceType(typeText, splitDeviceOptions(optionsText)) {}

DeviceType::DeviceType(const std::string& typeText, const std::vector<std::string>& optionTexts)
    : impl_(std::make_unique<detail::GenericDeviceType>(typeText, optionTexts)) {}

DeviceType& DeviceType::operator=(const DeviceType& other) {
  if (this != &other) impl_ = other.impl_->clone();
  return *this;
}

bool DeviceType::isFamily(std::uint32_t mask) const noexcept {
  if (typeCode() == DEVICE_TYPE_NONE) return mask == 0;
  return (mask & family()) != 0;
}

void DeviceType::typeName(std::ostream& os) const { os << deviceTypeName(typeCode()); }

std::string DeviceType::typeNameString() const { return deviceTypeName(typeCode()); }

}  // namespace vantrel
