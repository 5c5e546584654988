// Multi-device synchronisation on the simulated server, as the clients of
// the group and device nodes expect the data server and the instruments to
// behave:
// - a group is claimed by writing its KEEPALIVE: LOCKED then reads 1 until
//   a client writes LOCKED 0;
// - a device locks to the external (TQ2, NK, VRX: "system/extclk") or the
//   reference clock (KPGEN: "system/clocks/referenceclock/source") when it
//   is switched to it;
// - a start code other than 0 at "raw/mds/start" is acknowledged with the
//   ready bit in "raw/mds/ready";
// - NK: an enabled sync block sees a valid sync signal; a DSP reset arms it;
// - KPGEN: a pulse written to "raw/mds/trigger" arrives (bit 0) at the next
//   device of the trigger cable, and the leader's phase-link code 15 reaches
//   (bit 1) every device;
// - a timestamp synchronisation (TQ2 sync reset, NK DSP reset, start code 7)
//   makes the devices' times agree.
// Values change in place; nothing is pushed (the clients poll these nodes).
#include <algorithm>
#include <string>
#include <vector>

#include "sim/Model.hpp"

namespace vantrel::sim {

namespace {

constexpr std::int64_t kMdsTimestampSync = 7;
constexpr std::int64_t kMdsPhaseLinkPulse = 15;
constexpr std::int64_t kMdsChainPulseBit = 1;
constexpr std::int64_t kMdsLinkPulseBit = 2;

bool mdsListed(const std::vector<std::string>& ids, const std::string& id) {
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& listed) { return Model::lower(listed) == id; });
}

}  // namespace

void Model::addMdsNodes(int index) {
  const std::string base = "/" + devices_[static_cast<std::size_t>(index)].id + "/";
  for (const char* relative : {"system/extclk",       "system/syncenable",
                               "system/syncreset",    "system/clocks/referenceclock/source",
                               "raw/system/mds/mode", "raw/system/mds/timestamp",
                               "raw/mds/enable",      "raw/mds/source",
                               "raw/mds/drive",       "raw/mds/epsilonlow",
                               "raw/mds/epsilonhigh", "raw/mds/timestamp",
                               "raw/mds/dspreset",    "raw/mds/oscresetmask",
                               "raw/mds/oscreset",    "raw/mds/start",
                               "raw/mds/ready",       "raw/mds/index",
                               "raw/mds/trigdelay",   "raw/mds/trigger"}) {
    add(base + relative, NodeKind::Integer, index);
  }
  for (const char* relative :
       {"system/clocks/referenceclock/status", "raw/mds/syncvalid", "raw/mds/armed", "raw/mds/measure"}) {
    add(base + relative, NodeKind::Integer, index, true);
  }
  add(base + "system/synctime", NodeKind::Double, index).unit = "s";
  add(base + "system/boardrevisions/0", NodeKind::String, index, true).bytes = "1.4";
}

void Model::applyMdsGroup(Node& n, std::uint64_t tick) {
  const std::string group = "/vq/mds/groups/";
  const std::string leaf = "/keepalive";
  if (n.path.compare(0, group.size(), group) != 0 || n.path.size() <= leaf.size() ||
      n.path.compare(n.path.size() - leaf.size(), leaf.size(), leaf) != 0 || n.i == 0 || !config_.mds.lockOnKeepAlive) {
    return;
  }
  auto it = nodes_.find(n.path.substr(0, n.path.size() - leaf.size()) + "/locked");
  if (it == nodes_.end()) return;
  it->second.i = 1;
  it->second.changedTick = tick;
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
    if (n.i == kMdsTimestampSync) alignTimes();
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
