/*
 * Turns the sweep position into demodulator filter settings, and those into a settling time. A
 * change of gridPointIndex reaches the active mode through the connection made in the constructor.
 * The mode reads or writes filters over the session and publishes one map, whose notification
 * makes SettlingTimeMastermind recompute. The modes refer to the mastermind's own settings and
 * demodulator set, so a setter stores its value first and calls the mode's hook second. Index 0
 * marks a sweep start, and the auto mode's later points depend on the plan built there with the
 * free functions at the end.
 */
#include "modules/sweeper/DemodulatorsMastermind.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>

#include "api/common/NodePath.hpp"
#include "api/common/VQException.hpp"
#include "modules/common/math/DemodulatorFilter.hpp"
#include "utils/PlaceholderMap.hpp"
#include "utils/Statistics.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel::detail {

namespace {

constexpr const char* kTimeConstantPath = "/$device$/demods/$demod$/timeconstant";
constexpr const char* kOrderPath = "/$device$/demods/$demod$/order";
constexpr const char* kHarmonicPath = "/$device$/demods/$demod$/harmonic";
constexpr const char* kOscSelectPath = "/$device$/demods/$demod$/oscselect";
constexpr const char* kAdcSelectPath = "/$device$/demods/$demod$/adcselect";
constexpr const char* kMinTimeConstantPath = "/$device$/system/properties/mintimeconstant";
constexpr const char* kMaxTimeConstantPath = "/$device$/system/properties/maxtimeconstant";
constexpr const char* kUnsupportedMode = "Unsupported bandwidth mode.";
// Stands for no cap. Any real cap wins against it in std::min, and a gap minus this value is
// hugely negative, so it loses in the std::max calls of spacingLimits.
constexpr double kNoLimit = std::numeric_limits<double>::max();

// Fills both placeholders, the device one in lower case: serial text dev7 and index 2 turn the
// order pattern into /dev7/demods/2/order.
NodePath keyPath(const char* pattern, const DemodulatorKey& key) {
  PlaceholderMap map("device", key.first.toLowerString());
  map.set("demod", std::to_string(key.second.get()));
  return NodePath(map.apply(pattern));
}

NodePath devicePath(const char* pattern, const DeviceSerial& serial) {
  return NodePath(PlaceholderMap("device", serial.toLowerString()).apply(pattern));
}

NodePath deviceRelative(const DeviceSerial& serial, const std::string& relative) {
  // Appended rather than "/" + temporary, which g++ 12 falsely flags -Wrestrict
  // (GCC bug 105329).
  return NodePath(std::string("/").append(serial.toLowerString()).append("/").append(relative));
}

// The order in force: the setting written to the device, or the device's own.
std::uint64_t resolveOrder(ClientSession& session, const DemodulatorKey& key, std::uint64_t setting) {
  if (setting != 0) {
    session.setInt(keyPath(kOrderPath, key), static_cast<std::int64_t>(setting));
    return setting;
  }
  return static_cast<std::uint64_t>(session.getInt(keyPath(kOrderPath, key)));
}

}  // namespace

// Base of the modes. The hooks do nothing by default and the bool ones answer false, so a mode
// overrides just those it depends on. settings_ and demodulators_ refer to members of the
// mastermind: a mode sees changes without being rebuilt, but must not outlive its owner.
class DemodulatorsMastermind::Impl {
 public:
  Impl(ClientSession& session, XlsSweeperParameters& parameters, const BandwidthSettings& settings,
       const std::set<DemodulatorKey>& demodulators)
      : session_(session), parameters_(parameters), settings_(settings), demodulators_(demodulators) {}
  virtual ~Impl() = default;
  virtual void onDemodulatorsChanged() {}
  virtual void onPointIndexChanged(std::uint64_t) {}
  virtual bool onBandwidthChanged() { return false; }
  virtual bool onOrderChanged() { return false; }
  virtual bool onOmegaSuppressionChanged() { return false; }
  virtual bool onBandwidthOverlapChanged() { return false; }
  virtual bool onMaxBandwidthChanged() { return false; }

 protected:
  void publish(DemodulatorPropertiesMap map) { parameters_.demodulatorProperties.set(map); }

  ClientSession& session_;
  XlsSweeperParameters& parameters_;
  const BandwidthSettings& settings_;
  const std::set<DemodulatorKey>& demodulators_;
};

