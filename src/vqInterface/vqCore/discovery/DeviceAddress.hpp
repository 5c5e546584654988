// Device addresses as users write them: a device id ("dev8123"), a prefixed
// device name with or without domain ("kpgen-dev8123", "kpgen-dev8123.local"),
// an IPv4 address with port, or any other host name, each optionally
// followed by ":" and a port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {

enum DeviceAddressFlags : std::uint64_t {
  FamilyKnown = 1,
  SerialKnown = 2,
  HostKnown = 4,
  PortKnown = 8,
  Discovered = 16,
};

// What is known of one device: parsed from an address or taken from
// discovery. Fields are zero or empty when not set.
struct DeviceAddressInfo {
  std::uint64_t flags = 0;
  std::uint32_t family = 0;  // device-family bit
  std::string deviceType;
  std::uint32_t serial = 0;
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> interfaces;
  std::string connected;
  bool available = false;
  std::string owner;
  std::string status;
  std::uint32_t statusFlags = 0;
  std::vector<std::string> options;
  std::string serverVersion;
  std::uint32_t minClientRev = 0;
  std::uint32_t firmwareRev = 0;
  std::uint32_t minServRev = 0;

  bool has(std::uint64_t flag) const noexcept { return (flags & flag) != 0; }
};

// Throws VQAPIException (kDeviceNotFound) for texts outside the grammar and
// boost::bad_lexical_cast for a port beyond 16 bits or a serial beyond 32.
DeviceAddressInfo parseDeviceAddress(const std::string& address);

// True when the text is a host name as RFC 1123 writes it (labels of 1 to
// 63 letters, digits and hyphens, no hyphen at either end of a label, joined
// by dots, at most 253 characters, the last label not all digits) and no
// device id: a device name counts only with its family prefix and a domain
// ("kpgen-dev8123.local", not "dev8123.local" or "kpgen-dev8123"). Any
// thread; never throws for content.
bool isDeviceHostName(const std::string& text);

}  // namespace vantrel

namespace vantrel::discovery_detail {

// The family of a serial number by the families' serial ranges; 0 when it
// lies in none of them.
std::uint32_t deviceFamilyFromSerial(std::uint32_t serial);

}  // namespace vantrel::discovery_detail
