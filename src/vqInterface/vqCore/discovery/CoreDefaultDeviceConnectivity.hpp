// The discovery front end: turns a device address as a user writes it into a
// device id and a property record saying where the device's data server is
// reached and what discovery learnt about the device.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vqInterface/vqCore/discovery/DeviceAddress.hpp"
#include "vqInterface/vqCore/discovery/DiscoveryContext.hpp"

namespace vantrel {

struct DiscoveredDeviceProperties {
  std::uint64_t timestamp = 0;
  std::string deviceid;
  std::string devicetype;
  std::string serveraddress;
  std::uint16_t serverport = 0;
  std::int32_t apilevel = 0;  // API level of the connection to use (1 or 6)
  std::string serverversion;
  std::uint32_t minclientrev = 0;
  bool discoverable = false;
  std::vector<std::string> interfaces;
  std::string connected;
  bool available = false;
  std::string owner;
  std::string status;
  std::uint32_t statusflags = 0;
  std::vector<std::string> options;
  std::uint32_t firmwarerev = 0;
  std::uint32_t minserverrev = 0;
};

// Destination ports of a discovery scan, in sending order.
const std::vector<std::uint16_t>& defaultDiscoveryPorts();

// The preference of an interface value when several are possible, lower first.
int interfaceRank(std::uint32_t value);

class CoreDefaultDeviceConnectivity {
 public:
  // Scans every kind of local address on the standard ports.
  CoreDefaultDeviceConnectivity();
  // Scans on the given ports in the given environment (tests).
  CoreDefaultDeviceConnectivity(std::vector<std::uint16_t> ports, DiscoveryEnvironment environment);

  // The ids of every device found by one scan, in natural order.
  std::vector<std::string> findAll();
  // The device id of an address; its property record is stored under it.
  std::string find(const std::string& address);

  DiscoveredDeviceProperties get(const std::string& id) const;
  std::string getAsJson(const std::string& id) const;
  std::uint64_t getPropInteger(const std::string& id, const std::string& name) const;
  std::string getPropString(const std::string& id, const std::string& name) const;

  DiscoveryContext& discovery() noexcept { return discovery_; }

 private:
  void storeProperties(const std::string& id, const DeviceAddressInfo& info);

  std::map<std::string, DiscoveredDeviceProperties> properties_;
  DiscoveryContext discovery_;
};

}  // namespace vantrel
