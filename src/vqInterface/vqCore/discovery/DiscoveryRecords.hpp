// The records that discovery answers are read into: one per data server and
// one per instrument. Reading is lenient on purpose: every member may be
// missing or of the wrong JSON kind and then takes its default, so that a
// data server of another generation never breaks a scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::json {
class object;
}  // namespace boost::json

namespace vantrel {

// One instrument as a data server reports it.
struct DiscoveredDevice {
  std::string serial;
  std::string type;
  std::string address;
  std::set<std::uint32_t> interfaces;  // DeviceInterface values, 0 never inserted
  std::uint32_t connected = 0;         // DeviceInterface value, 0: not connected
  std::string connectedServerUid;
  bool available = false;
  std::string owner;
  std::string status;
  std::int32_t statusFlags = 0;
  std::string options;  // one text, lines separated by new-line characters
  std::int32_t firmwareRev = 0;
  std::int32_t minServRev = -1;  // -1: not reported
  std::int32_t vqComVersion = 0;
  std::int64_t lastRefresh = 0;

  void setAddress(std::string text) { address = std::move(text); }
  bool isDisconnected() const noexcept { return connected == 0; }

  friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

// One data server.
struct DiscoveredServer {
  std::string uid;
  std::string type;
  std::vector<std::string> addresses;
  std::uint16_t port = 0;
  std::int32_t apiVersion = 0;
  std::string serverVersion;
  std::int32_t minClientRev = 0;
  std::vector<DiscoveredDevice> devices;
  // The answer of the scan that carried the record, numbered from 1 within
  // one scan in the order the answers arrived (0: not taken from a scan).
  // A server gives a device its address only where its own answer lists
  // the device as connected to it.
  std::uint32_t answer = 0;

  // True when type is "dataserver" in any letter case.
  bool isDataServer() const noexcept;

  friend bool operator==(const DiscoveredServer&, const DiscoveredServer&) = default;
};

DiscoveredDevice readDiscoveryDevice(const boost::json::object& object);
DiscoveredServer readDiscoveryServer(const boost::json::object& object);
// Decides, device by device, which of the devices a server lists its record
// keeps, so that no more than the kept devices are ever held.
class DiscoveredDeviceFilter {
 public:
  virtual ~DiscoveredDeviceFilter() = default;
  // Before the device is read further: false skips it.
  virtual bool admitSerial(std::string_view serial) = 0;
  // Once it is read: false drops it.
  virtual bool keep(const DiscoveredDevice& device) = 0;
};
// As above, the devices passing through `filter`.
DiscoveredServer readDiscoveryServer(const boost::json::object& object, DiscoveredDeviceFilter& filter);

// True when a serial names a device: not empty and free of control
// characters (bytes below 0x20 and 0x7F), since ids travel in lists
// separated by new-line characters and in C strings.
bool isDiscoveryDeviceId(std::string_view serial) noexcept;

// The bytes a record holds, its texts and containers included (an estimate
// of the heap it takes, used to bound what a scan keeps).
std::size_t heldBytes(const DiscoveredDevice& device) noexcept;
// The server alone, without its devices.
std::size_t heldBytesWithoutDevices(const DiscoveredServer& server) noexcept;

// The names of the interfaces in a flag set joined by ","; empty for 0.
std::string interfaceText(std::uint32_t flags);

}  // namespace vantrel
