// Device-family bits and the family of a device-type text.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantrel {

// One bit per product family.
enum DeviceFamily_enum : std::uint32_t {
  DEVICE_FAMILY_NONE = 0,
  DEVICE_FAMILY_TQ2 = 1,
  DEVICE_FAMILY_VRX = 2,
  DEVICE_FAMILY_NK = 4,
  DEVICE_FAMILY_KPGEN = 8,
  DEVICE_FAMILY_XLS = 16,
  DEVICE_FAMILY_CQRT = 32,
  DEVICE_FAMILY_ZADUDO = 64,  // hardware mock device
  DEVICE_FAMILY_XLS_ACCESSORY = 128,
  DEVICE_FAMILY_ZRG = 256,
  DEVICE_FAMILY_UNKNOWN = 512,
};

// The family bit of a device-type text ("VRXDT" gives VRX, "KPGEN8" KPGEN).
// Comparisons are exact and case-sensitive; the empty text and "none" give
// 0, "DEFAULT" TQ2, and a text of no known family 512.
std::uint32_t deviceFamilyFromType(std::string_view type);

}  // namespace vantrel
