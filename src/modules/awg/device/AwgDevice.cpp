#include "modules/awg/device/AwgDevice.hpp"

#include <cmath>
#include <limits>

#include "api/common/NodePath.hpp"
#include "api/common/VQException.hpp"
#include "device/types/DeviceType.hpp"
#include "logging/Logging.hpp"
#include "modules/awg/device/AwgModuleState.hpp"
#include "utils/PlaceholderMap.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"
#include "vqInterface/vqCore/session/LazyDeviceType.hpp"

namespace vantrel {

namespace {

constexpr const char* kChannelGroupingNode = "/$device$/system/awg/channelgrouping";
constexpr const char* kFifoPlayNode = "/$device$/raw/system/awg/fifoplay";
constexpr const char* kSampleClockNode = "/$device$/system/clocks/sampleclock/freq";
constexpr const char* kGroupDevicesNode = "/VQ/MDS/GROUPS/$group$/DEVICES";
constexpr const char* kGroupStatusNode = "/VQ/MDS/GROUPS/$group$/STATUS";
// Channel grouping value: the device follows its multi-device group.
constexpr std::int64_t kFollowGroup = -1;
// Group status of a synchronised group.
constexpr std::int64_t kGroupSynchronized = 2;
// Largest channel grouping: 2^2 cores driven by one program.
constexpr std::uint64_t kMaxGrouping = 2;

NodePath deviceNode(const char* nodeTemplate, const std::string& device) {
  return NodePath(PlaceholderMap("device", device).apply(nodeTemplate));
}

NodePath groupNode(const char* nodeTemplate, std::int32_t group) {
  return NodePath(PlaceholderMap("group", std::to_string(group)).apply(nodeTemplate));
}

AwgDeviceProps propsOfKind(AwgDeviceKind kind) {
  return makeAwgDeviceProps(kind, false, DEVICE_TYPE_NONE, SequencerType::automatic);
}

std::uint32_t typeCodeOf(std::uint64_t classification) { return static_cast<std::uint32_t>(classification); }
AwgDeviceKind kindOf(std::uint64_t classification) { return static_cast<AwgDeviceKind>(classification >> 32); }

}  // namespace

std::vector<std::string> splitNodeText(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

AwgDeviceProps makeVelmarProps(LazyDeviceType&) { return propsOfKind(awgkind::velmar); }
AwgDeviceProps makeDrosikProps(LazyDeviceType&) { return propsOfKind(awgkind::drosik); }
AwgDeviceProps makePantorQaProps(LazyDeviceType&) { return propsOfKind(awgkind::pantorQa); }
AwgDeviceProps makePantorSgProps(LazyDeviceType&) { return propsOfKind(awgkind::pantorSg); }
AwgDeviceProps makePantorQcSgProps(LazyDeviceType&) { return propsOfKind(awgkind::pantorQcSg); }

AwgDeviceProps makeMorzanProps(LazyDeviceType& type) {
  const DeviceType& resolved = type.get();
  return makeAwgDeviceProps(awgkind::morzan, resolved.hasOption(DeviceOption::MEM), resolved.typeCode(),
                            SequencerType::automatic);
}

std::uint64_t deviceTypeAndAwgKind(const std::string& device, ClientSession& session, SequencerType sequencer) {
  LazyDeviceType type(session, device);
  const std::uint32_t code = type.get().typeCode();
  return static_cast<std::uint64_t>(code) | (static_cast<std::uint64_t>(awgKindOfDeviceType(code, sequencer)) << 32);
}

AwgDevice::AwgDevice(AwgDeviceProps props, std::string deviceText, ClientSession& session)
    : props_(std::move(props)), deviceText_(std::move(deviceText)), session_(&session) {}

AwgDevice::~AwgDevice() = default;

double BasicAwgDevice::sampleClock() const { return std::numeric_limits<double>::quiet_NaN(); }

bool BasicAwgDevice::addCores(AwgModuleState& state, bool) {
  state.devices = {deviceText()};
  state.coreCount = 1;
  state.cores.push_back(clone());
  state.coreIndexes.push_back(state.index);
  return true;
}

#define VQ_BASIC_AWG_DEVICE_CTOR(Name, builder)                     \
  Name::Name(const std::string& deviceText, ClientSession& session) \
      : BasicAwgDevice(                                             \
            [&] {                                                   \
              LazyDeviceType type(session, deviceText);             \
              return builder(type);                                 \
            }(),                                                    \
            deviceText, session) {}
VQ_BASIC_AWG_DEVICE_CTOR(VelmarAwg, makeVelmarProps)
VQ_BASIC_AWG_DEVICE_CTOR(DrosikAwg, makeDrosikProps)
VQ_BASIC_AWG_DEVICE_CTOR(PantorQaAwg, makePantorQaProps)
VQ_BASIC_AWG_DEVICE_CTOR(PantorSgAwg, makePantorSgProps)
VQ_BASIC_AWG_DEVICE_CTOR(PantorQcSgAwg, makePantorQcSgProps)
#undef VQ_BASIC_AWG_DEVICE_CTOR

// ---- KPGEN -----------------------------------------------------------------

MorzanAwg::MorzanAwg(std::uint32_t typeCode, const std::string& deviceText, ClientSession& session)
    : AwgDevice(
          [&] {
            LazyDeviceType type(session, deviceText);
            return makeMorzanProps(type);
          }(),
          deviceText, session),
      combinedCores_(getNumCombinedCores(typeCode)),
      masterIndex_(getMasterIndex(typeCode)),
      fifoPlay_(readFifoPlay(deviceText, session)) {}

std::uint64_t MorzanAwg::getNumCombinedCores(std::uint32_t typeCode) {
  const std::string& model = deviceTypeName(typeCode);
  if (model == "KPGEN4") return 2;
  if (model == "KPGEN8") return 4;
  VQ_THROW(VQException(unsupportedDeviceText(typeCode, SequencerType::automatic)));
}

std::uint64_t MorzanAwg::getMasterIndex(std::uint32_t typeCode) {
  const std::string& model = deviceTypeName(typeCode);
  if (model == "KPGEN4") return 0;
  if (model == "KPGEN8") return 3;
  VQ_THROW(VQException(unsupportedDeviceText(typeCode, SequencerType::automatic)));
}

bool MorzanAwg::readFifoPlay(const std::string& deviceText, ClientSession& session) {
  const NodePath node = deviceNode(kFifoPlayNode, deviceText);
  if (session.listNodes(NodePaths(node.str()), 0).empty()) return false;
  return session.getInt(node) != 0;
}

double MorzanAwg::sampleClock() const { return session().getDouble(deviceNode(kSampleClockNode, deviceText())); }

bool MorzanAwg::addCores(AwgModuleState& state, bool raiseErrors) {
  const std::int64_t grouping = session().getInt(deviceNode(kChannelGroupingNode, state.device));
  if (grouping != kFollowGroup) {
    addGroupedCores(state, grouping);
    return true;
  }
  if (!handleError(state, raiseErrors)) return false;
  if (raiseErrors) setGroupMode(state);
  addGroupCores(state);
  return true;
}

void MorzanAwg::addGroupedCores(AwgModuleState& state, std::int64_t grouping) const {
  state.devices = {deviceText()};
  if (static_cast<std::uint64_t>(grouping) > kMaxGrouping) {
    LogRecord(logging::warning) << "Invalid channel grouping value: " << grouping;
    grouping = 0;
  }
  state.coreCount = std::uint64_t{1} << grouping;
  const auto copy = std::make_shared<MorzanAwg>(*this);
  for (std::uint64_t i = 0; i < state.coreCount; ++i) {
    state.cores.push_back(copy);
    state.coreIndexes.push_back(state.coreCount * state.index + i);
  }
}

bool MorzanAwg::handleError(AwgModuleState& state, bool raiseErrors) const {
  const std::string listed = session().getString(groupNode(kGroupDevicesNode, state.group));
  state.devices = splitNodeText(listed, ',');
  if (state.devices.size() == 1 && state.devices.front().empty()) state.devices.clear();

  std::string message;
  if (state.devices.empty()) {
    message = "No synchronized devices found.";
  } else if (state.devices.size() == 1) {
    message = "Not enough synchronized devices found.";
  } else if (session().getInt(groupNode(kGroupStatusNode, state.group)) != kGroupSynchronized) {
    message = "MDS devices not synchronized.";
  } else {
    for (const std::string& device : state.devices) {
      const AwgDeviceKind kind = kindOf(deviceTypeAndAwgKind(device, session(), SequencerType::automatic));
      if (kind != props().kind || readFifoPlay(device, session()) != fifoPlay_) {
        message = "Devices to be synchronized are incompatible.";
        break;
      }
    }
    if (message.empty()) return true;
  }
  if (raiseErrors) VQ_THROW(VQException(message));
  return false;
}

void MorzanAwg::setGroupMode(const AwgModuleState& state) const {
  for (const std::string& device : state.devices)
    session().setInt(deviceNode(kChannelGroupingNode, device), kFollowGroup);
}

void MorzanAwg::addGroupCores(AwgModuleState& state) const {
  state.coreCount = 0;
  bool first = true;
  for (const std::string& device : state.devices) {
    const std::uint32_t code = typeCodeOf(deviceTypeAndAwgKind(device, session(), SequencerType::automatic));
    if (first) state.masterCore = getMasterIndex(code);
    first = false;
    const std::uint64_t n = getNumCombinedCores(code);
    state.coreCount += n;
    const auto core = std::make_shared<MorzanAwg>(code, device, session());
    for (std::uint64_t j = 0; j < n; ++j) {
      state.cores.push_back(core);
      state.coreIndexes.push_back(j);
    }
  }
}

}  // namespace vantrel
