// What an execute computes before the first point: parameter checks, the
// device survey (demodulators, impedance units, boxcars, oscillators), fast
// or slow mode, the filter order and bandwidths, the grid with its per-point
// plan (bandwidth, time constant, settling, sinc, averaging base), the scan
// order and a fresh run state.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include <boost/regex.hpp>

#include "api/common/NodePath.hpp"
#include "api/common/VQException.hpp"
#include "device/types/HwTimeConstant.hpp"
#include "event/VQEvent.hpp"
#include "logging/Logging.hpp"
#include "modules/common/math/DemodulatorFilter.hpp"
#include "modules/save/SaveDispatch.hpp"
#include "modules/sweeper/GeneralSweeper.hpp"
#include "modules/sweeper/SweepGrid.hpp"
#include "modules/sweeper/SweeperConstants.hpp"
#include "modules/sweeper/SweeperTexts.hpp"
#include "nodes/common/DeviceFamily.hpp"
#include "utils/ClassicRegex.hpp"
#include "utils/PlaceholderMap.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel::detail {

namespace {

constexpr std::int64_t kDefaultOrder = 4;
constexpr double kSlowRate = 0.01;
constexpr double kForcedRate = 200.0;
constexpr double kStartBandwidth = 2000.0;
constexpr double kSincLimit = 50.0;
constexpr double kNoOmegaLimit = 1e9;
constexpr double kStartNudge = 1.01;
constexpr double kOnePeriodBandwidth = 100.0;
constexpr double kOnePeriodSettling = 0.2;
constexpr double kImpedanceMinRate = 860000.0;
constexpr double kRangeStepTime = 0.08;
constexpr int kLearningPolls = 10;
constexpr auto kLearningPollTimeout = std::chrono::milliseconds(500);
constexpr std::size_t kFrequencyLimitRows = 8;
// Which oscillator each of the first eight demodulators runs on when a
// device has no oscselect nodes.
constexpr std::array<std::int64_t, 8> kTq2Oscillators = {0, 0, 0, 1, 1, 1, 0, 1};
constexpr std::array<std::int64_t, 8> kOtherOscillators = {0, 0, 0, 0, 1, 1, 1, 1};

bool isActive(const DemodInfo& d) { return d.subscribed || d.usedByImpedance; }

DemodulatorFilter filterOf(std::int64_t order) { return DemodulatorFilter(static_cast<std::uint64_t>(order)); }

// Calls work(entry, demod, map) for every demodulator of every device, the
// map naming the device and the demodulator's index.
template <class Work>
void forEachDemod(std::vector<DeviceEntry>& entries, Work&& work) {
  for (DeviceEntry& entry : entries) {
    PlaceholderMap map("device", entry.device);
    for (std::size_t i = 0; i < entry.demods.size(); ++i) {
      map.set("demod", std::to_string(i));
      work(entry, entry.demods[i], map);
    }
  }
}

// A leaf of the demodulator the map names.
NodePath demodNode(const PlaceholderMap& map, const char* leaf) {
  return NodePath(map.apply(std::string("/$device$/demods/$demod$/") + leaf));
}

// The frequency of the oscillator the demodulator runs on, on the map's device.
double oscillatorFrequencyOf(ClientSession& session, const DemodInfo& d, PlaceholderMap map) {
  map.set("osc", std::to_string(d.oscillator));
  return session.getDouble(NodePath(map.apply("/$device$/oscs/$osc$/freq")));
}

// Number of non-empty entries of a branch listing.
std::size_t countEntries(ClientSession& session, const std::string& branch) {
  std::size_t n = 0;
  for (const std::string& entry : session.listNodes(NodePaths(branch), 0)) n += entry.empty() ? 0 : 1;
  return n;
}

const boost::regex& gridOscillatorExpression() {
  static const auto& expression =
      *new const boost::regex(classicRegex<boost::regex>("oscs/[0-9]/freq", boost::regex::icase));
  return expression;
}

}  // namespace

std::uint32_t GeneralSweeper::timeConstantFamily() const {
  const std::uint32_t family =
      devices_.entries.empty() ? DEVICE_FAMILY_VRX : static_cast<std::uint32_t>(devices_.entries.front().deviceType);
  switch (family) {
    case DEVICE_FAMILY_TQ2:
    case DEVICE_FAMILY_VRX:
    case DEVICE_FAMILY_NK:
    case DEVICE_FAMILY_KPGEN: return family;
    default:
      // The simulated device and others realise time constants like VRX.
      return DEVICE_FAMILY_VRX;
  }
}

void GeneralSweeper::validateParameters() {
  if (settings_.device.empty()) VQ_THROW(VQAPIException(sweeper::texts::kDeviceNotSet));
  if (!(settings_.start < settings_.stop)) VQ_THROW(VQAPIException(sweeper::texts::kStartNotBelowStop));
  if (settings_.sampleCount < 2) VQ_THROW(VQAPIException(sweeper::texts::kTooFewSamples));
  if (settings_.settlingTime < 0) VQ_THROW(VQAPIException(sweeper::texts::kNegativeSettling));
}

