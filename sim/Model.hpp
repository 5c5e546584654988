// Node tree of the simulated server: the /vq branch and one branch per
// device, typed nodes, and the device-time histories that the streams read
// (oscillator-derived demodulator frequencies and sample spacings). Not
// thread-safe: the server guards one Model with one mutex.
#pragma once

#include <complex>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim/SimServer.hpp"
#include "sim/Wire.hpp"

namespace vantrel::sim {

enum class NodeKind {
  Integer,
  Double,
  Complex,
  String,
  Bytes,
  Vector,
  DemodStream,
  AuxStream,
  DioStream,
  DoubleStream,
  IntegerStream,
  ScopeWave,  // pushed only as scope packets; the last packet is kept for gets
  // Device model streams.
  ImpedanceStream,  // value type 68 from the test device's impedance
  CounterStream,    // value type 46 with the trigger word
  BoxcarStream,     // value type 32, the boxcar's average of the input
  XlsDemodStream,   // value type 72: blocks of demodulator samples with extra header
  PidErrorStream,   // value type 32, a PID unit's error signal (ModelPid.cpp)
};

struct Node {
  std::string path;  // lower case, absolute
  NodeKind kind = NodeKind::Integer;
  bool readOnly = false;
  bool timestamped = false;  // get and pushes carry a timestamp (types 32/33/38)
  int device = -1;           // index into Model::devices, -1 for /vq
  int index = 0;             // demodulator / oscillator / input number
  std::int64_t i = 0;
  double d = 0.0;
  std::complex<double> c;
  std::string bytes;  // String, Bytes, Vector (raw elements)
  std::uint8_t elementType = 0;
  std::uint64_t changedTick = 0;
  std::map<std::string, std::int64_t> keywords;
  std::string description;
  std::string unit;
  bool hidden = false;  // made missing on demand
  // Added to the value by every get until it reaches 100 (an AWG core's ELF
  // upload progress in percent); 0 for other nodes.
  double readStep = 0.0;

  bool isStream() const { return kind >= NodeKind::DemodStream; }
};

// Values in effect from a device tick on; lookups before the oldest point
// give the oldest value.
template <class T>
struct History {
  std::vector<std::pair<std::uint64_t, T>> points;
  T at(std::uint64_t tick) const {
    for (auto it = points.rbegin(); it != points.rend(); ++it)
      if (it->first <= tick) return it->second;
    return points.front().second;
  }
  // First change strictly after tick, or UINT64_MAX.
  std::uint64_t nextChange(std::uint64_t tick) const {
    for (const auto& p : points)
      if (p.first > tick) return p.first;
    return UINT64_MAX;
  }
  void set(std::uint64_t tick, T value) {
    // The clock is monotonic; a second change at the same tick (a manual
    // clock that has not moved) replaces the first.
    if (!points.empty() && points.back().first >= tick) {
      points.back().second = value;
      return;
    }
    points.emplace_back(tick, value);
    if (points.size() > 4096) points.erase(points.begin(), points.begin() + 1024);
  }
};

// The AWG sweep unit "raw/awgs/0/sweeps/0": each value write (stepped mode)
// or each step of an autonomous run raises a trigger bit for one pulse.
struct AwgSweepState {
  std::vector<std::uint64_t> pulses;  // start ticks of stepped-mode pulses, ascending
  std::uint64_t pulseWidth = 1;
  bool autonomous = false;  // an autonomous run is under way
  std::uint64_t start = 0, period = 1, count = 0;
};

// One PID unit (ModelPid.cpp): its current coefficients and the spacing of
// its error stream.
struct PidCoefficients {
  double p = 0.0, i = 0.0, d = 0.0, dLimit = 0.0;
};
struct PidUnitState {
  PidCoefficients coefficients;
  std::uint64_t streamSpacing = 1;
};

struct DeviceState {
  DeviceSetup params;
  std::string id;  // lower case, "dev1234"
  int demods = 8;
  int oscs = 2;
  int imps = 0;
  int boxcars = 0;
  std::uint32_t family = 0;     // FamilyBit of the device type
  double freqResolution = 0.0;  // device model: oscillator frequency step
  double maxFrequency = 0.0;
  std::vector<History<double>> demodFreq;
  std::vector<History<std::uint64_t>> demodSpacing;
  std::vector<DemodFilter> filters;  // device model: one per demodulator
  std::uint64_t lastApplyTick = 0;
  std::vector<BitScript> bitScripts;
  std::map<std::string, ScriptedSignal> signals;  // by sample path
  AwgSweepState awg;
  std::int64_t timeOffset = 0;  // added to the tick by "status/time"
  std::vector<PidUnitState> pidUnits;
};

struct WriteRequest {
  std::string path;
  WriteKind kind = WriteKind::Integer;
  std::int64_t i = 0;
  double re = 0.0, im = 0.0;
  std::string bytes;
  std::uint8_t elementType = 0;
  bool sync = false;
};

// Outcome of checking a write: either refused with a status (SetReply) or an
// error code (Error frame), or accepted.
struct WriteCheck {
  bool ok = false;
  std::uint32_t status = 1;     // SetReply status when refused by status (0, 3, 4)
  std::uint16_t errorCode = 0;  // Error frame instead, when non-zero
  std::string errorText;
};

class Model {
 public:
  explicit Model(const SimConfig& config);

