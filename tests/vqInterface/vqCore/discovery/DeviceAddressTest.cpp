/*
 * Checks how parseDeviceAddress splits a text into family, serial, host and port, with flags
 * telling which of them were found. One table test compares all fields of accepted texts; the
 * other expects a refusal with a fixed code and message, or a failed number conversion.
 */
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include "api/common/VQException.hpp"
#include "vqInterface/vqCore/discovery/DeviceAddress.hpp"

namespace vantrel {
namespace {

// A part that was not found is expected as 0 or an empty string, with its flag absent.
struct AddressCase {
  const char* address;
  std::uint64_t flags;
  std::uint32_t family;
  std::uint32_t serial;
  const char* host;
  std::uint16_t port;
};

TEST(DeviceAddress, AcceptedAddresses) {
  // Without a prefix the family follows from the serial: 8123 gives 8 and 22000 gives 256, while
  // 15000 gives none. With a prefix it comes from that, in either case of letters. A bare device
  // name leaves the host empty. Dotted numbers are not range-checked, and five groups count as a
  // host name.
  const std::vector<AddressCase> cases = {
      {"192.0.2.20:8004", HostKnown | PortKnown, 0, 0, "192.0.2.20", 8004},
      {"999.999.999.999:1", HostKnown | PortKnown, 0, 0, "999.999.999.999", 1},
      {"kpgen-dev8123.local", FamilyKnown | SerialKnown | HostKnown, 8, 8123, "kpgen-dev8123.local", 0},
      {"KPGEN-DEV8123.local:8010", FamilyKnown | SerialKnown | HostKnown | PortKnown, 8, 8123, "KPGEN-DEV8123.local",
       8010},
      {"kpgen-dev8123", FamilyKnown | SerialKnown, 8, 8123, "", 0},
      {"dev0042", FamilyKnown | SerialKnown, 1, 42, "", 0},
      {"dev15000", SerialKnown, 0, 15000, "", 0},
      {"vrx-dev99999", FamilyKnown | SerialKnown, 2, 99999, "", 0},
      {"nk-dev3456", FamilyKnown | SerialKnown, 4, 3456, "", 0},
      {"XLSBKK-dev1", FamilyKnown | SerialKnown, 128, 1, "", 0},
      {"dev8123:8010", FamilyKnown | SerialKnown | PortKnown, 8, 8123, "", 8010},
      {"DEV22000", FamilyKnown | SerialKnown, 256, 22000, "", 0},
      {"myhost:8004", HostKnown | PortKnown, 0, 0, "myhost", 8004},
      {"myhost", HostKnown, 0, 0, "myhost", 0},
      {"192.0.2.20.5", HostKnown, 0, 0, "192.0.2.20.5", 0},
  };
  for (const auto& c : cases) {
    const DeviceAddressInfo info = parseDeviceAddress(c.address);
    EXPECT_EQ(info.flags, c.flags) << c.address;
    EXPECT_EQ(info.family, c.family) << c.address;
    EXPECT_EQ(info.serial, c.serial) << c.address;
    EXPECT_EQ(info.host, c.host) << c.address;
    EXPECT_EQ(info.port, c.port) << c.address;
  }
}

TEST(DeviceAddress, RejectedAddresses) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"192.0.2.20", "Plain IP should be provided with explicit port number."},
      {"dev8123.local", "Use prefixed device name (e.g. 'nk-devNNN') in hostname context."},
      {"", "No valid device serial string."},
      {":8004", "No valid device serial string."},
      {"myhost:80:80", "No valid device serial string."},
  };
  for (const auto& [address, text] : cases) {
    try {
      parseDeviceAddress(address);
      // Records the failure without throwing, so the remaining addresses are still tried.
      ADD_FAILURE() << "accepted " << address;
    } catch (const VQAPIException& e) {
      EXPECT_EQ(e.getCode(), 0x801B) << address;
      EXPECT_STREQ(e.what(), text) << address;
    }
  }
  // Numbers too large for their type surface as a conversion error, not as VQAPIException: 65536
  // is the first value beyond a 16-bit port.
  EXPECT_THROW(parseDeviceAddress("dev8123:70000"), boost::bad_lexical_cast);
  EXPECT_THROW(parseDeviceAddress("192.0.2.1:65536"), boost::bad_lexical_cast);
  EXPECT_THROW(parseDeviceAddress("dev99999999999"), boost::bad_lexical_cast);
}

}  // namespace
}  // namespace vantrel
