/*
 * Runs one blocking discovery scan at a time: a request goes out from each local address to each
 * port, answers are gathered until the wait is over, and the result is kept for the accessors.
 * Nothing runs in the background here; the socket handlers run when the scan polls the io_context
 * on the calling thread. The order is fixed: send, wait, close, drain, then process the answers
 * under one budget and merge them. A scan that gets that far replaces the devices, servers and
 * budget of the one before. Clock, address source and multicast target come from the environment,
 * so a test can substitute them.
 */
#include "vqInterface/vqCore/discovery/DiscoveryContext.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <thread>

#include "logging/Logging.hpp"
#include "utils/LocalAddresses.hpp"
#include "vqInterface/vqCore/discovery/DiscoveryMessages.hpp"
#include "vqInterface/vqCore/discovery/MulticastDiscoveryInterface.hpp"

namespace vantrel {

namespace {

// Built on the steady clock, so setting the system time during a scan neither shortens nor
// stretches the wait. Its values are meaningful only as differences.
class SteadyDiscoveryClock final : public DiscoveryClock {
 public:
  std::uint64_t nowMs() override {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
  void sleepMs(std::int64_t milliseconds) override {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
};

// Local addresses: the kinds of the caller, IPv4 only, loopback included.
constexpr std::uint32_t scanAddressOptions = LOCAL_ADDRESS_WITH_LOOPBACK | 1;
// Upper bound of one idle sleep, and so of the delay before a newly arrived answer is picked up.
// With the 50 rounds below, draining asks for at most 50 * 100 ms = 5 s of sleep.
constexpr std::int64_t pollSleepMs = 100;
// Closing a socket completes its receive at once; this bounds the wait for
// that completion should the system behave otherwise.
constexpr int maxDrainRounds = 50;

}  // namespace

DiscoveryClock& steadyDiscoveryClock() {
  static auto& clock = *new SteadyDiscoveryClock();
  return clock;
}

// Puts what loopback endpoints found before the rest, so a reader that takes the first match
// prefers the local route. Others keep their order, while each loopback endpoint goes in front of
// the earlier ones: LAN A, loopback 1, LAN B, loopback 2 become loopback 2, loopback 1, A, B.
// Duplicates stay, and the old contents of both output vectors are discarded.
void mergeDiscoveryResults(std::vector<DiscoveryEndpointResult>&& endpoints, std::vector<DiscoveredDevice>& devices,
                           std::vector<DiscoveredServer>& servers) {
  std::vector<DiscoveredDevice> allDevices;
  std::vector<DiscoveredServer> allServers;
  for (auto& endpoint : endpoints) {
    if (endpoint.loopback) {
      allDevices.insert(allDevices.begin(), std::make_move_iterator(endpoint.devices.begin()),
                        std::make_move_iterator(endpoint.devices.end()));
      allServers.insert(allServers.begin(), std::make_move_iterator(endpoint.servers.begin()),
                        std::make_move_iterator(endpoint.servers.end()));
    } else {
      allDevices.insert(allDevices.end(), std::make_move_iterator(endpoint.devices.begin()),
                        std::make_move_iterator(endpoint.devices.end()));
      allServers.insert(allServers.end(), std::make_move_iterator(endpoint.servers.begin()),
                        std::make_move_iterator(endpoint.servers.end()));
    }
  }
  devices = std::move(allDevices);
  servers = std::move(allServers);
}

// Members are initialised in the order they are declared, not as the constructor lists them. The
// host name is read from environment because env has already been moved from, so environment must
// stay declared before localHostName.
struct DiscoveryContext::Impl {
  Impl(std::int32_t kinds, std::vector<std::uint16_t> destinationPorts, std::uint64_t hopLimit,
       DiscoveryEnvironment env)
      : addressKinds(kinds),
        ports(std::move(destinationPorts)),
        environment(std::move(env)),
        localHostName(environment.addressSource != nullptr ? environment.addressSource->hostName() : getHostName()),
        hops(hopLimit) {}

  DiscoveryClock& clock() { return environment.clock != nullptr ? *environment.clock : steadyDiscoveryClock(); }