void GeneralSweeper::countUnits() {
  for (DeviceEntry& entry : devices_.entries) {
    const PlaceholderMap map("device", entry.device);
    entry.demods.resize(countEntries(session(), map.apply("/$device$/demods")));
    entry.imps.resize(countEntries(session(), map.apply("/$device$/imps")));
    entry.boxcars.resize(countEntries(session(), map.apply("/$device$/boxcars")));
    for (DemodInfo& d : entry.demods) {
      DemodInfo fresh;
      fresh.onGridOscillator = d.onGridOscillator;
      fresh.subscribed = d.subscribed;
      d = fresh;
    }
    for (ImpedanceInfo& i : entry.imps) {
      ImpedanceInfo fresh;
      fresh.subscribed = i.subscribed;
      i = fresh;
    }
    for (BoxcarInfo& b : entry.boxcars) b.enabled = false;
  }
}

void GeneralSweeper::subscribeGridNodes() {
  for (DeviceEntry& entry : devices_.entries) {
    if (settings_.gridIsOscillator && entry.deviceType == DEVICE_FAMILY_KPGEN) {
      LogRecord(logging::status) << sweeper::texts::kKpgenDevice;
    } else if (!settings_.sincFilter) {
      continue;
    }
    if (settings_.gridNode.empty()) {
      LogRecord(logging::warning) << sweeper::texts::kEmptyGridNode;
      return;
    }
    PlaceholderMap map("device", entry.device);
    map.set("grid", settings_.gridNode);
    entry.gridPath = map.apply("/$device$/$grid$");
    applySubscribe(entry.gridPath, kInternalSubscription);
  }
}

void GeneralSweeper::surveyOscillators() {
  for (DeviceEntry& entry : devices_.entries) {
    entry.hasControlledDemod = false;
    if (plan_.fastMode) {
      std::vector<std::string> parts;
      std::size_t start = 0;
      while (start <= settings_.gridNode.size()) {
        const std::size_t end = std::min(settings_.gridNode.find('/', start), settings_.gridNode.size());
        if (end > start) parts.push_back(settings_.gridNode.substr(start, end - start));
        start = end + 1;
      }
      bool found = false;
      if (parts.size() >= 3 && !parts[1].empty() &&
          std::all_of(parts[1].begin(), parts[1].end(), [](char c) { return c >= '0' && c <= '9'; }) &&
          parts[1].size() < 10) {
        plan_.gridOscillator = std::stoll(parts[1]);
        found = true;
        LogRecord(logging::debug) << "Oscillator index " << plan_.gridOscillator << " for path " << settings_.gridNode;
      }
      if (!found) LogRecord(logging::warning) << "Oscillator index not found for path " << settings_.gridNode;
    }
    PlaceholderMap map("device", entry.device);
    try {
      for (std::size_t i = 0; i < entry.demods.size(); ++i) {
        DemodInfo& d = entry.demods[i];
        map.set("demod", std::to_string(i));
        d.oscillator = session().getInt(NodePath(map.apply("/$device$/demods/$demod$/oscselect")));
        d.onGridOscillator = plan_.fastMode && d.oscillator == plan_.gridOscillator;
        entry.hasControlledDemod = entry.hasControlledDemod || (d.onGridOscillator && d.subscribed);
      }
    } catch (const VQAPIException&) {
      const auto& table = entry.deviceType == DEVICE_FAMILY_TQ2 ? kTq2Oscillators : kOtherOscillators;
      if (entry.deviceType != DEVICE_FAMILY_TQ2) LogRecord(logging::error) << sweeper::texts::kNoOscselect;
      for (std::size_t k = 0; k < entry.demods.size(); ++k) {
        DemodInfo& d = entry.demods[k];
        d.oscillator = plan_.gridOscillator;
        // Demodulators beyond the table run on no known oscillator.
        d.onGridOscillator = plan_.fastMode && k < table.size() && table[k] == plan_.gridOscillator;
        entry.hasControlledDemod = entry.hasControlledDemod || (d.onGridOscillator && d.subscribed);
      }
    }
    impedancePass(entry);
  }
}