  const SimConfig& config() const { return config_; }
  std::vector<DeviceState>& devices() { return devices_; }

  Node* find(const std::string& path);  // visible nodes only; path any case
  bool visible(const Node& n) const;
  // Leaves matched by a path: the leaf itself, every leaf below a branch, or
  // the leaves matched by a '*' pattern.
  std::vector<Node*> expand(const std::string& path);
  // Listing texts of the ListNodes request (flags as sent by the client).
  std::vector<std::string> list(const std::string& path, std::uint32_t flags,
                                const std::vector<std::string>& subscribed);
  std::string listJson(const std::string& paths, std::uint32_t flags, const std::vector<std::string>& subscribed);

  // What a get does to a node besides reading it (an upload progress moves on).
  void advanceOnRead(Node& n);
  // Group claims whose last renewal lies more than the claim lifetime before
  // the tick lapse: their LOCKED reads 0 (ModelMds.cpp). Called before reads.
  void lapseClaims(std::uint64_t tick);

  WriteCheck check(const WriteRequest& w);
  // Applies a checked write at the tick and returns the node.
  Node* apply(const WriteRequest& w, std::uint64_t tick);

  // Value frames of a node (one for scalars, several blocks for vectors);
  // streams give one current sample at the tick.
  std::vector<wire::Frame> valueFrames(const Node& n, std::uint16_t reference, std::uint64_t tick);
  // Echo of a numeric or byte set.
  wire::Frame echoFrame(const Node& n, const WriteRequest& w, std::uint16_t reference, std::uint64_t tick);

  // Device model: nodes that a device-internal action changed while the last
  // apply ran (besides the written node), in order.
  std::vector<Node*> takeSideEffects() { return std::exchange(sideEffects_, {}); }
  std::size_t setHidden(const std::string& pattern, bool hidden);
  bool modelEnabled() const { return config_.deviceModel.enabled; }
  DeviceState* device(const std::string& id);
  // Trigger and DIO words of a device's samples at a tick.
  std::uint32_t triggerBits(const DeviceState& dev, std::uint64_t tick) const;
  std::uint32_t dioBits(const DeviceState& dev, std::uint64_t tick) const;
  // The demodulator's output (x + iy) at a tick.
  std::complex<double> demodValue(const DeviceState& dev, int demod, std::uint64_t tick) const;
  void fillImpedanceSample(const Node& n, std::uint64_t tick, char* out) const;
  void fillCounterSample(const Node& n, std::uint64_t tick, char* out) const;
  double boxcarValue(const Node& n, std::uint64_t tick) const;
  double auxValue(const Node& n, std::uint64_t tick, int channel) const;
  // One XLS demodulator vector (value type 72, in blocks) of the samples from
  // nextTick up to the exclusive bound, at most the configured count and one
  // spacing; advances nextTick. Empty when no sample lies before the bound.
  std::vector<wire::Frame> xlsDemodVector(const Node& n, std::uint64_t& nextTick, std::uint64_t bound,
                                          std::uint16_t reference);
  // Whether a stream's unit is enabled (demodulators, impedance units, boxcars).
  bool streamEnabled(const Node& n);

