// The records that discovery answers are read into: one per data server and
// one per instrument. Reading is lenient on purpose: every member may be
// missing or of the wrong JSON kind and then takes its default, so that a
// data server of another generation never breaks a scan.
#pragma once

#include <cstdint>
#include <set>
#include <string>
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

  // True when type is "dataserver" in any letter case.
  bool isDataServer() const noexcept;

  friend bool operator==(const DiscoveredServer&, const DiscoveredServer&) = default;
};

DiscoveredDevice readDiscoveryDevice(const boost::json::object& object);
DiscoveredServer readDiscoveryServer(const boost::json::object& object);

// The names of the interfaces in a flag set joined by ","; empty for 0.
std::string interfaceText(std::uint32_t flags);

}  // namespace vantrel