void GeneralSweeper::impedancePass(DeviceEntry& entry) {
  plan_.twoTerminalImpedance = false;
  PlaceholderMap map("device", entry.device);
  try {
    for (std::size_t k = 0; k < entry.imps.size(); ++k) {
      ImpedanceInfo& unit = entry.imps[k];
      map.set("imp", std::to_string(k));
      const auto readInt = [&](const char* leaf) {
        return session().getInt(NodePath(map.apply(std::string("/$device$/imps/$imp$/") + leaf)));
      };
      unit.enabled = readInt("enable") == 1;
      if (!unit.subscribed) continue;
      const std::int64_t o = readInt("demod/oscselect");
      const std::int64_t v = readInt("voltage/demodselect");
      const std::int64_t c = readInt("current/demodselect");
      const std::int64_t m = readInt("mode");
      plan_.twoTerminalImpedance = plan_.twoTerminalImpedance || m == 1;
      const auto demodCount = static_cast<std::int64_t>(entry.demods.size());
      bool a = false, b = false;
      if (m == 0 && v >= 0 && v < demodCount) {
        DemodInfo& d = entry.demods[static_cast<std::size_t>(v)];
        a = plan_.fastMode && o == d.oscillator;
        d.onGridOscillator = d.onGridOscillator || a;
        d.usedByImpedance = true;
      }
      if (c >= 0 && c < demodCount) {
        DemodInfo& d = entry.demods[static_cast<std::size_t>(c)];
        b = plan_.fastMode && o == d.oscillator;
        d.onGridOscillator = d.onGridOscillator || b;
        d.usedByImpedance = true;
        // The unit's samples confirm a swept frequency only through its
        // current demodulator, whose frequency follows the demodulator's own
        // oscillator. Off the swept oscillator it would hold every point for
        // ever, so it does not count as controlled: another controlled
        // demodulator confirms, or the sweep sets synchronously.
        if (!plan_.fastMode || d.oscillator == plan_.gridOscillator) {
          entry.hasControlledDemod = true;
        } else {
          LogRecord(logging::warning) << sweeper::texts::impedanceOffSweptOscillator(k, entry.device, c, d.oscillator,
                                                                                     plan_.gridOscillator);
        }
      }
      unit.onGridOscillator = plan_.fastMode && b && (m != 0 || a);
      unit.demodRate = session().getDouble(NodePath(map.apply("/$device$/imps/$imp$/demod/rate")));
      unit.currentDemod = c;
    }
  } catch (const VQAPIException&) {
    LogRecord(logging::warning) << sweeper::texts::kImpedanceRegisters;
  }
}

void GeneralSweeper::prepareActiveDemods(bool& anyActive, std::int64_t& order) {
  anyActive = false;
  std::optional<std::int64_t> firstDeviceOrder;
  for (DeviceEntry& entry : devices_.entries) {
    auto it = std::find_if(entry.demods.begin(), entry.demods.end(), isActive);
    if (it == entry.demods.end()) continue;
    const auto index = static_cast<std::uint64_t>(it - entry.demods.begin());
    if (!anyActive && settings_.orderSetting == 0) {
      PlaceholderMap map("device", entry.device);
      map.set("demod", std::to_string(index));
      firstDeviceOrder = session().getInt(NodePath(map.apply("/$device$/demods/$demod$/order")));
    }
    anyActive = true;
    if (devices_.minTimeConstant == 0.0 && settings_.bandwidthControl != sweeper::kManualBandwidth) {
      devices_.minTimeConstant = probeMinTimeConstant(index);
    }
  }
  if (settings_.orderSetting != 0) {
    order = settings_.orderSetting;
  } else if (firstDeviceOrder) {
    order = *firstDeviceOrder == 0 ? kDefaultOrder : *firstDeviceOrder;
  } else {
    order = kDefaultOrder;
  }
  if (order <= 0) VQ_THROW(VQAPIException(sweeper::texts::kOrderNotPositive));
}

void GeneralSweeper::planBandwidth(bool anyActive) {
  const std::int64_t n = plan_.filterOrder;
  plan_.omegaFactor = settings_.omegaSuppression > 0
                          ? 1.0 / std::sqrt(std::pow(10.0, settings_.omegaSuppression / (10.0 * n)) - 1.0)
                          : kNoOmegaLimit;
  if (plan_.fastMode && settings_.bandwidthControl != sweeper::kManualBandwidth) {
    setFastDemodRates(anyActive);
  } else if (settings_.bandwidthControl == sweeper::kManualBandwidth) {
    adoptManualBandwidth();
  } else {
    if (!(settings_.bandwidth > 0) || settings_.bandwidthControl == sweeper::kAutoBandwidth) {
      chooseAutoBandwidth();
    } else {
      chooseSincForFixedBandwidth();
    }
    writeBandwidthToDemods();
  }
  LogRecord(logging::debug) << "Sweep fast: " << plan_.fastMode << ", bandwidth control: " << settings_.bandwidthControl
                            << ", bw: " << settings_.bandwidth;
  surveyDemodFilters();
  limitBandwidthByOrder();
}

void GeneralSweeper::setFastDemodRates(bool anyActive) {
  const std::int64_t n = plan_.filterOrder;
  bool fastEnough = false;
  forEachDemod(devices_.entries, [&](DeviceEntry&, DemodInfo& d, PlaceholderMap& map) {
    if (isActive(d)) session().setInt(demodNode(map, "order"), n);
    d.rate = session().getDouble(demodNode(map, "rate"));
    d.order = n;
    if (isActive(d) && d.rate > kSlowRate) fastEnough = true;
  });
  if (anyActive && !fastEnough) {
    LogRecord(logging::warning) << sweeper::texts::kSlowRates;
    forEachDemod(devices_.entries, [&](DeviceEntry&, DemodInfo& d, PlaceholderMap& map) {
      if (!isActive(d)) return;
      session().setDouble(demodNode(map, "rate"), kForcedRate);
      d.rate = kForcedRate;
    });
  }
}

