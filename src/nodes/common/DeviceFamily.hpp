// Device-family bits and the family of a device-type text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// The name of one family bit ("TQ2", "XLS", ...); the empty text for 0 and
// "unknown" for anything that is not one bit of the table.
std::string deviceFamilyName(std::uint32_t family);
std::vector<std::string> deviceFamilyNames(const std::vector<std::uint32_t>& families);

// Serial-number ranges of the families (the number after "dev"). Numbers
// 14000 to 15999 and from 24000 on belong to no family.
bool isTq2Serial(std::uint32_t serial) noexcept;
bool isVrxSerial(std::uint32_t serial) noexcept;
bool isNkSerial(std::uint32_t serial) noexcept;
bool isKpgenSerial(std::uint32_t serial) noexcept;
bool isCqrtSerial(std::uint32_t serial) noexcept;
bool isXlsSerial(std::uint32_t serial) noexcept;
bool isXlsbkkSerial(std::uint32_t serial) noexcept;
bool isZrgSerial(std::uint32_t serial) noexcept;

}  // namespace vantrel