namespace {

// Writes nothing to the device, so the order setting has no effect here. The filters are read at
// index 0 only, and a demodulator added later enters the map at the next index 0.
class ManualModeImpl final : public DemodulatorsMastermind::Impl {
 public:
  using Impl::Impl;
  void onPointIndexChanged(std::uint64_t index) override {
    if (index != 0) return;
    DemodulatorPropertiesMap map;
    for (const DemodulatorKey& key : demodulators_) {
      const double tc = session_.getDouble(keyPath(kTimeConstantPath, key));
      const auto order = static_cast<std::uint64_t>(session_.getInt(keyPath(kOrderPath, key)));
      // The bandwidth is computed from the two values just read, which is why the order must be
      // the device's and not settings_.order.
      map[key] = {tc, DemodulatorFilter(order).tcToBandwidthNep(tc), order};
    }
    publish(std::move(map));
  }
};

class FixedModeImpl final : public DemodulatorsMastermind::Impl {
 public:
  using Impl::Impl;
  // The order is settled first because the same bandwidth needs a different time constant for
  // another filter order. Publishing waits until the loop is done: a session error part way leaves
  // the earlier demodulators written and the old map in place.
  void apply() {
    DemodulatorPropertiesMap map;
    for (const DemodulatorKey& key : demodulators_) {
      const std::uint64_t order = resolveOrder(session_, key, settings_.order);
      const double tc = DemodulatorFilter(order).bandwidthNepToTc(settings_.bandwidth);
      session_.setDouble(keyPath(kTimeConstantPath, key), tc);
      map[key] = {tc, settings_.bandwidth, order};
    }
    publish(std::move(map));
  }
  void onDemodulatorsChanged() override { apply(); }
  // Writing again at index 0 restores the bandwidth if a filter was changed on the device since
  // the last sweep, and with order setting 0 it follows a changed device order.
  void onPointIndexChanged(std::uint64_t index) override {
    if (index == 0) apply();
  }
  bool onBandwidthChanged() override {
    apply();
    return true;
  }
  bool onOrderChanged() override {
    apply();
    return true;
  }
};

// Works in two stages: prepare() analyses the whole grid at index 0, and applyPoint() then
// evaluates one point. Order, maximum bandwidth and overlap stay frozen in the plan until the next
// index 0, while the omega suppression is read live at each point. A demodulator added in mid
// sweep has no plan yet and is passed over.
class AutoModeImpl final : public DemodulatorsMastermind::Impl {
 public:
  AutoModeImpl(const ConstXlsSweeperParameters& configuration, ClientSession& session, XlsSweeperParameters& parameters,
               const BandwidthSettings& settings, const std::set<DemodulatorKey>& demodulators)
      : Impl(session, parameters, settings, demodulators), configuration_(configuration) {}

  void onPointIndexChanged(std::uint64_t index) override {
    // An index past the grid, which includes index 0 of an empty grid, neither touches the device
    // nor publishes.
    if (index >= configuration_.gridPoints.size()) return;
    if (index == 0) {
      prepare();
      // With the cache empty, the first point writes its time constant even if the number equals
      // that of the last sweep, so a value altered on the device in between is replaced. A point
      // at zero frequency differs, as it fills the cache from the device.
      timeConstants_.clear();
    }
    applyPoint(index);
  }
  bool onOrderChanged() override { return true; }
  bool onOmegaSuppressionChanged() override { return true; }
  bool onBandwidthOverlapChanged() override { return true; }
  bool onMaxBandwidthChanged() override { return true; }

 private:
  // What one demodulator needs for a sweep. frequencies and maxBandwidth have the same length, one
  // entry per entry of gridNodeSettings, so checking an index against the first covers both.
  struct Plan {
    std::vector<std::pair<double, double>> frequencies;
    std::vector<double> maxBandwidth;
    std::uint64_t order = 1;
    double minTimeConstant = 0.0;
    double maxTimeConstant = kNoLimit;
  };

