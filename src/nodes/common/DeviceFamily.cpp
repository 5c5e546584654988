#include "nodes/common/DeviceFamily.hpp"

#include <map>
#include <string>

namespace vantrel {

namespace {

const std::map<std::string, std::uint32_t, std::less<>>& familyNames() {
  static const std::map<std::string, std::uint32_t, std::less<>> names = {
      {"TQ2", DEVICE_FAMILY_TQ2}, {"VRX", DEVICE_FAMILY_VRX},   {"NK", DEVICE_FAMILY_NK},
      {"KPGEN", DEVICE_FAMILY_KPGEN}, {"XLS", DEVICE_FAMILY_XLS}, {"CQRT", DEVICE_FAMILY_CQRT},
      {"ZADUDO", DEVICE_FAMILY_ZADUDO}, {"ZRG", DEVICE_FAMILY_ZRG},
  };
  return names;
}

}  // namespace

std::uint32_t deviceFamilyFromType(std::string_view type) {
  if (type.empty() || type == "none") return DEVICE_FAMILY_NONE;
  if (type == "DEFAULT") return DEVICE_FAMILY_TQ2;
  if (type == "XLSBKK" || type == "XLSWNC2" || type == "XLSWNC4") return DEVICE_FAMILY_XLS_ACCESSORY;
  const auto& names = familyNames();
  // The greatest family name that does not sort after the type.
  auto it = names.upper_bound(type);
  if (it == names.begin()) return DEVICE_FAMILY_UNKNOWN;
  --it;
  return type.starts_with(it->first) ? it->second : DEVICE_FAMILY_UNKNOWN;
}

}  // namespace vantrel
