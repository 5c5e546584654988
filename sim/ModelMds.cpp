// Multi-device synchronisation on the simulated server, as the clients of
// the group and device nodes expect the data server and the instruments to
// behave:
// - a group is claimed by writing its KEEPALIVE: LOCKED then reads 1 until
//   a client writes LOCKED 0, or until the claim has gone unrenewed (no
//   keep-alive) for the configured lifetime of device time; STATUS and
//   DEVICES stay as the last client left them;
// - a device locks to the external (TQ2, NK, VRX: "system/extclk") or the
//   reference clock (KPGEN: "system/clocks/referenceclock/source") when it
//   is switched to it;
// - a start code other than 0 at "raw/mds/start" is acknowledged with the
//   ready bit in "raw/mds/ready";
// - VRX: the devices form a trigger loop in the order of their
//   "raw/mds/index", the leader (index 0) first. The leader's start code 7
//   sends the timestamp pulse around the loop, one device per
//   kMdsHopTicks; every follower armed with start code 8, and at last the
//   leader, loads its "raw/mds/timestamp" as its time when the pulse
//   arrives, and its "status/time" counts on from there;
// - NK: an enabled sync block sees a valid sync signal; a DSP reset arms it;
// - KPGEN: a pulse written to "raw/mds/trigger" arrives (bit 0) at the next
//   device of the trigger cable, and the leader's phase-link code 15 reaches
//   (bit 1) every device;
// - the other timestamp synchronisations (TQ2 sync reset, NK DSP reset,
//   KPGEN start code 7) make the devices' times agree with the server tick.
// Values change in place; nothing is pushed (the clients poll these nodes).
#include <algorithm>
#include <string>
#include <vector>

#include "sim/Model.hpp"

namespace vantrel::sim {

namespace {

constexpr std::int64_t kMdsTimestampSync = 7;
constexpr std::int64_t kMdsTimestampArmed = 8;
constexpr std::int64_t kMdsPhaseLinkPulse = 15;
constexpr std::int64_t kMdsChainPulseBit = 1;
constexpr std::int64_t kMdsLinkPulseBit = 2;
// Device ticks the VRX timestamp pulse takes from one device of the loop to the next.
constexpr std::uint64_t kMdsHopTicks = 8;

// The trigger-loop block of a VRX device: settings, then what the device reports.
constexpr const char* kVrxSettings[] = {"system/extclk", "raw/mds/start",     "raw/mds/ready",
                                        "raw/mds/index", "raw/mds/trigdelay", "raw/mds/timestamp"};
constexpr const char* kVrxReports[] = {"raw/mds/measure"};
// What the other families add.
constexpr const char* kOtherSettings[] = {"system/syncenable",
                                          "system/syncreset",
                                          "system/clocks/referenceclock/source",
                                          "raw/system/mds/mode",
                                          "raw/system/mds/timestamp",
                                          "raw/mds/enable",
                                          "raw/mds/source",
                                          "raw/mds/drive",
                                          "raw/mds/epsilonlow",
                                          "raw/mds/epsilonhigh",
                                          "raw/mds/dspreset",
                                          "raw/mds/oscresetmask",
                                          "raw/mds/oscreset",
                                          "raw/mds/trigger"};
constexpr const char* kOtherReports[] = {"system/clocks/referenceclock/status", "raw/mds/syncvalid", "raw/mds/armed"};

const std::string kGroupBranch = "/vq/mds/groups/";

bool mdsListed(const std::vector<std::string>& ids, const std::string& id) {
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& listed) { return Model::lower(listed) == id; });
}

// Whether the path is "/vq/mds/groups/<group>" followed by the leaf ("/locked").
bool isGroupNode(const std::string& path, const std::string& leaf) {
  return path.size() > kGroupBranch.size() + leaf.size() && path.compare(0, kGroupBranch.size(), kGroupBranch) == 0 &&
         path.compare(path.size() - leaf.size(), leaf.size(), leaf) == 0;
}

}  // namespace

void Model::addMdsNodes(int index) {
  const DeviceState& dev = devices_[static_cast<std::size_t>(index)];
  const bool all = config_.mds.enabled;
  if (!all && dev.family != FamilyVrx) return;
  const std::string base = "/" + dev.id + "/";
  for (const char* relative : kVrxSettings) add(base + relative, NodeKind::Integer, index);
  for (const char* relative : kVrxReports) add(base + relative, NodeKind::Integer, index, true);
  if (!all) return;
  for (const char* relative : kOtherSettings) add(base + relative, NodeKind::Integer, index);
  for (const char* relative : kOtherReports) add(base + relative, NodeKind::Integer, index, true);
  add(base + "system/synctime", NodeKind::Double, index).unit = "s";
  add(base + "system/boardrevisions/0", NodeKind::String, index, true).bytes = "1.4";
}

