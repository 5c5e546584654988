// The general sweeper's device records: rebuilt from the "device" list, kept
// up to date by the subscription hooks, and the probe of the smallest time
// constant the devices accept.
#include <cmath>

#include <boost/regex.hpp>

#include "api/common/NodePath.hpp"
#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "modules/common/math/DemodulatorFilter.hpp"
#include "modules/sweeper/GeneralSweeper.hpp"
#include "modules/sweeper/SweeperDevices.hpp"
#include "modules/sweeper/SweeperTexts.hpp"
#include "nodes/common/DeviceFamily.hpp"
#include "nodes/common/NodePathHelpers.hpp"
#include "utils/AsciiText.hpp"
#include "utils/ClassicRegex.hpp"
#include "utils/PlaceholderMap.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"
#include "vqInterface/vqCore/session/DeviceTypeQuery.hpp"

namespace vantrel::detail {

namespace {

constexpr double kPhaseSteps = 281474976710656.0;  // 2^48: oscillator phase accumulator
constexpr double kProbeTimeConstant = 1e-12;
// Unit indices above this are refused: the records are indexed by them.
constexpr std::uint64_t kMaxUnitIndex = 1023;

const boost::regex& boxcarSampleExpression() {
  static const auto& e = *new const boost::regex(
      classicRegex<boost::regex>("(\\/dev[0-9]+\\/boxcars\\/([0-9]+)\\/)sample$", boost::regex::icase));
  return e;
}
const boost::regex& impedanceSampleExpression() {
  static const auto& e = *new const boost::regex(
      classicRegex<boost::regex>("(\\/dev[0-9]+\\/imps\\/([0-9]+)\\/)sample$", boost::regex::icase));
  return e;
}
const boost::regex& demodSampleExpression() {
  static const auto& e = *new const boost::regex(
      classicRegex<boost::regex>("(\\/dev[0-9]+\\/demods\\/([0-9]+)\\/)sample$", boost::regex::icase));
  return e;
}

// The unit index of a sample path of the pattern, or none (index out of range included).
std::optional<std::uint64_t> unitIndex(const std::string& path, const boost::regex& expression) {
  boost::smatch match;
  if (!boost::regex_search(path, match, expression) || !match[2].matched) return std::nullopt;
  const std::string digits = match.str(2);
  if (digits.size() > 4) return std::nullopt;
  const std::uint64_t n = std::stoull(digits);
  if (n > kMaxUnitIndex) return std::nullopt;
  return n;
}

template <class Info>
Info& growTo(std::vector<Info>& units, std::uint64_t n) {
  if (units.size() <= n) units.resize(n + 1);
  return units[n];
}

sweeper::FamilySet familiesOf(const std::vector<DeviceType>& types) {
  sweeper::FamilySet families;
  for (const DeviceType& type : types) families.insert(type.family());
  return families;
}

}  // namespace

DeviceEntry* GeneralSweeper::findEntry(const std::string& id) {
  for (DeviceEntry& entry : devices_.entries) {
    if (equalsIgnoreAsciiCase(entry.device, id)) return &entry;
  }
  return nullptr;
}

void GeneralSweeper::onDeviceListChange() {
  LogRecord(logging::debug) << "Device list change: " << settings_.device;
  const std::vector<std::string> list = sweeper::splitDevices(settings_.device);
  const sweeper::FamilySet oldFamilies = familiesOf(devices_.types);
  std::vector<DeviceType> types;
  for (const std::string& serial : list) types.push_back(queryDeviceType(session(), serial));
  const sweeper::FamilySet newFamilies = familiesOf(types);
  for (std::uint32_t family : newFamilies) {
    // A refused change keeps the device types of the list that was accepted.
    if (!sweeper::isGeneralSweeperFamily(family)) sweeper::throwUnsupportedFamiliesChange(oldFamilies, newFamilies);
  }
  devices_.types = std::move(types);
  for (const std::string& serial : list) {
    if (findEntry(serial) == nullptr) {
      DeviceEntry entry;
      entry.device = serial;
      devices_.entries.push_back(std::move(entry));
    }
  }
  devices_.negativeFrequencyAllowed = true;
  bool limitsRead = false;
  for (DeviceEntry& entry : devices_.entries) {
    const PlaceholderMap map("device", entry.device);
    entry.timebase = session().getTimeBase(map.apply("/$device$/"));
    entry.frequencyResolution = 2.0 / entry.timebase / kPhaseSteps;
    entry.deviceType = static_cast<std::int32_t>(queryDeviceType(session(), entry.device).family());
    if (entry.deviceType == DEVICE_FAMILY_KPGEN) {
      entry.frequencyResolution =
          2.0 * session().getDouble(NodePath(map.apply("/$device$/raw/system/sampleclk"))) / kPhaseSteps;
    } else if (entry.deviceType == DEVICE_FAMILY_TQ2) {
      entry.isTq2 = true;
    }
    try {
      const double minFrequency = session().getDouble(NodePath(map.apply("/$device$/system/properties/minfreq")));
      devices_.minFrequency = limitsRead ? std::max(devices_.minFrequency, minFrequency) : minFrequency;
      const double maxFrequency = session().getDouble(NodePath(map.apply("/$device$/system/properties/maxfreq")));
      devices_.maxFrequency = limitsRead ? std::min(devices_.maxFrequency, maxFrequency) : maxFrequency;
      const bool negative = session().getInt(NodePath(map.apply("/$device$/system/properties/negativeFreq"))) != 0;
      devices_.negativeFrequencyAllowed = limitsRead ? (devices_.negativeFrequencyAllowed && negative) : negative;
      const double minTc = session().getDouble(NodePath(map.apply("/$device$/system/properties/mintimeconstant")));
      devices_.minTimeConstant = limitsRead ? std::max(devices_.minTimeConstant, minTc) : minTc;
      limitsRead = true;
    } catch (const VQException& e) {
      LogRecord(logging::warning) << e.what() << sweeper::texts::kOutdatedServer;
    }
    LogRecord(logging::debug) << "Frequency resolution (" << entry.device << "): " << entry.frequencyResolution << "Hz";
  }
  if (devices_.maxFrequency < settings_.stop) {
    settings_.stop = devices_.maxFrequency;
    paramNodes_.stop->set(settings_.stop);
  }
  LogRecord(logging::debug) << "Max frequency: " << devices_.maxFrequency
                            << "Hz, min timeconstant: " << devices_.minTimeConstant << "s";
}

std::optional<std::shared_ptr<ModuleSigInfo>> GeneralSweeper::onSubscribe(const ModuleSignal& signal, int kind) {
  if (kind == kInternalSubscription) return std::shared_ptr<ModuleSigInfo>();
  const std::string& path = signal.nodePath();
  const std::string id = extractDeviceId(path);
  DeviceEntry* entry = findEntry(id);
  if (entry == nullptr && !id.empty()) {
    LogRecord(logging::warning) << "Tried to subscribe a node '" << path << "' of device '" << id
                                << "' which is not found in the active device list. Will add it";
    std::string list;
    if (!settings_.device.empty()) {
      for (const std::string& piece : sweeper::splitDevices(settings_.device)) list += piece + ",";
    }
    settings_.device = list + id;
    paramNodes_.device->set(settings_.device);
    onDeviceListChange();
    entry = findEntry(id);
  }
  if (entry == nullptr) return std::shared_ptr<ModuleSigInfo>();
  PlaceholderMap map("device", entry->device);
  if (auto n = unitIndex(path, boxcarSampleExpression())) growTo(entry->boxcars, *n).subscribed = true;
  if (auto n = unitIndex(path, impedanceSampleExpression())) growTo(entry->imps, *n).subscribed = true;
  if (auto n = unitIndex(path, demodSampleExpression())) {
    growTo(entry->demods, *n).subscribed = true;
    map.set("demod", std::to_string(*n));
    applySubscribe(map.apply("/$device$/demods/$demod$/order"), kInternalSubscription);
  }
  return std::shared_ptr<ModuleSigInfo>();
}

void GeneralSweeper::onUnsubscribe(const ModuleSignal& signal, const std::shared_ptr<ModuleSigInfo>&, int kind) {
  const std::string& path = signal.toString();
  if (isRootWildcard(path) || isRootWildcard(signal.nodePath())) {
    for (DeviceEntry& entry : devices_.entries) {
      entry.hasControlledDemod = false;
      for (DemodInfo& d : entry.demods) d.subscribed = false;
      for (ImpedanceInfo& i : entry.imps) i.subscribed = false;
      for (BoxcarInfo& b : entry.boxcars) b.subscribed = false;
      entry.gridPath.clear();
    }
    return;
  }
  if (kind == kInternalSubscription) return;
  const std::string& nodePath = signal.nodePath();
  const std::string id = extractDeviceId(nodePath);
  DeviceEntry* entry = findEntry(id);
  if (entry == nullptr) {
    if (id.empty()) {
      LogRecord(logging::error) << "Tried to unsubscribe a node '" << nodePath
                                << "', but was not able to extract the device serial.";
    } else {
      LogRecord(logging::error) << "Tried to unsubscribe a node '" << nodePath << "' of device '" << id
                                << "' which is not found in the active device list.";
    }
    return;
  }
  PlaceholderMap map("device", entry->device);
  if (auto n = unitIndex(nodePath, boxcarSampleExpression()); n && *n < entry->boxcars.size()) {
    entry->boxcars[*n].subscribed = false;
  }
  if (auto n = unitIndex(nodePath, impedanceSampleExpression()); n && *n < entry->imps.size()) {
    entry->imps[*n].subscribed = false;
  }
  if (auto n = unitIndex(nodePath, demodSampleExpression())) {
    if (*n < entry->demods.size()) entry->demods[*n].subscribed = false;
    map.set("demod", std::to_string(*n));
    applyUnsubscribe(map.apply("/$device$/demods/$demod$/order"), kInternalSubscription);
  }
  map.set("grid", settings_.gridNode);
  applyUnsubscribe(map.apply("/$device$/$grid$"), kInternalSubscription);
}

double GeneralSweeper::probeMinTimeConstant(std::uint64_t demodIndex) {
  PlaceholderMap map("demod", std::to_string(demodIndex));
  double result = 0.0;
  for (DeviceEntry& entry : devices_.entries) {
    map.set("device", entry.device);
    const NodePath path(map.apply("/$device$/demods/$demod$/timeconstant"));
    const double previous = settings_.orderSetting != 0
                                ? DemodulatorFilter(static_cast<std::uint64_t>(settings_.orderSetting))
                                      .bandwidthNepToTc(settings_.bandwidth)
                                : session().getDouble(path);
    const auto write = [&](double value) {
      if (entry.isTq2) {
        session().setDouble(path, value);
        session().echoDevice(entry.device);
      } else {
        session().syncSetDouble(path, value);
      }
    };
    write(kProbeTimeConstant);
    const double readBack = session().getDouble(path);
    write(previous);
    result = std::max(result, readBack);
  }
  return result;
}

}  // namespace vantrel::detail
