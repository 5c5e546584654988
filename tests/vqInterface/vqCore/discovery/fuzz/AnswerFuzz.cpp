// libFuzzer entry point for what a discovery answer brings in: any bytes,
// read as a datagram of the scan, and again as the next datagrams of one
// scan, must end in records within the scan's limits whose every serial is
// a device id, without crashes, hangs, leaks or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vqInterface/vqCore/discovery/DiscoveryMessages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  const std::string datagram(reinterpret_cast<const char*>(data), size);
  DiscoveryRequest request;
  request.kind = DISCOVERY_KIND_REQUEST;
  request.version = discoveryProtocolVersion;
  request.id = "f";
  const std::uint32_t serversOnly = DISCOVERY_CONTENTS_SERVERS;
  const std::uint32_t both = DISCOVERY_CONTENTS_DEVICES | DISCOVERY_CONTENTS_SERVERS;
  for (const std::uint32_t contents : {serversOnly, both}) {
    request.contents = contents;
    DiscoveryScanBudget budget;
    // Small limits, so that a few copies of one input reach them.
    budget.maxRecords = 64;
    budget.maxHeldBytes = 16384;
    DiscoveryAnswerRecords records;
    for (int copy = 0; copy < 4; ++copy) takeDiscoveryAnswer(datagram, "127.0.0.1", request, budget, records);
    std::size_t held = records.devices.size();
    for (const auto& server : records.servers) {
      held += 1 + server.devices.size();
      if (server.addresses.size() != 1 || !isWellFormedIpAddress(server.addresses.front())) std::abort();
      for (const auto& device : server.devices) {
        if (!isDiscoveryDeviceId(device.serial)) std::abort();
      }
    }
    for (const auto& device : records.devices) {
      if (!isDiscoveryDeviceId(device.serial)) std::abort();
    }
    if (held != budget.records || held > budget.maxRecords) std::abort();
  }
  return 0;
}
