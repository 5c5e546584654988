#include "vqInterface/vqCore/discovery/CoreDefaultDeviceConnectivity.hpp"

#include <algorithm>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <exception>
#include <locale>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "nodes/common/DeviceFamily.hpp"
#include "utils/AsciiText.hpp"
#include "utils/NaturalOrder.hpp"
#include "vqInterface/vqCore/discovery/DiscoveryMessages.hpp"

namespace vantrel {
namespace {

constexpr std::int32_t notFoundCode = result_code::kDeviceNotFound;
constexpr std::int32_t propertyCode = result_code::kCommandFailed;
constexpr std::int32_t addressKindsAll = 15;
constexpr std::uint64_t multicastHops = 1;
constexpr std::uint64_t findWaitMs = 2000;

// A discovered device together with the port its data server announced, so
// that the port travels with the address it belongs to.
struct Candidate {
  DiscoveredDevice device;
  std::uint16_t serverPort = 0;
  std::uint32_t serverAnswer = 0;  // the answer of the server that addressed it (0: none)
};

int addressRank(const std::string& address) {
  if (address == "127.0.0.1") return 1;
  if (address.empty()) return 200;
  return 255;
}

int bestInterfaceRank(const DiscoveredDevice& device) {
  int best = 3;
  for (const std::uint32_t value : device.interfaces) best = std::min(best, interfaceRank(value));
  return best;
}

bool preferCandidate(const Candidate& a, const Candidate& b) {
  const bool aHasServer = !a.device.connectedServerUid.empty();
  const bool bHasServer = !b.device.connectedServerUid.empty();
  if (aHasServer != bHasServer) return aHasServer;
  const bool aDisconnected = a.device.isDisconnected();
  const bool bDisconnected = b.device.isDisconnected();
  if (aDisconnected != bDisconnected) return aDisconnected;
  if (aDisconnected) return addressRank(a.device.address) < addressRank(b.device.address);
  return bestInterfaceRank(a.device) < bestInterfaceRank(b.device);
}

// Lookups over the servers of one scan, built once, so that the work per
// device does not grow with the number of answers.
//
// A device's server, the one its connectedServerUid names, gives it its
// address and version only where that server's own answer (the one that
// carries the server record) lists the device as connected to that server:
// a server record in an answer that does not list the device (an answer of
// only a server, a duplicate of another server) changes nothing. The
// device's own answer is asked first, then the answers in list order.
class ScanIndex {
 public:
  explicit ScanIndex(const std::vector<DiscoveredServer>& servers) {
    for (const auto& server : servers) {
      const auto [owner, inserted] = owners_.try_emplace(Key{server.answer, server.uid}, Owners{&server, &server});
      if (!inserted) owner->second.last = &server;
    }
    for (const auto& server : servers) {
      for (const auto& device : server.devices) {
        auto& byRank = links_[device.serial];
        for (const std::uint32_t value : device.interfaces) byRank.emplace(interfaceRank(value), value);
        const std::string& uid = device.connectedServerUid;
        if (uid.empty() || owners_.count(Key{server.answer, uid}) == 0) continue;
        Claim claim{toAsciiUpper(device.serial), uid};
        claims_.emplace(server.answer, claim);
        firstClaims_.try_emplace(std::move(claim), server.answer);
      }
    }
  }

  // The answer whose server `uid` addresses the device of `serial` carried
  // by answer `answer`; 0 when no answer lists the device as connected to a
  // server of that uid it carries.
  std::uint32_t serverAnswer(std::uint32_t answer, const std::string& serial, const std::string& uid) const {
    if (uid.empty()) return 0;
    Claim claim{toAsciiUpper(serial), uid};
    if (claims_.count({answer, claim}) != 0) return answer;
    const auto first = firstClaims_.find(claim);
    return first == firstClaims_.end() ? 0 : first->second;
  }
  // The first and the last server of the answer with exactly that uid; null
  // when there is none.
  const DiscoveredServer* firstOwner(std::uint32_t answer, const std::string& uid) const {
    const auto found = owners_.find(Key{answer, uid});
    return found == owners_.end() ? nullptr : found->second.first;
  }
  const DiscoveredServer* lastOwner(std::uint32_t answer, const std::string& uid) const {
    const auto found = owners_.find(Key{answer, uid});
    return found == owners_.end() ? nullptr : found->second.last;
  }
  // The interfaces of every record of the serial (exact) in the scan, one
  // value per rank (the first seen), by rank.
  const std::map<int, std::uint32_t>& links(const std::string& serial) const {
    static const auto& none = *new const std::map<int, std::uint32_t>();
    const auto found = links_.find(serial);
    return found == links_.end() ? none : found->second;
  }