void GeneralSweeper::adoptManualBandwidth() {
  double maxTc = devices_.minTimeConstant;
  std::int64_t order = plan_.filterOrder;
  double maxSettle = 0.0;
  forEachDemod(devices_.entries, [&](DeviceEntry&, DemodInfo& d, PlaceholderMap& map) {
    if (!isActive(d)) return;
    const double tc = session().getDouble(demodNode(map, "timeconstant"));
    const double rate = session().getDouble(demodNode(map, "rate"));
    const std::int64_t o = session().getInt(demodNode(map, "order"));
    const double f = filterOf(std::clamp<std::int64_t>(o, 1, 8)).settlingTimeFactor(settings_.settlingInaccuracy);
    if (tc > maxTc) order = o;
    d.rate = rate;
    if (f * tc > maxSettle) {
      maxSettle = f * tc;
      plan_.settlingFactor = f;
    }
    maxTc = std::max(tc, maxTc);
  });
  // Shown to the caller only: feeding it back into the inaccuracy would
  // tighten the settling on every execution.
  if (settings_.settlingTc != plan_.settlingFactor) {
    settings_.settlingTc = plan_.settlingFactor;
    paramNodes_.settlingTc->setSilent(plan_.settlingFactor);
  }
  if (maxTc == 0.0) LogRecord(logging::error) << sweeper::texts::kZeroTimeConstant;
  settings_.bandwidth = filterOf(std::clamp<std::int64_t>(order, 1, 8)).tcToBandwidthNep(maxTc);
}

void GeneralSweeper::chooseAutoBandwidth() {
  const DemodulatorFilter filter = filterOf(plan_.filterOrder);
  const double factor3dB = filter.bandwidth3dBFactor();
  settings_.bandwidth = kStartBandwidth;
  forEachDemod(devices_.entries, [&](DeviceEntry&, DemodInfo& d, PlaceholderMap& map) {
    if (!isActive(d)) return;
    const double f = oscillatorFrequencyOf(session(), d, map);
    if (!(f > 0)) return;
    double limit = filter.bandwidth3dBToNep(plan_.omegaFactor * f * factor3dB);
    if (d.usedByImpedance) {
      d.sinc = session().getInt(demodNode(map, "sinc")) == 1;
      if (d.sinc) limit = std::min(kSincLimit, f);
    } else {
      const bool sinc = f < kSincLimit && settings_.sincFilter;
      if (sinc) limit = std::min(f, kSincLimit);
      d.sinc = sinc;
      session().setInt(demodNode(map, "sinc"), sinc ? 1 : 0);
    }
    settings_.bandwidth = std::min(limit, settings_.bandwidth);
  });
}

void GeneralSweeper::chooseSincForFixedBandwidth() {
  const DemodulatorFilter filter = filterOf(plan_.filterOrder);
  const double factor3dB = filter.bandwidth3dBFactor();
  forEachDemod(devices_.entries, [&](DeviceEntry&, DemodInfo& d, PlaceholderMap& map) {
    if (!isActive(d)) return;
    const double f = oscillatorFrequencyOf(session(), d, map);
    if (!(f > 0)) return;
    if (d.usedByImpedance) {
      d.sinc = session().getInt(demodNode(map, "sinc")) == 1;
    } else {
      d.sinc =
          settings_.bandwidth > filter.bandwidth3dBToNep(f * plan_.omegaFactor * factor3dB) && settings_.sincFilter;
      session().setInt(demodNode(map, "sinc"), d.sinc ? 1 : 0);
    }
  });
}

void GeneralSweeper::writeBandwidthToDemods() {
  const std::int64_t n = plan_.filterOrder;
  const double tc = filterOf(n).bandwidthNepToTc(settings_.bandwidth);
  forEachDemod(devices_.entries, [&](DeviceEntry&, DemodInfo& d, PlaceholderMap& map) {
    if (isActive(d)) {
      session().setInt(demodNode(map, "order"), n);
      session().setDouble(demodNode(map, "timeconstant"), tc);
    }
    d.rate = session().getDouble(demodNode(map, "rate"));
    d.order = n;
  });
}

void GeneralSweeper::surveyDemodFilters() {
  plan_.minHarmonic = UINT32_MAX;
  plan_.harmonicSeen = false;
  plan_.anySinc = false;
  run_.sincActive = false;
  plan_.minRate = 1e6;
  forEachDemod(devices_.entries, [&](DeviceEntry& entry, DemodInfo& d, PlaceholderMap& map) {
    const std::size_t index = static_cast<std::size_t>(&d - entry.demods.data());
    if (isActive(d)) {
      d.timeConstant = session().getDouble(demodNode(map, "timeconstant"));
      const std::int64_t o = session().getInt(demodNode(map, "order"));
      const std::int64_t h = session().getInt(demodNode(map, "harmonic"));
      const std::int64_t s = session().getInt(demodNode(map, "sinc"));
      d.bandwidth = filterOf(std::clamp<std::int64_t>(o, 1, 8)).tcToBandwidthNep(d.timeConstant);
      d.sinc = s == 1;
      d.harmonic = h;
      d.order = o;
      if (settings_.bandwidthControl != sweeper::kManualBandwidth && plan_.fastMode) {
        session().setInt(demodNode(map, "sinc"), 0);
        d.sinc = false;
      } else {
        plan_.anySinc = plan_.anySinc || s != 0;
        if (d.onGridOscillator) run_.sincActive = run_.sincActive || plan_.anySinc;
      }
      plan_.minRate = std::min(d.rate, plan_.minRate);
      if (h >= 0 && static_cast<std::uint64_t>(h) < plan_.minHarmonic) {
        plan_.harmonicSeen = true;
        plan_.minHarmonic = static_cast<std::uint64_t>(h);
      }
    }
    LogRecord(logging::debug) << "D" << index << " " << entry.device << ": subscribed=" << d.subscribed
                              << ", active=" << d.onGridOscillator << ", sinc=" << d.sinc << ", harm=" << d.harmonic
                              << ", order=" << d.order << ", rate=" << d.rate << ", tc=" << d.timeConstant;
  });
}

