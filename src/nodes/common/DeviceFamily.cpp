/*
 * Translates between device-type texts and family bits, and tests serial numbers against fixed
 * ranges. A type text is compared with exact special cases first, then matched by prefix against a
 * sorted name table. The reverse mapping is a separate switch, so a new family needs an entry in
 * both.
 */
#include "nodes/common/DeviceFamily.hpp"

#include <map>
#include <string>

namespace vantrel {

namespace {

// Never destroyed, so lookups still work during static destruction. std::less<> allows searching
// by string_view without building a string.
const std::map<std::string, std::uint32_t, std::less<>>& familyNames() {
  static const auto& names = *new const std::map<std::string, std::uint32_t, std::less<>>{
      {"TQ2", DEVICE_FAMILY_TQ2},       {"VRX", DEVICE_FAMILY_VRX}, {"NK", DEVICE_FAMILY_NK},
      {"KPGEN", DEVICE_FAMILY_KPGEN},   {"XLS", DEVICE_FAMILY_XLS}, {"CQRT", DEVICE_FAMILY_CQRT},
      {"ZADUDO", DEVICE_FAMILY_ZADUDO}, {"ZRG", DEVICE_FAMILY_ZRG},
  };
  return names;
}

bool inSerialRange(std::uint32_t serial, std::uint32_t first, std::uint32_t last) noexcept {
  return serial >= first && serial <= last;
}

}  // namespace

std::uint32_t deviceFamilyFromType(std::string_view type) {
  if (type.empty() || type == "none") return DEVICE_FAMILY_NONE;
  if (type == "DEFAULT") return DEVICE_FAMILY_TQ2;
  // Has to precede the table lookup, where the prefix "XLS" would claim these texts.
  if (type == "XLSBKK" || type == "XLSWNC2" || type == "XLSWNC4") return DEVICE_FAMILY_XLS_ACCESSORY;
  const auto& names = familyNames();
  // The greatest family name that does not sort after the type.
  auto it = names.upper_bound(type);
  // "ABC" sorts before the first name; stepping back from begin() would be undefined.
  if (it == names.begin()) return DEVICE_FAMILY_UNKNOWN;
  --it;
  // For "VRXDT" the search stops at "XLS" and steps back to "VRX", which is a prefix. This needs
  // table names that don't extend one another: with "XLSB" added, "XLSC" would land on it and
  // become unknown.
  return type.starts_with(it->first) ? it->second : DEVICE_FAMILY_UNKNOWN;
}

std::string deviceFamilyName(std::uint32_t family) {
  switch (family) {
    case DEVICE_FAMILY_NONE: return {};
    case DEVICE_FAMILY_TQ2: return "TQ2";
    case DEVICE_FAMILY_VRX: return "VRX";
    case DEVICE_FAMILY_NK: return "NK";
    case DEVICE_FAMILY_KPGEN: return "KPGEN";
    case DEVICE_FAMILY_XLS: return "XLS";
    case DEVICE_FAMILY_CQRT: return "CQRT";
    case DEVICE_FAMILY_ZADUDO: return "ZADUDO";
    case DEVICE_FAMILY_XLS_ACCESSORY: return "XLSBKK";
    case DEVICE_FAMILY_ZRG: return "ZRG";
    // Combined bits such as 3 also end here.
    default: return "unknown";
  }
}

std::vector<std::string> deviceFamilyNames(const std::vector<std::uint32_t>& families) {
  std::vector<std::string> names;
  names.reserve(families.size());
  for (std::uint32_t family : families) names.push_back(deviceFamilyName(family));
  return names;
}

// Two separate ranges, both ends included.
bool isTq2Serial(std::uint32_t serial) noexcept {
  return inSerialRange(serial, 0, 1999) || inSerialRange(serial, 18000, 19999);
}
bool isVrxSerial(std::uint32_t serial) noexcept {
  return inSerialRange(serial, 2000, 2999) || inSerialRange(serial, 20000, 21999);
}
bool isNkSerial(std::uint32_t serial) noexcept { return inSerialRange(serial, 3000, 7999); }
bool isKpgenSerial(std::uint32_t serial) noexcept { return inSerialRange(serial, 8000, 9999); }
bool isCqrtSerial(std::uint32_t serial) noexcept { return inSerialRange(serial, 10000, 11999); }
bool isXlsSerial(std::uint32_t serial) noexcept { return inSerialRange(serial, 12000, 13999); }
bool isXlsbkkSerial(std::uint32_t serial) noexcept { return inSerialRange(serial, 16000, 17999); }
bool isZrgSerial(std::uint32_t serial) noexcept { return inSerialRange(serial, 22000, 23999); }

}  // namespace vantrel