 private:
  // Views into the indexed servers, which outlive the index.
  using Key = std::pair<std::uint32_t, std::string_view>;
  struct Owners {
    const DiscoveredServer* first;
    const DiscoveredServer* last;
  };
  // A device (upper-case serial) listed as connected to a server (uid).
  using Claim = std::pair<std::string, std::string_view>;
  std::map<Key, Owners> owners_;
  std::map<std::string_view, std::map<int, std::uint32_t>> links_;
  std::set<std::pair<std::uint32_t, Claim>> claims_;
  std::map<Claim, std::uint32_t> firstClaims_;
};

std::vector<std::string> interfaceNames(const DiscoveredDevice& device, std::uint32_t family, const ScanIndex& index) {
  std::vector<std::string> names;
  if (family == DEVICE_FAMILY_NK) {
    // A PCIe device is reported once per link, by every server it is
    // linked to; join them, best link first.
    for (const auto& [rank, value] : index.links(device.serial)) names.push_back(interfaceText(value));
  } else {
    for (const std::uint32_t value : device.interfaces) names.push_back(interfaceText(value));
  }
  return names;
}

std::vector<std::string> splitOptions(const std::string& options) {
  std::string text = boost::algorithm::trim_copy_if(options, boost::algorithm::is_any_of("\n"));
  std::vector<std::string> lines;
  boost::algorithm::split(lines, text, boost::algorithm::is_any_of("\n"));
  return lines;
}

// Takes the device's description into `info`. A port the user wrote stays
// forced; otherwise the port the device's data server announced is used.
void fillFromDiscovery(DeviceAddressInfo& info, const Candidate& candidate, const ScanIndex& index) {
  const DiscoveredDevice& device = candidate.device;
  const std::uint16_t serverPort = candidate.serverPort;
  const bool userPort = info.has(PortKnown);
  info.flags = FamilyKnown | HostKnown | Discovered;
  if (userPort) {
    info.flags |= PortKnown;
  } else if (serverPort != 0) {
    info.flags |= PortKnown;
    info.port = serverPort;
  }
  info.host = device.address;
  info.deviceType = device.type;
  info.family = deviceFamilyFromType(device.type);
  info.interfaces = interfaceNames(device, info.family, index);
  info.connected = interfaceText(device.connected);
  info.available = device.available;
  info.owner = device.owner;
  info.status = device.status;
  info.statusFlags = static_cast<std::uint32_t>(device.statusFlags);
  info.firmwareRev = static_cast<std::uint32_t>(device.firmwareRev);
  info.minServRev = static_cast<std::uint32_t>(device.minServRev);
  info.options = splitOptions(device.options);
  if (candidate.serverAnswer != 0) {
    const DiscoveredServer* last = index.lastOwner(candidate.serverAnswer, device.connectedServerUid);
    if (last != nullptr) {
      info.serverVersion = last->serverVersion;
      info.minClientRev = static_cast<std::uint32_t>(last->minClientRev);
    }
  }
}

std::string serverAddressOf(const DeviceAddressInfo& info) {
  if (info.has(HostKnown)) return info.host;
  if (info.has(FamilyKnown) && info.family == DEVICE_FAMILY_NK) return "nk-dev" + std::to_string(info.serial);
  return "127.0.0.1";
}

std::vector<std::string> defaultInterfacesOf(const DeviceAddressInfo& info) {
  if (info.has(Discovered)) return info.interfaces;
  if (!info.has(FamilyKnown)) return {};
  switch (info.family) {
    case DEVICE_FAMILY_TQ2: return {"USB"};
    case DEVICE_FAMILY_NK: return {"PCIe"};
    case DEVICE_FAMILY_XLS_ACCESSORY: return {"1GbE"};
    case DEVICE_FAMILY_VRX:
    case DEVICE_FAMILY_KPGEN:
    case DEVICE_FAMILY_XLS:
    case DEVICE_FAMILY_CQRT:
    case DEVICE_FAMILY_ZRG: return {"USB", "1GbE"};
    default: return {};
  }
}

DiscoveredDeviceProperties makeProperties(const std::string& id, const DeviceAddressInfo& info) {
  DiscoveredDeviceProperties properties;
  properties.timestamp = 0;
  properties.deviceid = id;
  properties.serveraddress = serverAddressOf(info);
  const bool tq2 = info.has(FamilyKnown) && info.family == DEVICE_FAMILY_TQ2;
  properties.serverport = info.has(PortKnown) ? info.port : (tq2 ? 8005 : 8004);
  properties.apilevel = tq2 ? 1 : 6;
  properties.interfaces = defaultInterfacesOf(info);
  if (info.has(Discovered)) {
    properties.serverversion = info.serverVersion;
    properties.minclientrev = info.minClientRev;
    properties.devicetype = info.deviceType;
    properties.connected = info.connected;
    properties.available = info.available;
    properties.owner = info.owner;
    properties.status = info.status;
    properties.statusflags = info.statusFlags;
    properties.options = info.options;
    properties.firmwarerev = info.firmwareRev;
    properties.minserverrev = info.minServRev;
    properties.discoverable = true;
  }
  return properties;
}

}  // namespace

const std::vector<std::uint16_t>& defaultDiscoveryPorts() {
  static const auto& ports = *new const std::vector<std::uint16_t>{8019, 8017, 8018};
  return ports;
}

int interfaceRank(std::uint32_t value) {
  switch (value) {
    case 0: return 3;
    case 1: return 1;
    case 2: return 2;
    case 8: return 0;
    default: return 4;
  }
}

CoreDefaultDeviceConnectivity::CoreDefaultDeviceConnectivity()
    : CoreDefaultDeviceConnectivity(defaultDiscoveryPorts(), DiscoveryEnvironment{}) {}

CoreDefaultDeviceConnectivity::CoreDefaultDeviceConnectivity(std::vector<std::uint16_t> ports,
                                                             DiscoveryEnvironment environment)
    : discovery_(addressKindsAll, std::move(ports), multicastHops, std::move(environment)) {}

std::string CoreDefaultDeviceConnectivity::find(const std::string& address) {
  DeviceAddressInfo info = parseDeviceAddress(address);
  std::string id;
  if (info.has(SerialKnown)) {
    id = "DEV" + std::to_string(info.serial);
  } else if (info.has(HostKnown)) {
    id = toAsciiUpper(info.host);
  } else {
    VQ_THROW(VQAPIException("Device id couldn't be determined (neither serial nor hostname detected).", notFoundCode));
  }

  if (!info.has(HostKnown)) {
    try {
      discovery_.find(id, findWaitMs);
      const std::vector<DiscoveredServer> servers = discovery_.servers();
      const ScanIndex index(servers);
      std::vector<Candidate> candidates;
      bool settled = false;
      for (const auto& server : servers) {
        if (!server.isDataServer()) continue;
        for (const auto& device : server.devices) {
          if (!equalsIgnoreAsciiCase(device.serial, id)) continue;
          const std::uint32_t ownerAnswer = index.serverAnswer(server.answer, device.serial, device.connectedServerUid);
          const DiscoveredServer* owner =
              ownerAnswer == 0 ? nullptr : index.firstOwner(ownerAnswer, device.connectedServerUid);
          if (owner != nullptr) {
            candidates.clear();
            for (const auto& ownerAddress : owner->addresses) {
              Candidate candidate{device, owner->port, ownerAnswer};
              candidate.device.setAddress(ownerAddress);
              candidates.push_back(std::move(candidate));
            }
            settled = true;
          } else if (!settled) {
            for (const auto& serverAddress : server.addresses) {
              Candidate candidate{device, server.port, 0};
              candidate.device.setAddress(serverAddress);
              candidates.push_back(std::move(candidate));
            }
          }
        }
        if (settled) break;
      }
      if (!candidates.empty()) {
        std::stable_sort(candidates.begin(), candidates.end(), preferCandidate);
        fillFromDiscovery(info, candidates.front(), index);
      }
    } catch (const std::exception& failure) {
      LogRecord(logging::warning) << "Discovery failed. Will fall back to access device by name resolution. "
                                  << failure.what();
    }
  }
  storeFound(id, info);
  return id;
}

std::vector<std::string> CoreDefaultDeviceConnectivity::findAll() {
  discovery_.findAll();
  const std::vector<DiscoveredServer> servers = discovery_.servers();
  const ScanIndex index(servers);

  struct Retained {
    Candidate candidate;
    const DiscoveredServer* carrier;  // the server that listed it first
  };
  // The first record of an id is kept as its answer gave it; a later
  // record of the same id changes nothing. Ids are matched without regard
  // to ASCII case, as every lookup does.
  std::vector<Retained> retained;
  std::map<std::string, std::size_t> indexOfSerial;
  for (const auto& server : servers) {
    if (!server.isDataServer()) continue;
    for (const auto& device : server.devices) {
      if (indexOfSerial.emplace(toAsciiUpper(device.serial), retained.size()).second) {
        retained.push_back({{device, 0, 0}, &server});
      }
    }
  }

  std::vector<std::string> ids;
  ids.reserve(retained.size());
  std::map<std::string, DiscoveredDeviceProperties> listed;
  std::size_t notAddresses = 0;
  for (auto& [candidate, carrier] : retained) {
    DiscoveredDevice& device = candidate.device;
    const std::uint32_t ownerAnswer = index.serverAnswer(carrier->answer, device.serial, device.connectedServerUid);
    const DiscoveredServer* owner =
        ownerAnswer == 0 ? nullptr : index.firstOwner(ownerAnswer, device.connectedServerUid);
    if (owner != nullptr) {
      candidate.serverAnswer = ownerAnswer;
      if (!owner->addresses.empty()) {
        device.setAddress(owner->addresses.front());
        candidate.serverPort = owner->port;
      }
    } else if (!isWellFormedIpAddress(device.address) && !isDeviceHostName(device.address)) {
      // A text that names no host, the empty one included, is not handed
      // on as an address; the address the answer came from is used instead.
      // Only a text that claims to be an address is worth a warning.
      if (!device.address.empty()) ++notAddresses;
      device.setAddress(carrier->addresses.empty() ? std::string() : carrier->addresses.front());
    }
    DeviceAddressInfo info;
    fillFromDiscovery(info, candidate, index);
    std::string id = toAsciiUpper(device.serial);
    listed.insert_or_assign(id, makeProperties(id, info));
    ids.push_back(device.serial);
  }
  if (notAddresses != 0) {
    LogRecord(logging::warning) << "Ignoring " << notAddresses
                                << " discovered device addresses that are neither an IP address nor a host name;"
                                   " using the addresses their answers came from";
  }
  std::stable_sort(ids.begin(), ids.end(),
                   [](const std::string& a, const std::string& b) { return naturalCompare(a, b) < 0; });
  // The records of this scan replace those of the last one. They are newer
  // than every find's record so far; the finds' records stay (a device that
  // a later scan misses still answers with its find's record).
  listed_ = std::move(listed);
  listedAfter_ = finds_;
  return ids;
}

void CoreDefaultDeviceConnectivity::storeFound(const std::string& id, const DeviceAddressInfo& info) {
  Found record{makeProperties(id, info), ++finds_};
  if (!found_.insert_or_assign(id, std::move(record)).second || found_.size() <= discoveryMaxRecentFinds) return;
  // The record of the oldest find gives way.
  auto oldest = found_.begin();
  for (auto at = found_.begin(); at != found_.end(); ++at) {
    if (at->second.stored < oldest->second.stored) oldest = at;
  }
  found_.erase(oldest);
}

DiscoveredDeviceProperties CoreDefaultDeviceConnectivity::get(const std::string& id) const {
  const std::string key = toAsciiUpper(id);
  const auto found = found_.find(key);
  const auto listed = listed_.find(key);
  if (listed != listed_.end() && (found == found_.end() || found->second.stored <= listedAfter_)) {
    return listed->second;
  }
  if (found == found_.end()) VQ_THROW(VQAPIException("Device not found.", notFoundCode));
  return found->second.properties;
}

std::uint64_t CoreDefaultDeviceConnectivity::getPropInteger(const std::string& id, const std::string& name) const {
  const DiscoveredDeviceProperties p = get(id);
  if (name == "timestamp") return p.timestamp;
  if (name == "serverport") return p.serverport;
  if (name == "apilevel") return static_cast<std::uint32_t>(p.apilevel);
  if (name == "discoverable") return p.discoverable ? 1 : 0;
  if (name == "available") return p.available ? 1 : 0;
  if (name == "statusflags") return p.statusflags;
  if (name == "minclientrev") return p.minclientrev;
  if (name == "firmwarerev") return p.firmwarerev;
  if (name == "minserverrev") return p.minserverrev;
  VQ_THROW(VQAPIException("Property '" + name + "' of type Integer not found.", propertyCode));
}

std::string CoreDefaultDeviceConnectivity::getPropString(const std::string& id, const std::string& name) const {
  const DiscoveredDeviceProperties p = get(id);
  if (name == "deviceid") return p.deviceid;
  if (name == "devicetype") return p.devicetype;
  if (name == "serveraddress") return p.serveraddress;
  if (name == "interfaces") return joinLines(p.interfaces);
  if (name == "connected") return p.connected;
  if (name == "owner") return p.owner;
  if (name == "status") return p.status;
  if (name == "options") return joinLines(p.options);
  if (name == "serverversion") return p.serverversion;
  VQ_THROW(VQAPIException("Property '" + name + "' of type String not found.", propertyCode));
}

std::string CoreDefaultDeviceConnectivity::getAsJson(const std::string& id) const {
  const DiscoveredDeviceProperties p = get(id);
  namespace pt = boost::property_tree;
  pt::ptree tree;
  const auto putList = [&tree](const char* key, const std::vector<std::string>& list) {
    pt::ptree array;
    for (const auto& entry : list) {
      if (entry.empty()) continue;
      pt::ptree item;
      item.put_value(entry);
      array.push_back({"", item});
    }
    if (array.empty()) {
      tree.put(key, "");
    } else {
      tree.add_child(key, array);
    }
  };
  const auto flag = [](bool value) { return value ? "true" : "false"; };
  tree.put("timestamp", std::to_string(p.timestamp));
  tree.put("deviceid", p.deviceid);
  tree.put("devicetype", p.devicetype);
  tree.put("serveraddress", p.serveraddress);
  tree.put("serverport", std::to_string(p.serverport));
  tree.put("apilevel", std::to_string(p.apilevel));
  tree.put("serverversion", p.serverversion);
  tree.put("minclientrev", std::to_string(p.minclientrev));
  tree.put("discoverable", flag(p.discoverable));
  putList("interfaces", p.interfaces);
  tree.put("connected", p.connected);
  tree.put("available", flag(p.available));
  tree.put("owner", p.owner);
  tree.put("status", p.status);
  tree.put("statusflags", std::to_string(p.statusflags));
  putList("options", p.options);
  tree.put("firmwarerev", std::to_string(p.firmwarerev));
  tree.put("minserverrev", std::to_string(p.minserverrev));
  std::ostringstream text;
  text.imbue(std::locale::classic());
  pt::write_json(text, tree, true);
  return text.str();
}

}  // namespace vantrel