void GeneralSweeper::limitBandwidthByOrder() {
  for (std::int64_t order = 1; order <= 8; ++order) {
    double limit = filterOf(order).tcToBandwidthNep(devices_.minTimeConstant);
    if (settings_.bandwidthControl == sweeper::kAutoBandwidth) limit = std::min(limit, settings_.maxBandwidth);
    plan_.maxBandwidthByOrder[order - 1] = limit;
  }
}

void GeneralSweeper::boxcarPass(bool& boxcarOnGrid, std::int64_t& gridBoxcarPeriods, double& boxcarTime) {
  boxcarOnGrid = false;
  gridBoxcarPeriods = 0;
  boxcarTime = 0.0;
  try {
    for (DeviceEntry& entry : devices_.entries) {
      PlaceholderMap map("device", entry.device);
      for (std::size_t m = 0; m < entry.boxcars.size(); ++m) {
        BoxcarInfo& boxcar = entry.boxcars[m];
        if (!boxcar.subscribed) continue;
        map.set("boxcar", std::to_string(m));
        boxcar.enabled = session().getInt(NodePath(map.apply("/$device$/boxcars/$boxcar$/enable"))) == 1;
        const std::int64_t p = session().getInt(NodePath(map.apply("/$device$/boxcars/$boxcar$/periods")));
        const std::int64_t o = session().getInt(NodePath(map.apply("/$device$/boxcars/$boxcar$/oscselect")));
        map.set("osc", std::to_string(o));
        const double f = session().getDouble(NodePath(map.apply("/$device$/oscs/$osc$/freq")));
        if (plan_.fastMode && o == plan_.gridOscillator) {
          boxcarOnGrid = true;
          gridBoxcarPeriods = p;
        } else if (f > 0) {
          boxcarTime = std::max(2.0 * static_cast<double>(p) / f, boxcarTime);
        }
        if (!boxcar.enabled) LogRecord(logging::warning) << "Boxcar " << m << " is subscribed but not enabled.";
      }
    }
  } catch (const VQAPIException&) {
    LogRecord(logging::warning) << sweeper::texts::kBoxcarRegisters;
  }
}