  void prepare() {
    // Cleared up front and refilled by the move at the end. If a session call throws in between,
    // no plan is left, and later points skip the demodulators instead of using the previous
    // sweep's values.
    plans_.clear();
    std::map<DeviceSerial, std::pair<double, double>> limits;
    for (const DemodulatorKey& key : demodulators_) {
      // The limits are per device, so demodulators of one device share a single pair of reads.
      if (limits.count(key.first) != 0) continue;
      const double minimum = session_.getDouble(devicePath(kMinTimeConstantPath, key.first));
      const double maximum = session_.getDouble(devicePath(kMaxTimeConstantPath, key.first));
      limits[key.first] = {minimum, maximum};
    }
    std::map<DemodulatorKey, Plan> plans;
    for (const DemodulatorKey& key : demodulators_) {
      Plan plan;
      plan.frequencies = perPointFrequencies(key, configuration_.gridNodeSettings, configuration_.deviceType, session_);
      if (settings_.bandwidthOverlap) {
        plan.maxBandwidth.assign(plan.frequencies.size(), settings_.maxBandwidth);
      } else {
        plan.maxBandwidth = spacingLimits(plan.frequencies);
        // A point without a neighbour at another frequency carries kNoLimit and therefore ends at
        // the configured maximum.
        for (double& limit : plan.maxBandwidth) limit = std::min(settings_.maxBandwidth, limit);
      }
      plan.order = resolveOrder(session_, key, settings_.order);
      std::tie(plan.minTimeConstant, plan.maxTimeConstant) = limits.at(key.first);
      plans.emplace(key, std::move(plan));
    }
    plans_ = std::move(plans);
  }

  void applyPoint(std::uint64_t index) {
    DemodulatorPropertiesMap map;
    for (const DemodulatorKey& key : demodulators_) {
      const auto found = plans_.find(key);
      // A demodulator skipped here is missing from the published map as well, so it does not count
      // towards the settling time.
      if (found == plans_.end() || index >= found->second.frequencies.size()) continue;
      const Plan& plan = found->second;
      const double f = plan.frequencies[index].first;
      double tc = 0.0;
      // The suppression rule divides by the frequency and has no finite result at zero, so the
      // device's present time constant is the starting point. Caching it avoids a write below
      // unless the bandwidth cap changes it.
      if (almostEqual(f, 0.0)) {
        tc = session_.getDouble(keyPath(kTimeConstantPath, key));
        timeConstants_[key] = tc;
      } else {
        tc = omegaSuppressionTimeConstant(settings_.omegaSuppression, plan.order, f);
        // std::clamp is undefined when the lower bound exceeds the upper one. The inner std::max
        // rules that out and lets the minimum win.
        tc = std::clamp(tc, plan.minTimeConstant, std::max(plan.minTimeConstant, plan.maxTimeConstant));
      }
      const DemodulatorFilter filter(plan.order);
      // The cap is a bandwidth and the rule yields a time constant, so the value is converted,
      // capped and converted back. If the cap does not bite, the round trip can still differ by
      // rounding, hence the tolerant comparison before writing.
      const double bandwidth = std::min(plan.maxBandwidth[index], filter.tcToBandwidthNep(tc));
      const double finalTc = filter.bandwidthNepToTc(bandwidth);
      const auto cached = timeConstants_.find(key);
      if (cached == timeConstants_.end() || !almostEqual(cached->second, finalTc)) {
        session_.setDouble(keyPath(kTimeConstantPath, key), finalTc);
        timeConstants_[key] = finalTc;
      }
      map[key] = {finalTc, bandwidth, plan.order};
    }
    publish(std::move(map));
  }

  const ConstXlsSweeperParameters& configuration_;
  std::map<DemodulatorKey, Plan> plans_;
  std::map<DemodulatorKey, double> timeConstants_;  // last written or read
};

}  // namespace

DemodulatorsMastermind::DemodulatorsMastermind(ClientSession& session, const ConstXlsSweeperParameters& configuration,
                                               XlsSweeperParameters& parameters)
    : session_(session), configuration_(configuration), parameters_(parameters) {
  // The connection exists before the first mode does, so the callback has to test mode_.
  pointConnection_ = parameters_.gridPointIndex.connect([this](std::uint64_t index) {
    if (mode_) mode_->onPointIndexChanged(index);
  });
  setMode(static_cast<std::uint64_t>(BandwidthMode::Auto));
  parameters_.demodulatorProperties.set({});
}

DemodulatorsMastermind::~DemodulatorsMastermind() { pointConnection_.reset(); }

void DemodulatorsMastermind::setMode(std::uint64_t mode) {
  std::unique_ptr<Impl> next;
  switch (mode) {
    case static_cast<std::uint64_t>(BandwidthMode::Manual):
      next = std::make_unique<ManualModeImpl>(session_, parameters_, settings_, demodulators_);
      break;
    case static_cast<std::uint64_t>(BandwidthMode::Fixed): {
      auto fixed = std::make_unique<FixedModeImpl>(session_, parameters_, settings_, demodulators_);
      // Runs while mode_ still holds the old mode: a throw destroys the new object before the
      // swap, though values already sent to the device stay there.
      fixed->apply();
      next = std::move(fixed);
      break;
    }
    case static_cast<std::uint64_t>(BandwidthMode::Auto):
      next = std::make_unique<AutoModeImpl>(configuration_, session_, parameters_, settings_, demodulators_);
      break;
    default: VQ_THROW(VQException(kUnsupportedMode));
  }
  std::swap(mode_, next);  // the previous mode goes after the new one is in place
}

bool DemodulatorsMastermind::setBandwidth(double value) {
  settings_.bandwidth = value;
  return mode_->onBandwidthChanged();
}
bool DemodulatorsMastermind::setOrder(std::uint64_t value) {
  settings_.order = value;
  return mode_->onOrderChanged();
}
bool DemodulatorsMastermind::setOmegaSuppression(double value) {
  settings_.omegaSuppression = value;
  return mode_->onOmegaSuppressionChanged();
}
bool DemodulatorsMastermind::setBandwidthOverlap(bool value) {
  settings_.bandwidthOverlap = value;
  return mode_->onBandwidthOverlapChanged();
}
bool DemodulatorsMastermind::setMaxBandwidth(double value) {
  settings_.maxBandwidth = value;
  return mode_->onMaxBandwidthChanged();
}

void DemodulatorsMastermind::addDemodulator(const DeviceSerial& serial, std::uint64_t index) {
  // Adding a known demodulator causes no device access. In fixed mode a new one makes apply()
  // write all of them again.
  if (demodulators_.emplace(serial, DemodulatorIndex(index)).second) mode_->onDemodulatorsChanged();
}

void DemodulatorsMastermind::removeDemodulator(const DeviceSerial& serial, std::uint64_t index) {
  if (demodulators_.erase({serial, DemodulatorIndex(index)}) != 0) mode_->onDemodulatorsChanged();
}

void DemodulatorsMastermind::clearDemodulators() {
  if (demodulators_.empty()) return;
  demodulators_.clear();
  mode_->onDemodulatorsChanged();
}

SettlingTimeMastermind::SettlingTimeMastermind(XlsSweeperParameters& parameters) : parameters_(parameters) {
  connection_ = parameters_.demodulatorProperties.connect([this](const DemodulatorPropertiesMap&) { recompute(); });
  parameters_.settlingTime.set(0.0);
}

void SettlingTimeMastermind::setSettlingTime(double minimum) {
  minimum_ = minimum;
  recompute();
}

void SettlingTimeMastermind::setInaccuracy(double inaccuracy) {
  inaccuracy_ = inaccuracy;
  recompute();
}

// The slowest filter decides and minimum_ is a floor: products of 0.2 s and 0.05 s with a minimum
// of 0.1 s give 0.2 s, while an empty map gives 0.1 s.
void SettlingTimeMastermind::recompute() {
  double longest = 0.0;
  if (parameters_.demodulatorProperties.hasValue()) {
    for (const auto& [key, properties] : parameters_.demodulatorProperties.get()) {
      const double t = DemodulatorFilter(properties.order).settlingTimeFactor(inaccuracy_) * properties.timeconstant;
      if (t > longest) longest = t;
    }
  }
  parameters_.settlingTime.set(std::max(longest, minimum_));
}

// Solves (1 + (2 pi f tc)^2)^order = 10^(dB/10), the attenuation of equal low-pass stages in
// series, for tc. With 60 dB at 1000 Hz, order 1 gives 1000 / 6283, about 0.159 s, and order 4
// gives 5.53 / 6283, about 0.88 ms. Order and frequency must not be zero.
double omegaSuppressionTimeConstant(double suppressionDb, std::uint64_t order, double frequency) {
  const double d = std::pow(10.0, suppressionDb / (static_cast<double>(order) * 10.0)) - 1.0;
  return std::sqrt(d) / (2.0 * std::numbers::pi * frequency);
}

std::vector<std::pair<double, double>> perPointFrequencies(const DemodulatorKey& key, const GridNodeSettings& settings,
                                                           const DeviceType& deviceType, ClientSession& session) {
  const std::int64_t harmonic = session.getInt(keyPath(kHarmonicPath, key));
  const std::int64_t oscillator = session.getInt(keyPath(kOscSelectPath, key));
  const std::int64_t input = session.getInt(keyPath(kAdcSelectPath, key));
  const auto oscillatorIndex = static_cast<std::uint32_t>(oscillator);
  double frequency = session.getDouble(deviceRelative(key.first, oscillatorFrequencyPath(oscillatorIndex)));
  double centre = 0.0;
  const bool centreInput = deviceType.isXlsdt() && (input == 0 || input == 1);
  if (centreInput) {
    centre = session.getDouble(deviceRelative(key.first, centerFrequencyPath(static_cast<std::uint32_t>(input))));
  }
  std::vector<std::pair<double, double>> result;
  result.reserve(settings.size());
  // frequency and centre are carried from point to point, starting at the values found before the
  // loop, because a node keeps its value until a later point sets it. A point that sets neither
  // repeats the previous pair.
  for (const NodeSettings& list : settings) {
    for (const NodeSetting& setting : list) {
      if (parseOscillatorFrequencyPath(setting.path) == std::optional<std::uint32_t>(oscillatorIndex)) {
        frequency = std::get<double>(setting.value);
      } else if (input >= 0 && parseCenterFrequencyPath(setting.path) ==
                                   std::optional<std::uint32_t>(static_cast<std::uint32_t>(input))) {
        centre = std::get<double>(setting.value);
      }
    }
    // For harmonic 2, an oscillator at 1000 Hz and a centre of 5000 Hz the pair is 1000 and 7000.
    result.emplace_back(frequency, frequency * static_cast<double>(harmonic) + centre);
  }
  return result;
}

// Sorts the points by demodulation frequency, merges equal ones into groups and splits each gap
// between its two neighbours. Frequencies 100, 110 and 140 give limits 5, 5 and 25.
std::vector<double> spacingLimits(const std::vector<std::pair<double, double>>& frequencies) {
  const std::size_t n = frequencies.size();
  if (n == 0) return {};
  if (n == 1) return {kNoLimit};
  struct Record {
    double frequency;
    std::size_t point;
  };
  std::vector<Record> records;
  records.reserve(n);
  for (std::size_t i = 0; i < n; ++i) records.push_back({frequencies[i].second, i});
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.frequency < b.frequency; });
  struct Group {
    double frequency;
    double lower = kNoLimit;
    double upper = kNoLimit;
    std::vector<std::size_t> points;
  };
  std::vector<Group> groups;
  for (const Record& r : records) {
    // Without the merge, a frequency visited twice would produce a zero gap and with it a zero
    // bandwidth.
    if (groups.empty() || !almostEqual(r.frequency, groups.back().frequency))
      groups.push_back(Group{r.frequency, kNoLimit, kNoLimit, {}});
    groups.back().points.push_back(r.point);
  }
  struct Gap {
    double gap;
    std::size_t lower;
  };
  std::vector<Gap> gaps;
  for (std::size_t k = 0; k + 1 < groups.size(); ++k)
    gaps.push_back({groups[k + 1].frequency - groups[k].frequency, k});
  // Smallest gap first, so that a group squeezed on one side is already known when its wider gap
  // is shared out.
  std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.gap < b.gap; });
  for (const Gap& g : gaps) {
    Group& below = groups[g.lower];
    Group& above = groups[g.lower + 1];
    const double half = g.gap * 0.5;
    // Each side gets half the gap, or more if the neighbour is already held tighter on its far
    // side. In the example, gap 10 gives 5 and 5; for gap 30 the group at 110 is held to 5 from
    // below, so the one at 140 may take 30 - 5 = 25 rather than 15.
    below.upper = std::max(half, g.gap - above.upper);
    above.lower = std::max(half, g.gap - below.lower);
  }
  std::vector<double> limits(n, kNoLimit);
  for (const Group& group : groups) {
    // A band extends to both sides, so the tighter side counts. The stored point numbers put the
    // results back into grid order.
    for (const std::size_t p : group.points) limits[p] = std::min(group.upper, group.lower);
  }
  return limits;
}

}  // namespace vantrel::detail