  // PID and PLL units (ModelPid.cpp): their nodes, the device's reaction to a
  // written coefficient (true when the write was one of theirs), and the
  // error signal a unit's loop leaves at a tick.
  void addPidNodes(int index);
  bool applyPid(Node& n, DeviceState& dev, const std::string& relative);
  double pidErrorValue(const Node& n, std::uint64_t tick) const;
  std::uint64_t pidStreamSpacing(const Node& n) const;

  std::uint64_t minSpacing() const;
  std::uint64_t streamSpacing(const Node& n, std::uint64_t tick) const;
  void fillDemodSample(const Node& n, std::uint64_t tick, double freq, char* out) const;

  static std::string lower(std::string s);
  static std::string upper(std::string s);
  static bool globMatch(const char* pattern, const char* text);

 private:
  void addVqBranch();
  void addDevice(int index);
  Node& add(const std::string& path, NodeKind kind, int device, bool readOnly = false);
  void recomputeDemodFreq(DeviceState& dev, int demod, std::uint64_t tick);
  void addModelNodes(int index);
  // The steps of addModelNodes, and the device nodes they add: by the path
  // below the device, read-only or not, or as a setting that pushes its
  // value with the tick at which it took effect.
  Node& addDeviceNode(int index, const std::string& relative, NodeKind kind, bool readOnly = false);
  Node& addStampedSetting(int index, const std::string& relative, NodeKind kind);
  void addModelProperties(int index);
  void stampOscillatorAndDemodSettings(int index);
  void addXlsFrontEndNodes(int index);
  void addImpedanceUnitNodes(int index);
  void addBoxcarNodes(int index);
  void addRangeNodes(int index);
  void addAwgSweepNodes(int index);
  void resetDemodFilters(int index);
  // Impedance compensation nodes (ModelImpedance.cpp) and the device's
  // reaction to a write among them (true when the write was one of them).
  void addImpedanceCalibNodes(int index);
  bool applyImpedanceCalib(Node& n, DeviceState& dev, const std::string& relative);
  // AWG cores of the device's generation, the revision and KPGEN nodes, and
  // the multi-device group nodes of the /vq branch.
  void addAwgNodes(int index);
  void addMdsGroupNodes();
  // Multi-device synchronisation (ModelMds.cpp): the device nodes, and what
  // writes to them and to the group nodes do.
  void addMdsNodes(int index);
  void applyMdsGroup(Node& n, std::uint64_t tick);
  void applyMds(Node& n, DeviceState& dev, const std::string& leaf, std::uint64_t tick);
  // The VRX leader's timestamp pulse around the trigger loop.
  void loadLoopTimestamps(DeviceState& leader, std::uint64_t tick);
  void applyAwg(Node& n, std::uint64_t tick);
  void updateFilter(DeviceState& dev, int demod, std::uint64_t tick);
  void applyModel(Node& n, DeviceState& dev, const std::string& leaf, std::uint64_t tick);
  void awgValueWrite(DeviceState& dev, double value, std::uint64_t tick);
  std::uint32_t awgBits(const DeviceState& dev, std::uint64_t tick) const;
  std::uint64_t maxDemodSpacing(const DeviceState& dev, std::uint64_t tick) const;
  std::uint64_t xlsIntervalFactor() const;
  Node* nodeOf(const DeviceState& dev, const std::string& relative);
  std::string demodNode(const DeviceState& dev, int k, const char* leaf) const;

  SimConfig config_;
  std::vector<DeviceState> devices_;
  std::map<std::string, Node> nodes_;
  std::vector<Node*> sideEffects_;
};

// Value frames of a vector in blocks (value types 67 and 69-72): the extra
// header, when given, is the start of the byte stream.
std::vector<wire::Frame> vectorFrames(const std::string& path, std::uint16_t valueType, std::uint16_t reference,
                                      std::uint64_t timestamp, std::uint32_t elementType, std::uint32_t extraHeaderWord,
                                      const std::string& bytes);

}  // namespace vantrel::sim
