// The discovery front end: turns a device address as a user writes it into a
// device id and a property record saying where the device's data server is
// reached and what discovery learnt about the device.
#pragma once

#include <cstddef>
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

// The property records of the latest finds that are kept beside those of
// the latest findAll; an older find's record gives way. As many as a large
// network has devices, so that a program may find each of them by its
// address and then read them all.
inline constexpr std::size_t discoveryMaxRecentFinds = 4096;

class CoreDefaultDeviceConnectivity {
 public:
  // Scans every kind of local address on the standard ports.
  CoreDefaultDeviceConnectivity();
  // Scans on the given ports in the given environment (tests).
  CoreDefaultDeviceConnectivity(std::vector<std::uint16_t> ports, DiscoveryEnvironment environment);

  // The ids of every device found by one scan, in natural order. Their
  // property records replace those of the previous findAll.
  std::vector<std::string> findAll();
  // The device id of an address; its property record is stored under it,
  // among the records of the latest discoveryMaxRecentFinds finds.
  std::string find(const std::string& address);

  // The record of an id (in any ASCII letter case) that the latest findAll
  // listed or one of the latest finds returned; the newer of the two when
  // both did (a find's record stays while it is among the latest finds,
  // whatever scans list or miss its id). Throws VQAPIException "Device not
  // found." otherwise.
  DiscoveredDeviceProperties get(const std::string& id) const;
  std::string getAsJson(const std::string& id) const;
  std::uint64_t getPropInteger(const std::string& id, const std::string& name) const;
  std::string getPropString(const std::string& id, const std::string& name) const;

  DiscoveryContext& discovery() noexcept { return discovery_; }
  // The property records held: at most those of one findAll and of
  // discoveryMaxRecentFinds finds.
  std::size_t storedRecords() const noexcept { return listed_.size() + found_.size(); }

 private:
  struct Found {
    DiscoveredDeviceProperties properties;
    std::uint64_t stored;  // the order of the finds
  };
  void storeFound(const std::string& id, const DeviceAddressInfo& info);

  // Keyed by the upper-case id, the form every lookup uses.
  std::map<std::string, DiscoveredDeviceProperties> listed_;  // of the latest findAll
  std::map<std::string, Found> found_;                        // of the latest finds
  std::uint64_t finds_ = 0;
  std::uint64_t listedAfter_ = 0;  // listed_ is newer than the finds up to this one
  DiscoveryContext discovery_;
};

}  // namespace vantrel