void Model::applyMdsGroup(Node& n, std::uint64_t tick) {
  if (!isGroupNode(n.path, "/keepalive") || n.i == 0 || !config_.mds.lockOnKeepAlive) return;
  auto it = nodes_.find(n.path.substr(0, n.path.size() - std::string("/keepalive").size()) + "/locked");
  if (it == nodes_.end()) return;
  // A renewal too: the claim's lifetime counts from here.
  it->second.i = 1;
  it->second.changedTick = tick;
}

void Model::lapseClaims(std::uint64_t tick) {
  const double lifetime = config_.mds.claimLifetimeSeconds * config_.clockbase;
  if (!(lifetime > 0.0)) return;
  for (auto it = nodes_.lower_bound(kGroupBranch);
       it != nodes_.end() && it->first.compare(0, kGroupBranch.size(), kGroupBranch) == 0; ++it) {
    Node& locked = it->second;
    if (locked.i == 0 || !isGroupNode(locked.path, "/locked") || tick <= locked.changedTick) continue;
    if (static_cast<double>(tick - locked.changedTick) <= lifetime) continue;
    locked.i = 0;
    locked.changedTick = tick;
  }
}

void Model::loadLoopTimestamps(DeviceState& leader, std::uint64_t tick) {
  std::vector<DeviceState*> armed;
  for (DeviceState& d : devices_) {
    const Node* start = nodeOf(d, "raw/mds/start");
    if (&d != &leader && d.family == FamilyVrx && start && start->i == kMdsTimestampArmed) armed.push_back(&d);
  }
  const std::uint64_t loop = armed.size() + 1;
  // The time a device reads is the tick plus its offset (in two's complement,
  // whatever a client loaded).
  auto load = [&](DeviceState& d, std::uint64_t hops) {
    const Node* stamp = nodeOf(d, "raw/mds/timestamp");
    if (!stamp) return;
    d.timeOffset = static_cast<std::int64_t>(static_cast<std::uint64_t>(stamp->i) - (tick + kMdsHopTicks * hops));
  };
  for (DeviceState* d : armed) {
    const Node* index = nodeOf(*d, "raw/mds/index");
    load(*d, index ? static_cast<std::uint64_t>(index->i) % loop : 0);
  }
  load(leader, loop);
}

void Model::applyMds(Node& n, DeviceState& dev, const std::string& leaf, std::uint64_t tick) {
  const std::string relative = n.path.substr(dev.id.size() + 2);
  const auto& mds = config_.mds;
  auto setOf = [&](DeviceState& target, const char* node, std::int64_t value) {
    if (Node* other = nodeOf(target, node)) {
      other->i = value;
      other->changedTick = tick;
    }
  };
  auto alignTimes = [&] {
    for (DeviceState& d : devices_) d.timeOffset = 0;
  };
  if (relative == "system/extclk" || relative == "system/clocks/referenceclock/source") {
    if (mdsListed(mds.unlockable, dev.id)) n.i = 0;
  } else if (relative == "system/syncreset") {
    if (n.i == 1) alignTimes();
  } else if (relative == "raw/mds/enable") {
    setOf(dev, "raw/mds/syncvalid", n.i == 1 && !mdsListed(mds.noSyncSignal, dev.id) ? 1 : 0);
  } else if (relative == "raw/mds/dspreset") {
    if (n.i == 1) {
      setOf(dev, "raw/mds/armed", 1);
      alignTimes();
    }
  } else if (relative == "raw/mds/start") {
    setOf(dev, "raw/mds/ready", n.i == 0 || mdsListed(mds.neverReady, dev.id) ? 0 : mds.readyValue);
    if (n.i == kMdsTimestampSync) {
      if (dev.family == FamilyVrx) {
        loadLoopTimestamps(dev, tick);
      } else {
        alignTimes();
      }
    }
    if (n.i == kMdsPhaseLinkPulse) {
      for (DeviceState& d : devices_) {
        Node* trigger = nodeOf(d, "raw/mds/trigger");
        if (trigger && !mdsListed(mds.noLinkPulse, d.id)) setOf(d, "raw/mds/trigger", trigger->i | kMdsLinkPulseBit);
      }
    }
  } else if (leaf == "trigger" && relative == "raw/mds/trigger" && (n.i & kMdsChainPulseBit) != 0) {
    // The sender does not see its own pulse; the next device of the cable does.
    n.i &= ~kMdsChainPulseBit;
    const auto& cable = mds.triggerCable;
    for (std::size_t k = 0; k < cable.size(); ++k) {
      if (lower(cable[k]) != dev.id) continue;
      const bool last = k + 1 == cable.size();
      if (last && !mds.cableClosed) break;
      DeviceState* next = device(cable[last ? 0 : k + 1]);
      Node* trigger = next ? nodeOf(*next, "raw/mds/trigger") : nullptr;
      if (trigger) setOf(*next, "raw/mds/trigger", trigger->i | kMdsChainPulseBit);
      break;
    }
  }
}

}  // namespace vantrel::sim
