// The device-model side of the simulated node tree: the nodes the
// measurement modules read and write, and how settings turn into samples.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "sim/Model.hpp"

namespace vantrel::sim {

namespace {

constexpr double kFrequencySteps = 281474976710656.0;  // 2^48: oscillator phase accumulator
constexpr double kXlsScale = 1.0 / 1099511627776.0;    // 2^-40 V per count of XLS vector samples
constexpr std::uint32_t kXlsDemodHeaderWords = 13;     // 52-byte extra header, version 0.2
constexpr std::uint32_t kAwgTriggerBit0 = 10;          // AWG trigger n raises trigger bit 10 + n
constexpr unsigned kAwgCounterShift = 18;              // autonomous step counter
constexpr std::size_t kMaxAwgPulses = 4096;
constexpr double kKpgenSampleClock = 2.4e9;
constexpr int kImpedanceUnits = 1;
constexpr int kBoxcars = 2;
constexpr double kRangeStepDefault = 0.01;  // s, invalidation and minimum acquisition time

// Largest oscillator frequency per family.
double familyMaxFrequency(std::uint32_t family) {
  switch (family) {
    case FamilyTq2: return 102e3;
    case FamilyNk: return 5e6;
    case FamilyKpgen: return 600e6;
    case FamilyXls: return 600e6;
    default: return 5e6;
  }
}

// Minimum current range by frequency band: (range, frequency limit); the
// two-terminal table allows the lower ranges further up.
struct FrequencyLimit {
  double range, freq;
};
const FrequencyLimit kFreqLimits4T[] = {{1e-2, 1e7}, {1e-3, 1e6}, {1e-4, 1e5}, {1e-5, 1e4},
                                        {1e-6, 1e3}, {1e-7, 1e2}, {0, 0},      {0, 0}};
const FrequencyLimit kFreqLimits2T[] = {{1e-2, 1e7}, {1e-3, 2e6}, {1e-4, 2e5}, {1e-5, 2e4},
                                        {1e-6, 2e3}, {1e-7, 2e2}, {0, 0},      {0, 0}};

std::int64_t toFixed(double v) {
  const double scaled = std::nearbyint(v / kXlsScale);
  if (!(scaled > -9.2e18)) return std::numeric_limits<std::int64_t>::min();
  if (scaled > 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(scaled);
}

}  // namespace

Node* Model::nodeOf(const DeviceState& dev, const std::string& relative) {
  auto it = nodes_.find("/" + dev.id + "/" + relative);
  return it == nodes_.end() ? nullptr : &it->second;
}

DeviceState* Model::device(const std::string& id) {
  const std::string l = lower(id);
  for (auto& d : devices_)
    if (d.id == l) return &d;
  return nullptr;
}

std::size_t Model::setHidden(const std::string& pattern, bool hidden) {
  const std::string p = lower(pattern);
  std::size_t n = 0;
  for (auto& [path, node] : nodes_) {
    if (!globMatch(p.c_str(), path.c_str())) continue;
    node.hidden = hidden;
    ++n;
  }
  return n;
}

std::uint64_t Model::xlsIntervalFactor() const {
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(config_.clockbase / config_.maxDemodRate));
}

Node& Model::addDeviceNode(int index, const std::string& relative, NodeKind kind, bool readOnly) {
  return add("/" + devices_[static_cast<std::size_t>(index)].id + "/" + relative, kind, index, readOnly);
}

Node& Model::addStampedSetting(int index, const std::string& relative, NodeKind kind) {
  Node& n = addDeviceNode(index, relative, kind);
  n.timestamped = true;
  return n;
}

void Model::addModelNodes(int index) {
  addModelProperties(index);
  stampOscillatorAndDemodSettings(index);
  if (devices_[static_cast<std::size_t>(index)].family == FamilyXls) addXlsFrontEndNodes(index);
  addImpedanceUnitNodes(index);
  addImpedanceCalibNodes(index);
  addBoxcarNodes(index);
  addRangeNodes(index);
  addAwgSweepNodes(index);
  addDeviceNode(index, "cnts/0/sample", NodeKind::CounterStream).description = "Counter sample stream.";
  resetDemodFilters(index);
}

// The device's family, frequency grid and the fixed properties the modules read.
void Model::addModelProperties(int index) {
  auto& dev = devices_[static_cast<std::size_t>(index)];
  const auto& mc = config_.deviceModel;
  dev.family = familyOfType(dev.params.type);
  const TimeConstantConverter converter(dev.family);
  double sampleClock = config_.clockbase;
  if (dev.family == FamilyKpgen) {
    sampleClock = kKpgenSampleClock;
    addDeviceNode(index, "raw/system/sampleclk", NodeKind::Double, true).d = sampleClock;
  }
  dev.freqResolution = 2.0 * sampleClock / kFrequencySteps;
  dev.maxFrequency = mc.maxFrequency > 0 ? mc.maxFrequency : familyMaxFrequency(dev.family);
  addDeviceNode(index, "system/properties/minfreq", NodeKind::Double, true).d = 0.0;
  addDeviceNode(index, "system/properties/maxfreq", NodeKind::Double, true).d = dev.maxFrequency;
  addDeviceNode(index, "system/properties/negativefreq", NodeKind::Integer, true).i = 1;
  addDeviceNode(index, "system/properties/mintimeconstant", NodeKind::Double, true).d = converter.minimum();
  addDeviceNode(index, "system/properties/maxtimeconstant", NodeKind::Double, true).d = converter.maximum();
}

// Settings push their values with the tick at which they took effect; the
// frequencies and time constants start on the device's grid, and XLS
// demodulators stream vectors at a whole multiple of the interval factor.
void Model::stampOscillatorAndDemodSettings(int index) {
  auto& dev = devices_[static_cast<std::size_t>(index)];
  const TimeConstantConverter converter(dev.family);
  for (int j = 0; j < dev.oscs; ++j) {
    Node* f = nodeOf(dev, "oscs/" + std::to_string(j) + "/freq");
    f->timestamped = true;
    f->d = std::nearbyint(f->d / dev.freqResolution) * dev.freqResolution;
  }
  const std::uint64_t factor = xlsIntervalFactor();
  for (int k = 0; k < dev.demods; ++k) {
    const std::string p = "demods/" + std::to_string(k) + "/";
    for (const char* leaf : {"enable", "rate", "order", "timeconstant", "harmonic", "oscselect"})
      nodeOf(dev, p + leaf)->timestamped = true;
    Node& sinc = addStampedSetting(index, p + "sinc", NodeKind::Integer);
    sinc.index = k;
    Node* tc = nodeOf(dev, p + "timeconstant");
    tc->d = converter.quantise(tc->d);
    if (dev.family == FamilyXls) {
      nodeOf(dev, p + "sample")->kind = NodeKind::XlsDemodStream;
      auto& spacing = dev.demodSpacing[static_cast<std::size_t>(k)];
      const std::uint64_t s = std::max<std::uint64_t>(factor, (spacing.at(0) + factor / 2) / factor * factor);
      spacing.points.clear();
      spacing.set(0, s);
      nodeOf(dev, p + "rate")->d = config_.clockbase / static_cast<double>(s);
    }
  }
  for (int k = 0; k < dev.demods; ++k)
    addStampedSetting(index, "demods/" + std::to_string(k) + "/adcselect", NodeKind::Integer).index = k;
}

// Signal paths and the centre frequencies of the multiband front end.
void Model::addXlsFrontEndNodes(int index) {
  for (int c = 0; c < 2; ++c) {
    const std::string ix = std::to_string(c);
    addStampedSetting(index, "sigins/" + ix + "/rfpath", NodeKind::Integer).i = 1;
    addStampedSetting(index, "sigouts/" + ix + "/rfpath", NodeKind::Integer).i = 1;
    addStampedSetting(index, "synthesizers/" + ix + "/centerfreq", NodeKind::Double).d = 1e9;
  }
  Node& sync = addDeviceNode(index, "raw/stats/sync", NodeKind::Integer, true);
  sync.timestamped = true;
  sync.description = "Tick of the last setting the device applied.";
}

void Model::addImpedanceUnitNodes(int index) {
  auto& dev = devices_[static_cast<std::size_t>(index)];
  dev.imps = kImpedanceUnits;
  for (int u = 0; u < dev.imps; ++u) {
    const std::string p = "imps/" + std::to_string(u) + "/";
    auto unit = [&](const std::string& leaf, NodeKind k) -> Node& {
      Node& n = addStampedSetting(index, p + leaf, k);
      n.index = u;
      return n;
    };
    unit("enable", NodeKind::Integer).i = 1;
    unit("mode", NodeKind::Integer).i = 0;  // 0 four-terminal, 1 two-terminal
    unit("demod/oscselect", NodeKind::Integer).i = 0;
    unit("demod/rate", NodeKind::Double).d = nodeOf(dev, "demods/0/rate")->d;
    unit("voltage/demodselect", NodeKind::Integer).i = 0;
    unit("current/demodselect", NodeKind::Integer).i = 1;
    unit("voltage/inputselect", NodeKind::Integer).i = 0;
    unit("current/inputselect", NodeKind::Integer).i = 0;
    unit("voltage/invert", NodeKind::Integer).i = 0;
    unit("current/invert", NodeKind::Integer).i = 0;
    unit("auto/inputrange", NodeKind::Integer).i = 0;
    unit("auto/bw", NodeKind::Integer).i = 1;
    unit("auto/suppress", NodeKind::Integer).i = 0;
    unit("oneperiod/enable", NodeKind::Integer).i = 0;
    unit("calib/user/enable", NodeKind::Integer).i = 0;
    unit("calib/internal/enable", NodeKind::Integer).i = 1;
    unit("output/select", NodeKind::Integer).i = 0;
    unit("output/demod", NodeKind::Integer).i = 0;
    Node& sample = addDeviceNode(index, p + "sample", NodeKind::ImpedanceStream);
    sample.index = u;
    sample.description = "Impedance sample stream.";
  }
}

void Model::addBoxcarNodes(int index) {
  auto& dev = devices_[static_cast<std::size_t>(index)];
  dev.boxcars = kBoxcars;
  for (int b = 0; b < dev.boxcars; ++b) {
    const std::string p = "boxcars/" + std::to_string(b) + "/";
    addStampedSetting(index, p + "enable", NodeKind::Integer).index = b;
    addStampedSetting(index, p + "periods", NodeKind::Integer).i = 10;
    addStampedSetting(index, p + "oscselect", NodeKind::Integer).i = 0;
    addDeviceNode(index, p + "sample", NodeKind::BoxcarStream).index = b;
  }
}

// Range stepping and autoranging of the signal and current inputs, and the
// frequency limits of the current ranges.
void Model::addRangeNodes(int index) {
  for (const char* in : {"raw/sigins/0/rangestep/", "raw/currins/0/rangestep/"}) {
    addStampedSetting(index, std::string(in) + "invalidatetime", NodeKind::Double).d = kRangeStepDefault;
    addStampedSetting(index, std::string(in) + "minacquisitiontime", NodeKind::Double).d = kRangeStepDefault;
  }
  addStampedSetting(index, "raw/currins/0/rangestep/minrange", NodeKind::Double).d = 1e-7;
  addStampedSetting(index, "raw/impedance/rangesteptrigger", NodeKind::Integer);
  addStampedSetting(index, "raw/impedance/minmaxreset", NodeKind::Integer);
  addStampedSetting(index, "currins/0/range", NodeKind::Double).d = 1e-3;
  addStampedSetting(index, "currins/0/autorange", NodeKind::Integer);
  addStampedSetting(index, "currins/0/rangestep/trigger", NodeKind::Integer);
  addStampedSetting(index, "sigins/0/autorange", NodeKind::Integer);
  addStampedSetting(index, "sigins/0/rangestep/trigger", NodeKind::Integer);
  for (int i = 0; i < 8; ++i) {
    const std::string ix = std::to_string(i);
    addDeviceNode(index, "system/impedance/freqlimit4t/" + ix + "/range", NodeKind::Double, true).d =
        kFreqLimits4T[i].range;
    addDeviceNode(index, "system/impedance/freqlimit4t/" + ix + "/freq", NodeKind::Double, true).d =
        kFreqLimits4T[i].freq;
    addDeviceNode(index, "system/impedance/freqlimit2t/" + ix + "/range", NodeKind::Double, true).d =
        kFreqLimits2T[i].range;
    addDeviceNode(index, "system/impedance/freqlimit2t/" + ix + "/freq", NodeKind::Double, true).d =
        kFreqLimits2T[i].freq;
  }
}

// The sweep unit of the first AWG core.
void Model::addAwgSweepNodes(int index) {
  const std::string awg = "raw/awgs/0/sweeps/0/";
  addStampedSetting(index, awg + "enable", NodeKind::Integer);
  addStampedSetting(index, awg + "duration", NodeKind::Double).d = 1.0;
  addStampedSetting(index, awg + "mode", NodeKind::Integer).i = 1;
  addStampedSetting(index, awg + "count", NodeKind::Integer).i = 1;
  addStampedSetting(index, awg + "node", NodeKind::String);
  addStampedSetting(index, awg + "value", NodeKind::Double);
}

// Each demodulator's filter starts settled on the test device's response.
void Model::resetDemodFilters(int index) {
  auto& dev = devices_[static_cast<std::size_t>(index)];
  const auto& mc = config_.deviceModel;
  dev.filters.assign(static_cast<std::size_t>(dev.demods), DemodFilter());
  for (int k = 0; k < dev.demods; ++k) {
    Node* tc = nodeOf(dev, "demods/" + std::to_string(k) + "/timeconstant");
    Node* order = nodeOf(dev, "demods/" + std::to_string(k) + "/order");
    const double f = dev.demodFreq[static_cast<std::size_t>(k)].at(0);
    dev.filters[static_cast<std::size_t>(k)].reset(0, mc.testDevice.amplitude * mc.testDevice.response(f),
                                                   tc->d * config_.clockbase, static_cast<int>(order->i));
  }
}

void Model::updateFilter(DeviceState& dev, int k, std::uint64_t tick) {
  const auto& td = config_.deviceModel.testDevice;
  const std::string p = "demods/" + std::to_string(k) + "/";
  const Node* tc = nodeOf(dev, p + "timeconstant");
  const Node* order = nodeOf(dev, p + "order");
  if (!tc || !order || static_cast<std::size_t>(k) >= dev.filters.size()) return;
  const double f = dev.demodFreq[static_cast<std::size_t>(k)].at(tick);
  dev.filters[static_cast<std::size_t>(k)].change(tick, td.amplitude * td.response(f), tc->d * config_.clockbase,
                                                  static_cast<int>(order->i));
}

void Model::applyModel(Node& n, DeviceState& dev, const std::string& leaf, std::uint64_t tick) {
  const std::string rel = n.path.substr(dev.id.size() + 2);
  if (applyImpedanceCalib(n, dev, rel)) return;
  if (rel.compare(0, 5, "oscs/") == 0 && leaf == "freq") {
    if (!std::isfinite(n.d)) return;  // refused below
    // Whole steps of the phase accumulator, within the family's range.
    const double limit = std::floor(dev.maxFrequency / dev.freqResolution);
    n.d = std::clamp(std::nearbyint(n.d / dev.freqResolution), -limit, limit) * dev.freqResolution;
    return;
  }
  if (rel.compare(0, 7, "demods/") == 0 && leaf == "timeconstant") {
    n.d = TimeConstantConverter(dev.family).quantise(n.d);
    return;
  }
  if (rel == "raw/awgs/0/sweeps/0/value") {
    awgValueWrite(dev, n.d, tick);
    return;
  }
  if (rel == "raw/awgs/0/sweeps/0/enable") {
    n.i = n.i != 0 ? 1 : 0;
    auto& a = dev.awg;
    a.autonomous = false;
    a.pulses.clear();
    const Node* mode = nodeOf(dev, "raw/awgs/0/sweeps/0/mode");
    if (n.i == 0 || !mode || mode->i != 0) return;
    // Autonomous run: `count` steps spread over `duration` seconds.
    const Node* count = nodeOf(dev, "raw/awgs/0/sweeps/0/count");
    const Node* duration = nodeOf(dev, "raw/awgs/0/sweeps/0/duration");
    if (!count || count->i <= 0 || !duration || !(duration->d > 0)) return;
    a.pulseWidth = maxDemodSpacing(dev, tick);
    const double period = duration->d / static_cast<double>(count->i) * config_.clockbase;
    a.period = std::max<std::uint64_t>(2 * a.pulseWidth, static_cast<std::uint64_t>(std::min(period, 1e18)));
    a.start = tick;
    a.count = static_cast<std::uint64_t>(count->i);
    a.autonomous = true;
  }
}

std::uint64_t Model::maxDemodSpacing(const DeviceState& dev, std::uint64_t tick) const {
  std::uint64_t s = 1;
  for (const auto& h : dev.demodSpacing) s = std::max(s, h.at(tick));
  return s;
}

// Stepped mode: the value goes to the swept node and the step shows as a
// pulse of trigger bit 10, long enough for every demodulator to sample it.
void Model::awgValueWrite(DeviceState& dev, double value, std::uint64_t tick) {
  const Node* enable = nodeOf(dev, "raw/awgs/0/sweeps/0/enable");
  const Node* mode = nodeOf(dev, "raw/awgs/0/sweeps/0/mode");
  const Node* target = nodeOf(dev, "raw/awgs/0/sweeps/0/node");
  if (!enable || enable->i == 0 || !mode || mode->i != 1) return;
  if (target && !target->bytes.empty()) {
    WriteRequest w;
    w.path = lower(target->bytes);
    w.kind = WriteKind::Double;
    w.re = value;
    // The unit steps settings of its own device only, never itself.
    const std::string own = "/" + dev.id + "/";
    if (w.path.compare(0, own.size(), own) == 0 && w.path.find("/raw/awgs/") == std::string::npos && check(w).ok) {
      if (Node* changed = apply(w, tick)) sideEffects_.push_back(changed);
    }
  }
  auto& a = dev.awg;
  a.pulseWidth = maxDemodSpacing(dev, tick);
  if (!a.pulses.empty() && a.pulses.back() >= tick)
    a.pulses.back() = tick;
  else
    a.pulses.push_back(tick);
  if (a.pulses.size() > kMaxAwgPulses) a.pulses.erase(a.pulses.begin(), a.pulses.begin() + kMaxAwgPulses / 4);
}

std::uint32_t Model::awgBits(const DeviceState& dev, std::uint64_t tick) const {
  const auto& a = dev.awg;
  std::uint32_t bits = 0;
  auto it = std::upper_bound(a.pulses.begin(), a.pulses.end(), tick);
  if (it != a.pulses.begin() && tick - *std::prev(it) < a.pulseWidth) bits |= 1u << kAwgTriggerBit0;
  if (a.autonomous && tick >= a.start && a.count > 0) {
    std::uint64_t step = (tick - a.start) / a.period;
    if (step < a.count) {
      if ((tick - a.start) % a.period < a.pulseWidth)
        bits |= 1u << (kAwgTriggerBit0 + std::min(config_.deviceModel.awgAutonomousTrigger, 3u));
    } else {
      step = a.count - 1;  // the counter holds the last step
    }
    bits |= static_cast<std::uint32_t>(step << kAwgCounterShift);
  }
  return bits;
}

std::uint32_t Model::triggerBits(const DeviceState& dev, std::uint64_t tick) const {
  std::uint32_t bits = awgBits(dev, tick);
  for (const auto& s : dev.bitScripts)
    if (s.field == BitField::Trigger) bits |= s.bitsAt(tick);
  return bits;
}

std::uint32_t Model::dioBits(const DeviceState& dev, std::uint64_t tick) const {
  std::uint32_t bits = 0;
  auto it = nodes_.find("/" + dev.id + "/dios/0/output");
  if (it != nodes_.end()) bits = static_cast<std::uint32_t>(it->second.i);
  for (const auto& s : dev.bitScripts)
    if (s.field == BitField::Dio) bits |= s.bitsAt(tick);
  return bits;
}

std::complex<double> Model::demodValue(const DeviceState& dev, int demod, std::uint64_t tick) const {
  if (static_cast<std::size_t>(demod) >= dev.filters.size()) return 0.0;
  auto v = dev.filters[static_cast<std::size_t>(demod)].output(tick);
  if (!dev.signals.empty()) {
    auto it = dev.signals.find("/" + dev.id + "/demods/" + std::to_string(demod) + "/sample");
    if (it != dev.signals.end()) v += it->second.at(tick);
  }
  return v;
}

double Model::auxValue(const Node& n, std::uint64_t tick, int channel) const {
  const auto& dev = devices_[static_cast<std::size_t>(n.device)];
  double v = 0.1 * (n.index + 1) * (channel + 1);
  if (!dev.signals.empty()) {
    auto it = dev.signals.find(n.path);
    if (it != dev.signals.end()) v += it->second.at(tick);
  }
  return v;
}

void Model::fillImpedanceSample(const Node& n, std::uint64_t tick, char* out) const {
  const auto& dev = devices_[static_cast<std::size_t>(n.device)];
  const auto& td = config_.deviceModel.testDevice;
  auto it = nodes_.find("/" + dev.id + "/imps/" + std::to_string(n.index) + "/current/demodselect");
  const auto k = it == nodes_.end() ? 0 : std::clamp<std::int64_t>(it->second.i, 0, dev.demods - 1);
  const double f = dev.demodFreq[static_cast<std::size_t>(k)].at(tick);
  const auto z = td.impedance(f);
  const double realz = z.real(), imagz = z.imag(), phase = std::arg(z), absz = std::abs(z);
  const std::uint32_t flags = 0, trigger = triggerBits(dev, tick);
  const double drive = td.amplitude, bias = 0.0;
  std::memcpy(out, &tick, 8);
  std::memcpy(out + 8, &realz, 8);
  std::memcpy(out + 16, &imagz, 8);
  std::memcpy(out + 24, &f, 8);
  std::memcpy(out + 32, &phase, 8);
  std::memcpy(out + 40, &flags, 4);
  std::memcpy(out + 44, &trigger, 4);
  std::memcpy(out + 48, &absz, 8);
  std::memcpy(out + 56, &phase, 8);
  std::memcpy(out + 64, &drive, 8);
  std::memcpy(out + 72, &bias, 8);
}

void Model::fillCounterSample(const Node& n, std::uint64_t tick, char* out) const {
  const auto& dev = devices_[static_cast<std::size_t>(n.device)];
  const auto counter = static_cast<std::int32_t>((tick / streamSpacing(n, tick)) & 0x7FFFFFFF);
  const std::uint32_t trigger = triggerBits(dev, tick);
  std::memcpy(out, &tick, 8);
  std::memcpy(out + 8, &counter, 4);
  std::memcpy(out + 12, &trigger, 4);
}

double Model::boxcarValue(const Node& n, std::uint64_t) const {
  const auto& dev = devices_[static_cast<std::size_t>(n.device)];
  const auto& td = config_.deviceModel.testDevice;
  auto sel = nodes_.find("/" + dev.id + "/boxcars/" + std::to_string(n.index) + "/oscselect");
  const std::int64_t osc = sel == nodes_.end() ? 0 : std::clamp<std::int64_t>(sel->second.i, 0, dev.oscs - 1);
  auto f = nodes_.find("/" + dev.id + "/oscs/" + std::to_string(osc) + "/freq");
  return td.amplitude * std::abs(td.response(f == nodes_.end() ? 0.0 : f->second.d));
}

bool Model::streamEnabled(const Node& n) {
  if (n.device < 0) return true;
  const auto& dev = devices_[static_cast<std::size_t>(n.device)];
  const char* unit = nullptr;
  switch (n.kind) {
    case NodeKind::DemodStream:
    case NodeKind::XlsDemodStream: unit = "demods/"; break;
    case NodeKind::ImpedanceStream: unit = "imps/"; break;
    case NodeKind::BoxcarStream: unit = "boxcars/"; break;
    case NodeKind::PidErrorStream: unit = "pids/"; break;
    default: return true;
  }
  const Node* en = nodeOf(dev, unit + std::to_string(n.index) + "/enable");
  return !en || en->i != 0;
}

std::vector<wire::Frame> Model::xlsDemodVector(const Node& n, std::uint64_t& nextTick, std::uint64_t bound,
                                               std::uint16_t reference) {
  const auto& dev = devices_[static_cast<std::size_t>(n.device)];
  const auto& spacings = dev.demodSpacing[static_cast<std::size_t>(n.index)];
  const std::uint64_t spacing = spacings.at(nextTick);
  const std::uint64_t change = spacings.nextChange(nextTick);
  const std::uint32_t max = std::max<std::uint32_t>(1, config_.deviceModel.xlsSamplesPerVector);
  const std::uint64_t first = nextTick;
  std::string bytes(kXlsDemodHeaderWords * 4, '\0');
  std::uint32_t count = 0;
  while (count < max && nextTick < bound && (count == 0 || nextTick < change)) {
    const auto v = demodValue(dev, n.index, nextTick);
    const std::int64_t xy[2] = {toFixed(v.real()), toFixed(v.imag())};
    bytes.append(reinterpret_cast<const char*>(xy), sizeof xy);
    ++count;
    nextTick += spacing;
  }
  if (count == 0) return {};
  const auto interval = static_cast<std::uint32_t>(spacing / xlsIntervalFactor());
  const double scale = kXlsScale;
  std::memcpy(bytes.data(), &first, 8);
  std::memcpy(bytes.data() + 8, &interval, 4);
  std::memcpy(bytes.data() + 32, &scale, 8);
  return vectorFrames(n.path, wire::VtXlsDemodVector, reference, first, wire::EtUint32,
                      wire::extraHeaderWord(kXlsDemodHeaderWords, 0, 2), bytes);
}

std::vector<wire::Frame> vectorFrames(const std::string& path, std::uint16_t valueType, std::uint16_t reference,
                                      std::uint64_t timestamp, std::uint32_t elementType, std::uint32_t extraHeaderWord,
                                      const std::string& bytes) {
  constexpr std::size_t kBlockBytes = 32768;  // data bytes per block
  std::vector<wire::Frame> out;
  const std::size_t total = bytes.size();
  const auto blocks = static_cast<std::uint32_t>(total == 0 ? 1 : (total + kBlockBytes - 1) / kBlockBytes);
  for (std::uint32_t b = 0; b < blocks; ++b) {
    const std::size_t off = static_cast<std::size_t>(b) * kBlockBytes;
    const std::size_t len = std::min(kBlockBytes, total - off);
    wire::FrameBuilder f(wire::NodeValue, reference, 50 + path.size() + len);
    f.put<std::uint16_t>(valueType).put<std::uint32_t>(1).text(path);
    f.put<std::uint64_t>(timestamp)
        .put<std::uint16_t>(static_cast<std::uint16_t>(32 + len))
        .put<std::uint32_t>(blocks)
        .put<std::uint32_t>(b)
        .put<std::uint32_t>(elementType)
        .put<std::uint32_t>(static_cast<std::uint32_t>(total))
        .put<std::uint32_t>(0)
        .put<std::uint32_t>(static_cast<std::uint32_t>(off / 4))
        .put<std::uint32_t>(0)
        .put<std::uint32_t>(extraHeaderWord)
        .raw(bytes.data() + off, len);
    out.push_back(f.done());
  }
  return out;
}

}  // namespace vantrel::sim
