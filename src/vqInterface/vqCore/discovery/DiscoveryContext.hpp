// A discovery scan: sends the discovery request from every local IPv4
// address to each destination port, collects the answers for a fixed time
// and keeps the servers and devices they describe. Networking stays behind
// a private implementation so that this header can be included anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vqInterface/vqCore/discovery/DiscoveryMessages.hpp"
#include "vqInterface/vqCore/discovery/DiscoveryRecords.hpp"

namespace vantrel {

class LocalAddressSource;

// Time as a scan sees it; tests replace it to run scans without real waits.
class DiscoveryClock {
 public:
  virtual ~DiscoveryClock() = default;
  virtual std::uint64_t nowMs() = 0;
  virtual void sleepMs(std::int64_t milliseconds) = 0;
};

// The steady clock and a real sleep.
DiscoveryClock& steadyDiscoveryClock();

// What a scan reaches and how it waits. The defaults are those of a real
// scan; tests inject their own address source, clock and a unicast target
// in place of the multicast group.
struct DiscoveryEnvironment {
  const LocalAddressSource* addressSource = nullptr;  // null: the host's interfaces
  DiscoveryClock* clock = nullptr;                    // null: steadyDiscoveryClock()
  std::string multicastTarget = "239.253.1.1";
  // What each socket asks the system to hold of received datagrams; a
  // smaller grant is logged once per context (0: the system's default).
  std::size_t receiveBufferBytes = discoveryReceiveBufferBytes;
};

// Results of the endpoints of one scan, merged in the scan's order.
struct DiscoveryEndpointResult {
  bool loopback = false;
  std::vector<DiscoveredDevice> devices;
  std::vector<DiscoveredServer> servers;
};
// Blocks of loopback endpoints go to the front (the last one first), the
// others follow in their order.
void mergeDiscoveryResults(std::vector<DiscoveryEndpointResult>&& endpoints, std::vector<DiscoveredDevice>& devices,
                           std::vector<DiscoveredServer>& servers);

// The wait of a scan started by findAll.
inline constexpr std::uint64_t discoveryScanWaitMs = 2000;

class DiscoveryContext {
 public:
  // Throws when the host name cannot be read or no random source is there.
  DiscoveryContext(std::int32_t addressKinds, std::vector<std::uint16_t> ports, std::uint64_t hops,
                   DiscoveryEnvironment environment = {});
  ~DiscoveryContext();
  DiscoveryContext(const DiscoveryContext&) = delete;
  DiscoveryContext& operator=(const DiscoveryContext&) = delete;

  // One scan for every data server, waiting discoveryScanWaitMs.
  void findAll();
  // One scan that names the device; the request carries only servers, so
  // choosing among the results is the caller's business.
  void find(const std::string& id, std::uint64_t waitMs);
  void discover(std::uint32_t contents, std::vector<std::string> deviceIds, std::vector<std::string> serverIds,
                std::uint64_t waitMs);

  const std::vector<DiscoveredServer>& servers() const noexcept;
  const std::vector<DiscoveredDevice>& devices() const noexcept;
  const std::string& localHostName() const noexcept;
  const std::vector<std::uint16_t>& ports() const noexcept;
  // The id of the last scan's request (empty before the first).
  const std::string& lastScanId() const noexcept;
  // What the last scan kept of its answers and what it dropped.
  const DiscoveryScanBudget& lastScanBudget() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel
