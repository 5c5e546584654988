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

// Number of non-empty entries of a branch listing.
std::size_t countEntries(ClientSession& session, const std::string& branch) {
  std::size_t n = 0;
  for (const std::string& entry : session.listNodes(NodePaths(branch), 0)) n += entry.empty() ? 0 : 1;
  return n;
}

const boost::regex& gridOscillatorExpression() {
  static const boost::regex expression("oscs/[0-9]/freq", boost::regex::icase);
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
    if (fastMode_) {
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
        gridOscillator_ = std::stoll(parts[1]);
        found = true;
        LogRecord(logging::debug) << "Oscillator index " << gridOscillator_ << " for path " << settings_.gridNode;
      }
      if (!found) LogRecord(logging::warning) << "Oscillator index not found for path " << settings_.gridNode;
    }
    PlaceholderMap map("device", entry.device);
    try {
      for (std::size_t i = 0; i < entry.demods.size(); ++i) {
        DemodInfo& d = entry.demods[i];
        map.set("demod", std::to_string(i));
        d.oscillator = session().getInt(NodePath(map.apply("/$device$/demods/$demod$/oscselect")));
        d.onGridOscillator = fastMode_ && d.oscillator == gridOscillator_;
        entry.hasControlledDemod = entry.hasControlledDemod || (d.onGridOscillator && d.subscribed);
      }
    } catch (const VQAPIException&) {
      const auto& table = entry.deviceType == DEVICE_FAMILY_TQ2 ? kTq2Oscillators : kOtherOscillators;
      if (entry.deviceType != DEVICE_FAMILY_TQ2) LogRecord(logging::error) << sweeper::texts::kNoOscselect;
      for (std::size_t k = 0; k < entry.demods.size(); ++k) {
        DemodInfo& d = entry.demods[k];
        d.oscillator = gridOscillator_;
        // Demodulators beyond the table run on no known oscillator.
        d.onGridOscillator = fastMode_ && k < table.size() && table[k] == gridOscillator_;
        entry.hasControlledDemod = entry.hasControlledDemod || (d.onGridOscillator && d.subscribed);
      }
    }
    impedancePass(entry);
  }
}

void GeneralSweeper::impedancePass(DeviceEntry& entry) {
  twoTerminalImpedance_ = false;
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
      twoTerminalImpedance_ = twoTerminalImpedance_ || m == 1;
      const auto demodCount = static_cast<std::int64_t>(entry.demods.size());
      bool a = false, b = false;
      if (m == 0 && v >= 0 && v < demodCount) {
        DemodInfo& d = entry.demods[static_cast<std::size_t>(v)];
        a = fastMode_ && o == d.oscillator;
        d.onGridOscillator = d.onGridOscillator || a;
        d.usedByImpedance = true;
      }
      if (c >= 0 && c < demodCount) {
        DemodInfo& d = entry.demods[static_cast<std::size_t>(c)];
        b = fastMode_ && o == d.oscillator;
        d.onGridOscillator = d.onGridOscillator || b;
        d.usedByImpedance = true;
        // The unit's samples confirm a swept frequency only through its
        // current demodulator, whose frequency follows the demodulator's own
        // oscillator. Off the swept oscillator it would hold every point for
        // ever, so it does not count as controlled: another controlled
        // demodulator confirms, or the sweep sets synchronously.
        if (!fastMode_ || d.oscillator == gridOscillator_) {
          entry.hasControlledDemod = true;
        } else {
          LogRecord(logging::warning) << sweeper::texts::impedanceOffSweptOscillator(k, entry.device, c, d.oscillator,
                                                                                     gridOscillator_);
        }
      }
      unit.onGridOscillator = fastMode_ && b && (m != 0 || a);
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
  const std::int64_t n = filterOrder_;
  const DemodulatorFilter filter = filterOf(n);
  const double factor3dB = filter.bandwidth3dBFactor();
  omegaFactor_ = settings_.omegaSuppression > 0
                     ? 1.0 / std::sqrt(std::pow(10.0, settings_.omegaSuppression / (10.0 * n)) - 1.0)
                     : kNoOmegaLimit;
  const auto forEachDemod = [&](auto&& work) {
    for (DeviceEntry& entry : devices_.entries) {
      PlaceholderMap map("device", entry.device);
      for (std::size_t i = 0; i < entry.demods.size(); ++i) {
        map.set("demod", std::to_string(i));
        work(entry, entry.demods[i], map);
      }
    }
  };
  const auto node = [](const PlaceholderMap& map, const char* leaf) {
    return NodePath(map.apply(std::string("/$device$/demods/$demod$/") + leaf));
  };
  const auto oscillatorFrequency = [&](const DemodInfo& d, PlaceholderMap map) {
    map.set("osc", std::to_string(d.oscillator));
    return session().getDouble(NodePath(map.apply("/$device$/oscs/$osc$/freq")));
  };
  if (fastMode_ && settings_.bandwidthControl != sweeper::kManualBandwidth) {
    bool fastEnough = false;
    forEachDemod([&](DeviceEntry&, DemodInfo& d, PlaceholderMap& map) {
      if (isActive(d)) session().setInt(node(map, "order"), n);
      d.rate = session().getDouble(node(map, "rate"));
      d.order = n;
      if (isActive(d) && d.rate > kSlowRate) fastEnough = true;
    });
    if (anyActive && !fastEnough) {
      LogRecord(logging::warning) << sweeper::texts::kSlowRates;
      forEachDemod([&](DeviceEntry&, DemodInfo& d, PlaceholderMap& map) {
        if (!isActive(d)) return;
        session().setDouble(node(map, "rate"), kForcedRate);
        d.rate = kForcedRate;
      });
    }
  } else if (settings_.bandwidthControl == sweeper::kManualBandwidth) {
    double maxTc = devices_.minTimeConstant;
    std::int64_t order = n;
    double maxSettle = 0.0;
    forEachDemod([&](DeviceEntry&, DemodInfo& d, PlaceholderMap& map) {
      if (!isActive(d)) return;
      const double tc = session().getDouble(node(map, "timeconstant"));
      const double rate = session().getDouble(node(map, "rate"));
      const std::int64_t o = session().getInt(node(map, "order"));
      const double f = filterOf(std::clamp<std::int64_t>(o, 1, 8)).settlingTimeFactor(settings_.settlingInaccuracy);
      if (tc > maxTc) order = o;
      d.rate = rate;
      if (f * tc > maxSettle) {
        maxSettle = f * tc;
        settlingFactor_ = f;
      }
      maxTc = std::max(tc, maxTc);
    });
    // Shown to the caller only: feeding it back into the inaccuracy would
    // tighten the settling on every execution.
    if (settings_.settlingTc != settlingFactor_) {
      settings_.settlingTc = settlingFactor_;
      paramNodes_.settlingTc->setSilent(settlingFactor_);
    }
    if (maxTc == 0.0) LogRecord(logging::error) << sweeper::texts::kZeroTimeConstant;
    settings_.bandwidth = filterOf(std::clamp<std::int64_t>(order, 1, 8)).tcToBandwidthNep(maxTc);
  } else {
    if (!(settings_.bandwidth > 0) || settings_.bandwidthControl == sweeper::kAutoBandwidth) {
      settings_.bandwidth = kStartBandwidth;
      forEachDemod([&](DeviceEntry&, DemodInfo& d, PlaceholderMap& map) {
        if (!isActive(d)) return;
        const double f = oscillatorFrequency(d, map);
        if (!(f > 0)) return;
        double limit = filter.bandwidth3dBToNep(omegaFactor_ * f * factor3dB);
        if (d.usedByImpedance) {
          d.sinc = session().getInt(node(map, "sinc")) == 1;
          if (d.sinc) limit = std::min(kSincLimit, f);
        } else {
          const bool sinc = f < kSincLimit && settings_.sincFilter;
          if (sinc) limit = std::min(f, kSincLimit);
          d.sinc = sinc;
          session().setInt(node(map, "sinc"), sinc ? 1 : 0);
        }
        settings_.bandwidth = std::min(limit, settings_.bandwidth);
      });
    } else {
      forEachDemod([&](DeviceEntry&, DemodInfo& d, PlaceholderMap& map) {
        if (!isActive(d)) return;
        const double f = oscillatorFrequency(d, map);
        if (!(f > 0)) return;
        if (d.usedByImpedance) {
          d.sinc = session().getInt(node(map, "sinc")) == 1;
        } else {
          d.sinc = settings_.bandwidth > filter.bandwidth3dBToNep(f * omegaFactor_ * factor3dB) && settings_.sincFilter;
          session().setInt(node(map, "sinc"), d.sinc ? 1 : 0);
        }
      });
    }
    const double tc = filter.bandwidthNepToTc(settings_.bandwidth);
    forEachDemod([&](DeviceEntry&, DemodInfo& d, PlaceholderMap& map) {
      if (isActive(d)) {
        session().setInt(node(map, "order"), n);
        session().setDouble(node(map, "timeconstant"), tc);
      }
      d.rate = session().getDouble(node(map, "rate"));
      d.order = n;
    });
  }
  LogRecord(logging::debug) << "Sweep fast: " << fastMode_ << ", bandwidth control: " << settings_.bandwidthControl
                            << ", bw: " << settings_.bandwidth;

  // Survey of what the demodulators run with now.
  minHarmonic_ = UINT32_MAX;
  harmonicSeen_ = false;
  anySinc_ = false;
  sincActive_ = false;
  minRate_ = 1e6;
  forEachDemod([&](DeviceEntry& entry, DemodInfo& d, PlaceholderMap& map) {
    const std::size_t index = static_cast<std::size_t>(&d - entry.demods.data());
    if (isActive(d)) {
      d.timeConstant = session().getDouble(node(map, "timeconstant"));
      const std::int64_t o = session().getInt(node(map, "order"));
      const std::int64_t h = session().getInt(node(map, "harmonic"));
      const std::int64_t s = session().getInt(node(map, "sinc"));
      d.bandwidth = filterOf(std::clamp<std::int64_t>(o, 1, 8)).tcToBandwidthNep(d.timeConstant);
      d.sinc = s == 1;
      d.harmonic = h;
      d.order = o;
      if (settings_.bandwidthControl != sweeper::kManualBandwidth && fastMode_) {
        session().setInt(node(map, "sinc"), 0);
        d.sinc = false;
      } else {
        anySinc_ = anySinc_ || s != 0;
        if (d.onGridOscillator) sincActive_ = sincActive_ || anySinc_;
      }
      minRate_ = std::min(d.rate, minRate_);
      if (h >= 0 && static_cast<std::uint64_t>(h) < minHarmonic_) {
        harmonicSeen_ = true;
        minHarmonic_ = static_cast<std::uint64_t>(h);
      }
    }
    LogRecord(logging::debug) << "D" << index << " " << entry.device << ": subscribed=" << d.subscribed
                              << ", active=" << d.onGridOscillator << ", sinc=" << d.sinc << ", harm=" << d.harmonic
                              << ", order=" << d.order << ", rate=" << d.rate << ", tc=" << d.timeConstant;
  });
  for (std::int64_t order = 1; order <= 8; ++order) {
    double limit = filterOf(order).tcToBandwidthNep(devices_.minTimeConstant);
    if (settings_.bandwidthControl == sweeper::kAutoBandwidth) limit = std::min(limit, settings_.maxBandwidth);
    maxBandwidthByOrder_[order - 1] = limit;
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
        if (fastMode_ && o == gridOscillator_) {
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
  estimatedDuration_ = 0.0;
  if (anyActive) {
    pointSampleTime_ = static_cast<double>(settings_.averagingSamples) / minRate_;
  } else {
    pointSampleTime_ = (fastMode_ ? 0.015 : 0.1) + 0.005 + 0.001 * static_cast<double>(settings_.bandwidthControl);
  }
  const HwTimeConstant converter(timeConstantFamily());
  sincTime_ = 0.0;
  if (!fastMode_) {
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
        if (f > 0 && h > 0) sincTime_ = std::max(1.0 / (f * static_cast<double>(h)), sincTime_);
      }
    }
  }
  const std::int64_t n = filterOrder_;
  const DemodulatorFilter filter = filterOf(n);
  const double factor3dB = filter.bandwidth3dBFactor();
  const double harmonic = harmonicSeen_ ? static_cast<double>(minHarmonic_) : 1.0;
  for (std::size_t i = 0; i < grid_.size(); ++i) {
    bool sincAct = fastMode_ && anySinc_;
    double bw = settings_.bandwidth;
    const double f = harmonicSeen_ ? grid_[i] * static_cast<double>(minHarmonic_) : grid_[i];
    if (fastMode_ && settings_.bandwidthControl == sweeper::kAutoBandwidth) {
      bw = filter.bandwidth3dBToNep(omegaFactor_ * f * factor3dB);
      if (settings_.sincFilter && f < kSincLimit) {
        bw = std::min(kSincLimit, f);
        sincAct = true;
      } else if (!settings_.bandwidthOverlap) {
        const double spacing = i == 0 ? grid_[1] - grid_[0] : grid_[i] - grid_[i - 1];
        bw = std::min(bw, spacing * 0.5 * harmonic);
      }
    }
    if (fastMode_ && settings_.bandwidthControl == sweeper::kFixedBandwidth && settings_.sincFilter && f != 0) {
      sincAct = sincAct || bw > filter.bandwidth3dBToNep(omegaFactor_ * f * factor3dB);
    }
    double tc = filter.bandwidthNepToTc(std::min(maxBandwidthByOrder_[n - 1], bw));
    tc = converter.fromRegister(converter.toRegister(tc));
    pointBandwidth_.push_back(filter.tcToBandwidthNep(tc));
    pointTimeConstant_.push_back(tc);
    const double period = f == 0 ? 0.0 : 1.0 / f;
    const double base = sincAct ? period : sincTime_;
    pointAveragingTc_.push_back(anyActive ? std::max(base, tc) : 0.0);
    const double s1 = std::max({boxcarOnGrid ? 2.0 * static_cast<double>(gridBoxcarPeriods) * period : 0.0, boxcarTime,
                                settings_.settlingTime});
    pointSettlingTime_.push_back(anyActive ? std::max(s1, tc * settlingFactor_ + 2.0 * base) : s1);
    pointSinc_.push_back(sincAct ? 1 : 0);
    pointOnePeriod_.push_back(0);
    estimatedDuration_ += settings_.averagingTc * pointAveragingTc_.back() + pointSettlingTime_.back();
  }
}

void GeneralSweeper::impedanceAutoRangePass() {
  impedanceAutoRange_ = false;
  currentInputsLow_ = true;
  voltageInputsLow_ = true;
  impedanceRangeControl_ = false;
  onePeriodImpedance_ = false;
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
        impedanceAutoRange_ = impedanceAutoRange_ || r == 1;
        impedanceRangeControl_ = impedanceRangeControl_ || r != 0;
        currentInputsLow_ = currentInputsLow_ && ci < 8;
        voltageInputsLow_ = voltageInputsLow_ && vi < 8;
        const std::int64_t e = readInt("oneperiod/enable");
        if (e == 1 && unit.currentDemod >= 0 && static_cast<std::size_t>(unit.currentDemod) < entry.demods.size()) {
          minRate = std::min(entry.demods[static_cast<std::size_t>(unit.currentDemod)].rate, minRate);
        }
        onePeriodImpedance_ = onePeriodImpedance_ || e == 1;
      }
      if (fastMode_ && impedanceAutoRange_) {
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
  if (onePeriodImpedance_) applyOnePeriod(minRate);
}

void GeneralSweeper::readFrequencyLimits() {
  if (!impedanceRangeControl_ || devices_.entries.empty()) return;
  frequencyLimits_.clear();
  PlaceholderMap map("device", devices_.entries.front().device);
  map.set("terminals", twoTerminalImpedance_ ? "freqlimit2T" : "freqlimit4T");
  try {
    for (std::size_t i = 0; i < kFrequencyLimitRows; ++i) {
      map.set("index", std::to_string(i));
      const double r = session().getDouble(NodePath(map.apply("/$device$/system/impedance/$terminals$/$index$/range")));
      const double f = session().getDouble(NodePath(map.apply("/$device$/system/impedance/$terminals$/$index$/freq")));
      frequencyLimits_.emplace_back(r, f);
    }
  } catch (const VQAPIException&) {
    LogRecord(logging::warning) << sweeper::texts::kFrequencyLimitRegisters;
    frequencyLimits_.assign(kFrequencyLimitRows, {0.0, 0.0});
    std::size_t at = 0;
    frequencyLimits_[at++] = {0.01, 1e7};
    frequencyLimits_[at++] = {0.001, 1e6};
    if (twoTerminalImpedance_) frequencyLimits_[at++] = {1e-4, 5e4};
    frequencyLimits_[at] = {1e-5, 1000};
    LogRecord(logging::status) << sweeper::texts::kStandardFrequencyLimits;
  }
}

void GeneralSweeper::applyOnePeriod(double minRate) {
  if (!onePeriodImpedance_) return;
  for (std::size_t u = 0; u < grid_.size(); ++u) {
    const double value = grid_[u];
    // Below the floor, or more than 999 samples per period of the signal.
    if (!tooManySteps(value, minRate)) continue;
    estimatedDuration_ -= settings_.averagingTc * pointAveragingTc_[u];
    estimatedDuration_ -= pointSettlingTime_[u];
    replanOnePeriodPoint(u);
    estimatedDuration_ += settings_.averagingTc * pointAveragingTc_[u];
    estimatedDuration_ += pointSettlingTime_[u];
    if (value > sweeper::kOnePeriodFloor) estimatedDuration_ += 1.0 / value;
  }
}

void GeneralSweeper::replanOnePeriodPoint(std::size_t u) {
  const DemodulatorFilter filter = filterOf(filterOrder_);
  pointSinc_.at(u) = 0;
  pointOnePeriod_.at(u) = 1;
  if (settings_.bandwidthControl == sweeper::kAutoBandwidth) {
    const double b = std::min(settings_.maxBandwidth, kOnePeriodBandwidth);
    pointBandwidth_[u] = filter.bandwidth3dBToNep(b);
    pointTimeConstant_[u] = filter.tcToBandwidth3dB(b);
  }
  if (settings_.filterMode == 0) {
    pointSettlingTime_[u] = kOnePeriodSettling;
    pointAveragingTc_[u] = 0.0;
  } else {
    pointSettlingTime_[u] = std::max({kOnePeriodSettling, settings_.settlingTime,
                                      filter.settlingTimeFactor(settings_.settlingInaccuracy) * pointTimeConstant_[u]});
    pointAveragingTc_[u] = pointTimeConstant_[u];
  }
}

void GeneralSweeper::applyScanTransform() {
  sweeper::applyScanTransform(grid_, settings_.scanMode);
  sweeper::applyScanTransform(pointBandwidth_, settings_.scanMode);
  sweeper::applyScanTransform(pointTimeConstant_, settings_.scanMode);
  sweeper::applyScanTransform(pointSettlingTime_, settings_.scanMode);
  sweeper::applyScanTransform(pointSinc_, settings_.scanMode);
  sweeper::applyScanTransform(pointOnePeriod_, settings_.scanMode);
  sweeper::applyScanTransform(pointAveragingTc_, settings_.scanMode);
  if (settings_.scanMode == sweeper::kScanBidirectional) estimatedDuration_ *= 2.0;
  scanOrder_ = sweeper::makeScanOrder(grid_.size(), settings_.scanMode);
}

void GeneralSweeper::resetRunState() {
  const std::size_t n = grid_.size();
  appliedTimestamps_.assign(n, 0);
  settledTimestamps_.assign(n, 0);
  pointDone_.assign(n, 0);
  sweepsDone_ = 0;
  state_ = SweepState::Advance;
  scanPosition_ = 0;
  currentPoint_ = scanOrder_.empty() ? 0 : scanOrder_[0];
  pointsStarted_ = 0;
  lastTriggerBits_ = 0;
  lastTriggerTimestamp_ = 0;
  lastTimeConstant_ = std::numeric_limits<double>::quiet_NaN();
  progress_.store(0.0);
}

void GeneralSweeper::nudgeStartValue() {
  if (!fastMode_ || grid_.empty()) return;
  for (DeviceEntry& entry : devices_.entries) {
    PlaceholderMap map("device", entry.device);
    map.set("grid", settings_.gridNode);
    const NodePath path(map.apply("/$device$/$grid$"));
    const double v = session().getDouble(path);
    lastAppliedValue_ = v;
    if (entry.frequencyResolution > std::abs(grid_[currentPoint_] - v)) {
      session().setDouble(path, grid_[currentPoint_] * kStartNudge);
    }
  }
}