void GeneralSweeper::planPoints(bool anyActive, bool boxcarOnGrid, std::int64_t gridBoxcarPeriods, double boxcarTime) {
  points_.estimatedDuration = 0.0;
  if (anyActive) {
    points_.sampleTime = static_cast<double>(settings_.averagingSamples) / plan_.minRate;
  } else {
    points_.sampleTime =
        (plan_.fastMode ? 0.015 : 0.1) + 0.005 + 0.001 * static_cast<double>(settings_.bandwidthControl);
  }
  const HwTimeConstant converter(timeConstantFamily());
  points_.sincTime = 0.0;
  if (!plan_.fastMode) {
    for (DeviceEntry& entry : devices_.entries) {
      PlaceholderMap map("device", entry.device);
      for (std::size_t i = 0; i < entry.demods.size(); ++i) {
        const DemodInfo& d = entry.demods[i];
        if (!d.subscribed || !d.sinc) continue;
        map.set("demod", std::to_string(i));
        const std::int64_t o = session().getInt(NodePath(map.apply("/$device$/demods/$demod$/oscselect")));
        const std::int64_t h = session().getInt(NodePath(map.apply("/$device$/demods/$demod$/harmonic")));
        map.set("osc", std::to_string(o));
        const double f = session().getDouble(NodePath(map.apply("/$device$/oscs/$osc$/freq")));
        if (f > 0 && h > 0) points_.sincTime = std::max(1.0 / (f * static_cast<double>(h)), points_.sincTime);
      }
    }
  }
  const std::int64_t n = plan_.filterOrder;
  const DemodulatorFilter filter = filterOf(n);
  const double factor3dB = filter.bandwidth3dBFactor();
  const double harmonic = plan_.harmonicSeen ? static_cast<double>(plan_.minHarmonic) : 1.0;
  for (std::size_t i = 0; i < points_.grid.size(); ++i) {
    bool sincAct = plan_.fastMode && plan_.anySinc;
    double bw = settings_.bandwidth;
    const double f = plan_.harmonicSeen ? points_.grid[i] * static_cast<double>(plan_.minHarmonic) : points_.grid[i];
    if (plan_.fastMode && settings_.bandwidthControl == sweeper::kAutoBandwidth) {
      bw = filter.bandwidth3dBToNep(plan_.omegaFactor * f * factor3dB);
      if (settings_.sincFilter && f < kSincLimit) {
        bw = std::min(kSincLimit, f);
        sincAct = true;
      } else if (!settings_.bandwidthOverlap) {
        const double spacing = i == 0 ? points_.grid[1] - points_.grid[0] : points_.grid[i] - points_.grid[i - 1];
        bw = std::min(bw, spacing * 0.5 * harmonic);
      }
    }
    if (plan_.fastMode && settings_.bandwidthControl == sweeper::kFixedBandwidth && settings_.sincFilter && f != 0) {
      sincAct = sincAct || bw > filter.bandwidth3dBToNep(plan_.omegaFactor * f * factor3dB);
    }
    double tc = filter.bandwidthNepToTc(std::min(plan_.maxBandwidthByOrder[n - 1], bw));
    tc = converter.fromRegister(converter.toRegister(tc));
    points_.bandwidth.push_back(filter.tcToBandwidthNep(tc));
    points_.timeConstant.push_back(tc);
    const double period = f == 0 ? 0.0 : 1.0 / f;
    const double base = sincAct ? period : points_.sincTime;
    points_.averagingTc.push_back(anyActive ? std::max(base, tc) : 0.0);
    const double s1 = std::max({boxcarOnGrid ? 2.0 * static_cast<double>(gridBoxcarPeriods) * period : 0.0, boxcarTime,
                                settings_.settlingTime});
    points_.settlingTime.push_back(anyActive ? std::max(s1, tc * plan_.settlingFactor + 2.0 * base) : s1);
    points_.sinc.push_back(sincAct ? 1 : 0);
    points_.onePeriod.push_back(0);
    points_.estimatedDuration += settings_.averagingTc * points_.averagingTc.back() + points_.settlingTime.back();
  }
}

void GeneralSweeper::impedanceAutoRangePass() {
  plan_.impedanceAutoRange = false;
  plan_.currentInputsLow = true;
  plan_.voltageInputsLow = true;
  plan_.impedanceRangeControl = false;
  plan_.onePeriodImpedance = false;
  double minRate = kImpedanceMinRate;
  try {
    for (DeviceEntry& entry : devices_.entries) {
      PlaceholderMap map("device", entry.device);
      for (std::size_t k = 0; k < entry.imps.size(); ++k) {
        const ImpedanceInfo& unit = entry.imps[k];
        if (!unit.enabled || !unit.subscribed) continue;
        map.set("imp", std::to_string(k));
        const auto readInt = [&](const char* leaf) {
          return session().getInt(NodePath(map.apply(std::string("/$device$/imps/$imp$/") + leaf)));
        };
        const std::int64_t r = readInt("auto/inputrange");
        const std::int64_t ci = readInt("current/inputselect");
        const std::int64_t vi = readInt("voltage/inputselect");
        plan_.impedanceAutoRange = plan_.impedanceAutoRange || r == 1;
        plan_.impedanceRangeControl = plan_.impedanceRangeControl || r != 0;
        plan_.currentInputsLow = plan_.currentInputsLow && ci < 8;
        plan_.voltageInputsLow = plan_.voltageInputsLow && vi < 8;
        const std::int64_t e = readInt("oneperiod/enable");
        if (e == 1 && unit.currentDemod >= 0 && static_cast<std::size_t>(unit.currentDemod) < entry.demods.size()) {
          minRate = std::min(entry.demods[static_cast<std::size_t>(unit.currentDemod)].rate, minRate);
        }
        plan_.onePeriodImpedance = plan_.onePeriodImpedance || e == 1;
      }
      if (plan_.fastMode && plan_.impedanceAutoRange) {
        LogRecord(logging::status) << "Found impedance in auto range mode. Will set invalidation time to "
                                   << kRangeStepTime << "s.";
        for (const char* leaf :
             {"/$device$/raw/sigins/0/rangestep/invalidatetime", "/$device$/raw/currins/0/rangestep/invalidatetime",
              "/$device$/raw/sigins/0/rangestep/minacquisitiontime",
              "/$device$/raw/currins/0/rangestep/minacquisitiontime"}) {
          session().setDouble(NodePath(map.apply(leaf)), kRangeStepTime);
        }
      }
    }
  } catch (const VQAPIException&) {
    LogRecord(logging::warning) << sweeper::texts::kImpedanceRegisters;
    return;
  }
  if (plan_.onePeriodImpedance) applyOnePeriod(minRate);
}