  // The random part makes each scan's id distinct, even for two contexts on the same host. It
  // advances the shared generator, so concurrent calls would need a lock.
  std::string makeScanId() { return localHostName + "-" + boost::uuids::to_string(random()); }

  boost::asio::io_context io;
  std::int32_t addressKinds;
  std::vector<std::uint16_t> ports;
  DiscoveryEnvironment environment;
  std::vector<DiscoveredDevice> devices;
  std::vector<DiscoveredServer> servers;
  std::string localHostName;
  boost::uuids::random_generator random;
  std::uint64_t hops;
  std::string lastScanId;
  DiscoveryScanBudget lastBudget;
  // What the sockets of the scan under way received.
  DiscoveryReceipts receipts;
  // Lives as long as the context, so the warning about small receive buffers appears once and not
  // with each scan or socket.
  bool reportedReceiveBuffer = false;
};

DiscoveryContext::DiscoveryContext(std::int32_t addressKinds, std::vector<std::uint16_t> ports, std::uint64_t hops,
                                   DiscoveryEnvironment environment)
    : impl_(std::make_unique<Impl>(addressKinds, std::move(ports), hops, std::move(environment))) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
DiscoveryContext::~DiscoveryContext() = default;

void DiscoveryContext::findAll() { discover(DISCOVERY_CONTENTS_SERVERS, {}, {}, discoveryScanWaitMs); }

// Blocks for the whole of waitMs even if the wanted device answers at once.
void DiscoveryContext::find(const std::string& id, std::uint64_t waitMs) {
  discover(DISCOVERY_CONTENTS_SERVERS, {id}, {}, waitMs);
}

void DiscoveryContext::discover(std::uint32_t contents, std::vector<std::string> deviceIds,
                                std::vector<std::string> serverIds, std::uint64_t waitMs) {
  Impl& self = *impl_;
  const auto kinds = static_cast<std::uint32_t>(self.addressKinds);
  const auto addresses = self.environment.addressSource != nullptr
                             ? listLocalAddresses(kinds, scanAddressOptions, *self.environment.addressSource)
                             : listLocalAddresses(kinds, scanAddressOptions);
  if (addresses.empty()) {
    LogRecord(logging::debug) << "No local adresses to discover on";
    return;
  }

  DiscoveryRequest request;
  request.kind = DISCOVERY_KIND_REQUEST;
  request.version = discoveryProtocolVersion;
  request.id = self.makeScanId();
  request.contents = contents;
  request.deviceIds = std::move(deviceIds);
  request.serverIds = std::move(serverIds);
  self.lastScanId = request.id;

  // Cleared before the endpoints are created, since they are all given its address and add to the
  // same counts.
  self.receipts = DiscoveryReceipts{};
  std::vector<std::shared_ptr<MulticastDiscoveryInterface>> endpoints;
  for (const auto& address : addresses) {
    // One endpoint per pair of address and port: 2 addresses and 3 ports make 6 sockets.
    for (const std::uint16_t port : self.ports) {
      auto endpoint = MulticastDiscoveryInterface::create(self.io, address.text, self.hops,
                                                          static_cast<const DiscoveryRequest*>(&request),
                                                          self.environment.multicastTarget, &self.receipts);
      endpoint->open(self.environment.receiveBufferBytes);
      // An endpoint that failed to open is dropped and the scan goes on with the others; only
      // those in the vector are waited for and processed.
      if (endpoint->isOpen()) {
        const std::size_t granted = endpoint->receiveBufferBytes();
        if (granted < self.environment.receiveBufferBytes && !self.reportedReceiveBuffer) {
          self.reportedReceiveBuffer = true;
          LogRecord(logging::warning)
              << "Discovery sockets hold only " << granted << " bytes of answers (asked for "
              << self.environment.receiveBufferBytes << " to hold " << discoveryBurstAnswers
              << " answers arriving at once); answers of many data servers may be lost. The system's limit is"
                 " net.core.rmem_max";
        }
        endpoint->sendRequest(port);
        endpoints.push_back(std::move(endpoint));
      } else {
        LogRecord(logging::debug) << "Discovery interface " << address.text << " not connected";
      }
    }
  }

  // The wait always lasts its full time: answers of slower servers still
  // count after the first ones arrived. A sleep ends at the deadline at the
  // latest, which leaves the rest of the call's bound to read the answers.
  DiscoveryClock& clock = self.clock();
  // Taken after the last request was sent, so the time spent opening sockets does not shorten the
  // wait.
  const std::uint64_t deadline = clock.nowMs() + waitMs;
  for (std::uint64_t now = clock.nowMs(); now < deadline; now = clock.nowMs()) {
    // An io_context that ran out of work stays stopped, and poll would then return 0 without
    // running anything, so it is restarted before each poll.
    self.io.restart();
    if (self.io.poll() == 0) {
      // Sleeps only when no handler ran, so a burst of answers is read without pauses. The loop
      // condition keeps deadline - now above zero; with a wait of 250 ms and no answers the sleeps
      // are about 100, 100 and 50 ms.
      clock.sleepMs(static_cast<std::int64_t>(std::min<std::uint64_t>(pollSleepMs, deadline - now)));
    }
  }

  for (const auto& endpoint : endpoints) endpoint->close();
  // The vector holds one reference to each endpoint, so a count above 1 means something else, such
  // as a pending receive, still owns it.
  const auto stillReferenced = [&endpoints] {
    for (const auto& endpoint : endpoints) {
      if (endpoint.use_count() > 1) return true;
    }
    return false;
  };
  // Closing alone is not enough: the cancelled operations give up their references only once their
  // handlers have been run by poll.
  for (int round = 0; stillReferenced(); ++round) {
    if (round == maxDrainRounds) {
      // The pending operations keep their endpoints alive; nothing is lost
      // but their answers.
      LogRecord(logging::warning) << "Discovery sockets did not finish closing";
      break;
    }
    self.io.restart();
    if (self.io.poll() == 0) clock.sleepMs(pollSleepMs);
  }

  // One budget for the whole scan: what every endpoint keeps together is
  // bounded, whatever arrived, and charged in the order the answers arrived.
  DiscoveryScanBudget budget;
  // Plain pointers, valid because the endpoints vector keeps the owners until the function
  // returns. All endpoints are passed in one call so that answers can be charged across sockets by
  // arrival.
  std::vector<MulticastDiscoveryInterface*> scanned;
  scanned.reserve(endpoints.size());
  for (const auto& endpoint : endpoints) scanned.push_back(endpoint.get());
  MulticastDiscoveryInterface::processAnswers(scanned, budget);
  // Datagrams the sockets did not keep are reported with the others.
  budget.droppedDatagrams += self.receipts.dropped;
  // Added to what processing has already counted, and before report(), so the log and the stored
  // budget show the same totals.
  budget.notAnswers += self.receipts.notAnswers;
  std::vector<DiscoveryEndpointResult> results;
  results.reserve(endpoints.size());
  for (const auto& endpoint : endpoints) {
    // Must follow processAnswers, which works out the lists read here.
    results.push_back({endpoint->isLoopback(), endpoint->devices(), endpoint->servers()});
  }
  budget.report();
  self.lastBudget = budget;
  mergeDiscoveryResults(std::move(results), self.devices, self.servers);
}

// These accessors return references into the context. A later scan replaces the contents, so copy
// what has to outlast it, and do not keep iterators or element references across a scan.
const std::vector<DiscoveredServer>& DiscoveryContext::servers() const noexcept { return impl_->servers; }
const std::vector<DiscoveredDevice>& DiscoveryContext::devices() const noexcept { return impl_->devices; }
const std::string& DiscoveryContext::localHostName() const noexcept { return impl_->localHostName; }
const std::vector<std::uint16_t>& DiscoveryContext::ports() const noexcept { return impl_->ports; }
const std::string& DiscoveryContext::lastScanId() const noexcept { return impl_->lastScanId; }
const DiscoveryScanBudget& DiscoveryContext::lastScanBudget() const noexcept { return impl_->lastBudget; }

}  // namespace vantrel