void GeneralSweeper::learnPaths() {
  if (fastMode_) return;
  VQEvent& event = *eventBuffer_;
  for (int i = 0; i < kLearningPolls; ++i) {
    session().poll(event, kLearningPollTimeout);
    if (!isEventFilled(event)) continue;
    const std::string path = lowerCaseEventPath(event);
    if (statisticsByPath_.count(path) != 0) continue;
    std::shared_ptr<EventStatistics> created;
    updateStatsList(path, created);
  }
}

void GeneralSweeper::resetState() {
  LogRecord(logging::debug) << "Sweep execute, averaging " << settings_.averagingSamples << " samples "
                            << settings_.averagingTime << " s or " << settings_.averagingTc << " x tc, settling "
                            << settings_.settlingTime << "s or " << settings_.settlingTc << " x tc ("
                            << settings_.settlingInaccuracy << ")";
  planned_ = false;
  validateParameters();
  countUnits();
  subscribeGridNodes();
  fastMode_ = !settings_.awgAutonomous && boost::regex_match(settings_.gridNode, gridOscillatorExpression());
  surveyOscillators();
  const bool controlled = std::any_of(devices_.entries.begin(), devices_.entries.end(),
                                      [](const DeviceEntry& e) { return e.hasControlledDemod; });
  if (!fastMode_) {
    LogRecord(logging::status) << sweeper::texts::kSlowModeNotOscillator;
  } else if (!controlled) {
    fastMode_ = false;
    LogRecord(logging::warning) << sweeper::texts::kSlowModeNoControlled;
  }
  bool anyActive = false;
  std::int64_t order = kDefaultOrder;
  prepareActiveDemods(anyActive, order);
  for (DeviceEntry& entry : devices_.entries) {
    if (fastMode_ && !entry.imps.empty()) applyImpedanceSuppression(entry, 0);
  }
  // Orders above 8 are refused by the filter functions.
  filterOrder_ = order;
  settlingFactor_ = filterOf(order).settlingTimeFactor(settings_.settlingInaccuracy);
  planBandwidth(anyActive);
  grid_ = sweeper::makeGrid(settings_.start, settings_.stop, settings_.sampleCount, settings_.xMapping == 1);
  logSweepAutoBandwidth_ = settings_.xMapping == 1 && settings_.bandwidthControl == sweeper::kAutoBandwidth;
  for (auto* v : {&pointBandwidth_, &pointTimeConstant_, &pointSettlingTime_, &pointAveragingTc_}) v->clear();
  pointSinc_.clear();
  pointOnePeriod_.clear();
  bool boxcarOnGrid = false;
  std::int64_t gridBoxcarPeriods = 0;
  double boxcarTime = 0.0;
  boxcarPass(boxcarOnGrid, gridBoxcarPeriods, boxcarTime);
  planPoints(anyActive, boxcarOnGrid, gridBoxcarPeriods, boxcarTime);
  impedanceAutoRangePass();
  readFrequencyLimits();
  LogRecord(logging::debug) << "Used settlingTimeFactor " << settlingFactor_;
  applyScanTransform();
  resetRunState();
  for (DeviceEntry& entry : devices_.entries) {
    if (fastMode_ && !entry.imps.empty()) applyImpedanceSuppression(entry, 0);
  }
  nudgeStartValue();
  for (const DeviceEntry& entry : devices_.entries) session().echoDevice(entry.device);
  {
    std::lock_guard<std::mutex> lock(resultsMutex_);
    if (results_.anyNodeEmpty() || (!results_.empty() && results_.allRecordsComplete())) results_.startNewRecords();
    results_.trimHistory(historyLength_);
  }
  statisticsByPath_.clear();
  learnPaths();
  bool notAwg = true;
  if (settings_.awgControl) {
    restartAwg();
    notAwg = !settings_.awgControl;
  }
  awgControlled_.store(settings_.awgControl);
  estimatedDuration_ += static_cast<double>(grid_.size()) * pointSampleTime_;
  remainingTime_.store(estimatedDuration_);
  paramNodes_.remainingTime->set(estimatedDuration_);
  if (notAwg) {
    speedFactor_.store(1.0);
    sweepStartTime_ = steadyNowNs();
    lastEstimateTime_.store(sweepStartTime_);
  }
  planned_ = true;
}

}  // namespace vantrel::detail