void GeneralSweeper::readFrequencyLimits() {
  if (!plan_.impedanceRangeControl || devices_.entries.empty()) return;
  plan_.frequencyLimits.clear();
  PlaceholderMap map("device", devices_.entries.front().device);
  map.set("terminals", plan_.twoTerminalImpedance ? "freqlimit2T" : "freqlimit4T");
  try {
    for (std::size_t i = 0; i < kFrequencyLimitRows; ++i) {
      map.set("index", std::to_string(i));
      const double r = session().getDouble(NodePath(map.apply("/$device$/system/impedance/$terminals$/$index$/range")));
      const double f = session().getDouble(NodePath(map.apply("/$device$/system/impedance/$terminals$/$index$/freq")));
      plan_.frequencyLimits.emplace_back(r, f);
    }
  } catch (const VQAPIException&) {
    LogRecord(logging::warning) << sweeper::texts::kFrequencyLimitRegisters;
    plan_.frequencyLimits.assign(kFrequencyLimitRows, {0.0, 0.0});
    std::size_t at = 0;
    plan_.frequencyLimits[at++] = {0.01, 1e7};
    plan_.frequencyLimits[at++] = {0.001, 1e6};
    if (plan_.twoTerminalImpedance) plan_.frequencyLimits[at++] = {1e-4, 5e4};
    plan_.frequencyLimits[at] = {1e-5, 1000};
    LogRecord(logging::status) << sweeper::texts::kStandardFrequencyLimits;
  }
}

void GeneralSweeper::applyOnePeriod(double minRate) {
  if (!plan_.onePeriodImpedance) return;
  for (std::size_t u = 0; u < points_.grid.size(); ++u) {
    const double value = points_.grid[u];
    // Below the floor, or more than 999 samples per period of the signal.
    if (!tooManySteps(value, minRate)) continue;
    points_.estimatedDuration -= settings_.averagingTc * points_.averagingTc[u];
    points_.estimatedDuration -= points_.settlingTime[u];
    replanOnePeriodPoint(u);
    points_.estimatedDuration += settings_.averagingTc * points_.averagingTc[u];
    points_.estimatedDuration += points_.settlingTime[u];
    if (value > sweeper::kOnePeriodFloor) points_.estimatedDuration += 1.0 / value;
  }
}

void GeneralSweeper::replanOnePeriodPoint(std::size_t u) {
  const DemodulatorFilter filter = filterOf(plan_.filterOrder);
  points_.sinc.at(u) = 0;
  points_.onePeriod.at(u) = 1;
  if (settings_.bandwidthControl == sweeper::kAutoBandwidth) {
    const double b = std::min(settings_.maxBandwidth, kOnePeriodBandwidth);
    points_.bandwidth[u] = filter.bandwidth3dBToNep(b);
    points_.timeConstant[u] = filter.tcToBandwidth3dB(b);
  }
  if (settings_.filterMode == 0) {
    points_.settlingTime[u] = kOnePeriodSettling;
    points_.averagingTc[u] = 0.0;
  } else {
    points_.settlingTime[u] =
        std::max({kOnePeriodSettling, settings_.settlingTime,
                  filter.settlingTimeFactor(settings_.settlingInaccuracy) * points_.timeConstant[u]});
    points_.averagingTc[u] = points_.timeConstant[u];
  }
}

void GeneralSweeper::applyScanTransform() {
  sweeper::applyScanTransform(points_.grid, settings_.scanMode);
  sweeper::applyScanTransform(points_.bandwidth, settings_.scanMode);
  sweeper::applyScanTransform(points_.timeConstant, settings_.scanMode);
  sweeper::applyScanTransform(points_.settlingTime, settings_.scanMode);
  sweeper::applyScanTransform(points_.sinc, settings_.scanMode);
  sweeper::applyScanTransform(points_.onePeriod, settings_.scanMode);
  sweeper::applyScanTransform(points_.averagingTc, settings_.scanMode);
  if (settings_.scanMode == sweeper::kScanBidirectional) points_.estimatedDuration *= 2.0;
  points_.scanOrder = sweeper::makeScanOrder(points_.grid.size(), settings_.scanMode);
}

void GeneralSweeper::resetRunState() {
  const std::size_t n = points_.grid.size();
  run_.appliedTimestamps.assign(n, 0);
  run_.settledTimestamps.assign(n, 0);
  run_.pointDone.assign(n, 0);
  run_.sweepsDone = 0;
  run_.state = SweepState::Advance;
  run_.scanPosition = 0;
  run_.currentPoint = points_.scanOrder.empty() ? 0 : points_.scanOrder[0];
  run_.pointsStarted = 0;
  run_.lastTriggerBits = 0;
  run_.lastTriggerTimestamp = 0;
  run_.lastTimeConstant = std::numeric_limits<double>::quiet_NaN();
  progress_.fraction.store(0.0);
}

void GeneralSweeper::nudgeStartValue() {
  if (!plan_.fastMode || points_.grid.empty()) return;
  for (DeviceEntry& entry : devices_.entries) {
    PlaceholderMap map("device", entry.device);
    map.set("grid", settings_.gridNode);
    const NodePath path(map.apply("/$device$/$grid$"));
    const double v = session().getDouble(path);
    run_.lastAppliedValue = v;
    if (entry.frequencyResolution > std::abs(points_.grid[run_.currentPoint] - v)) {
      session().setDouble(path, points_.grid[run_.currentPoint] * kStartNudge);
    }
  }
}

void GeneralSweeper::learnPaths() {
  if (plan_.fastMode) return;
  VQEvent& event = *signals_.event;
  for (int i = 0; i < kLearningPolls; ++i) {
    // A command posted meanwhile is carried out first (its caller waits at
    // most 5 s); the learning starts again in the next step.
    if (commandWaiting()) {
      plan_.learnPending = true;
      return;
    }
    session().poll(event, kLearningPollTimeout);
    if (!isEventFilled(event)) continue;
    const std::string path = lowerCaseEventPath(event);
    if (signals_.byPath.count(path) != 0) continue;
    std::shared_ptr<EventStatistics> created;
    updateStatsList(path, created);
  }
}

void GeneralSweeper::resetState() {
  LogRecord(logging::debug) << "Sweep execute, averaging " << settings_.averagingSamples << " samples "
                            << settings_.averagingTime << " s or " << settings_.averagingTc << " x tc, settling "
                            << settings_.settlingTime << "s or " << settings_.settlingTc << " x tc ("
                            << settings_.settlingInaccuracy << ")";
  plan_.ready = false;
  validateParameters();
  countUnits();
  subscribeGridNodes();
  chooseSweepMode();
  bool anyActive = false;
  std::int64_t order = kDefaultOrder;
  prepareActiveDemods(anyActive, order);
  startImpedanceSuppression();
  // Orders above 8 are refused by the filter functions.
  plan_.filterOrder = order;
  plan_.settlingFactor = filterOf(order).settlingTimeFactor(settings_.settlingInaccuracy);
  planBandwidth(anyActive);
  planGrid(anyActive);
  resetRunState();
  startImpedanceSuppression();
  nudgeStartValue();
  echoAllDevices();
  startResults();
  // The learning polls and then the estimate (which starts an autonomous
  // AWG, after the learning as before) follow in the next step.
  plan_.ready = true;
}

void GeneralSweeper::chooseSweepMode() {
  plan_.fastMode = !settings_.awgAutonomous && boost::regex_match(settings_.gridNode, gridOscillatorExpression());
  surveyOscillators();
  const bool controlled = std::any_of(devices_.entries.begin(), devices_.entries.end(),
                                      [](const DeviceEntry& e) { return e.hasControlledDemod; });
  if (!plan_.fastMode) {
    LogRecord(logging::status) << sweeper::texts::kSlowModeNotOscillator;
  } else if (!controlled) {
    plan_.fastMode = false;
    LogRecord(logging::warning) << sweeper::texts::kSlowModeNoControlled;
  }
}

void GeneralSweeper::startImpedanceSuppression() {
  for (DeviceEntry& entry : devices_.entries) {
    if (plan_.fastMode && !entry.imps.empty()) applyImpedanceSuppression(entry, 0);
  }
}

void GeneralSweeper::planGrid(bool anyActive) {
  points_.grid = sweeper::makeGrid(settings_.start, settings_.stop, settings_.sampleCount, settings_.xMapping == 1);
  plan_.logSweepAutoBandwidth = settings_.xMapping == 1 && settings_.bandwidthControl == sweeper::kAutoBandwidth;
  for (auto* v : {&points_.bandwidth, &points_.timeConstant, &points_.settlingTime, &points_.averagingTc}) v->clear();
  points_.sinc.clear();
  points_.onePeriod.clear();
  bool boxcarOnGrid = false;
  std::int64_t gridBoxcarPeriods = 0;
  double boxcarTime = 0.0;
  boxcarPass(boxcarOnGrid, gridBoxcarPeriods, boxcarTime);
  planPoints(anyActive, boxcarOnGrid, gridBoxcarPeriods, boxcarTime);
  impedanceAutoRangePass();
  readFrequencyLimits();
  LogRecord(logging::debug) << "Used settlingTimeFactor " << plan_.settlingFactor;
  applyScanTransform();
}

void GeneralSweeper::startResults() {
  {
    std::lock_guard<std::mutex> lock(results_.mutex);
    if (results_.tree.anyNodeEmpty() || (!results_.tree.empty() && results_.tree.allRecordsComplete()))
      results_.tree.startNewRecords();
    results_.tree.trimHistory(historyLength_);
  }
  signals_.byPath.clear();
  plan_.learnPending = true;
}

void GeneralSweeper::startEstimate() {
  bool notAwg = true;
  if (settings_.awgControl) {
    restartAwg();
    notAwg = !settings_.awgControl;
  }
  progress_.awgControlled.store(settings_.awgControl);
  points_.estimatedDuration += static_cast<double>(points_.grid.size()) * points_.sampleTime;
  progress_.remainingTime.store(points_.estimatedDuration);
  paramNodes_.remainingTime->set(points_.estimatedDuration);
  if (notAwg) {
    progress_.speedFactor.store(1.0);
    progress_.sweepStartTime = steadyNowNs();
    progress_.lastEstimateTime.store(progress_.sweepStartTime);
  }
}

}  // namespace vantrel::detail
