// The compensation step: device preparation and its scope guards, the
// conditions guard, the load checks, and the measurement and validation of
// one trace.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <sstream>

#include <locale>

#include <boost/format.hpp>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "modules/impedance/module/ImpedanceModule.hpp"
#include "modules/impedance/module/ImpedanceNodes.hpp"
#include "nodes/common/DeviceFamily.hpp"
#include "utils/Formatting.hpp"
#include "utils/PlaceholderMap.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
namespace steps_nodes = impedance_nodes;

constexpr std::int32_t kStepInternalMode = impedance::IMPEDANCE_CALIBRATION_INTERNAL;
constexpr std::int32_t kStepLllMode = impedance::IMPEDANCE_CALIBRATION_LLL;
// The open and load bits are tested as masks on mode_, while the internal and LLL modes are
// compared as whole values.
constexpr std::int32_t kStepOpenBit = 2;
constexpr std::int32_t kStepLoadBit = 4;
// Waited after every amplifier change and once more before the sweep starts. A TQ2 setting that
// changes both gains and the offset therefore costs 4 x 500 ms = 2 s before its first sample.
constexpr auto kSettleTime = 500ms;
constexpr std::size_t kFreqLimitEntries = impedance::kFreqLimitListSize;

// --- scope guards -------------------------------------------------------------

// Writes the frequency limits of the open step and puts the device's own back.
class SetOpenFreqLimits {
 public:
  // Reads the present limits before any write, because the destructor has nothing but saved_ to
  // restore from. One instance covers one trace: runStep builds it anew for every pending setting
  // of the open step.
  SetOpenFreqLimits(const std::string& device, ClientSession& session) : session_(session), map_("device", device) {
    for (std::size_t i = 0; i < kFreqLimitEntries; ++i) {
      map_.set("index", std::to_string(i));
      const double r4 = session_.getDouble(map_.apply(steps_nodes::kFreqLimit4TRange));
      const double f4 = session_.getDouble(map_.apply(steps_nodes::kFreqLimit4TFreq));
      // The complex number serves as a plain pair: real part is the range, imaginary part the
      // frequency. writeLimit takes the frequency first, so the destructor passes imag() before
      // real().
      saved_.FREQLIMIT4T.emplace_back(r4, f4);
      const double r2 = session_.getDouble(map_.apply(steps_nodes::kFreqLimit2TRange));
      const double f2 = session_.getDouble(map_.apply(steps_nodes::kFreqLimit2TFreq));
      saved_.FREQLIMIT2T.emplace_back(r2, f2);
    }
    // The destructor indexes both lists up to kFreqLimitEntries, so their sizes have to match that
    // count. The loop appends exactly one entry per index to each list.
    if (saved_.FREQLIMIT4T.size() != kFreqLimitEntries || saved_.FREQLIMIT2T.size() != kFreqLimitEntries) {
      LogRecord(logging::warning)
          << "SetOpenFreqLimits: failed to save original frequency limits. Will use default values.";
      saved_.writeDefaultFreqLimits();
      LogRecord(logging::debug) << "Wrote default frequency limits for setting min current range to calib data.";
    }
    // Open-step limits: {freq, range} of the four- and two-terminal lists.
    struct Limit {
      double freq, range;
    };
    // Rows beyond the listed ones are zero-initialised and are written like the others. With four
    // entries, index 3 of the four-terminal table is frequency 0 and range 0, while the
    // two-terminal table lists all four.
    static constexpr Limit kOpen4T[kFreqLimitEntries] = {{1e7, 0.01}, {300000, 0.001}, {2000, 1e-5}};
    static constexpr Limit kOpen2T[kFreqLimitEntries] = {{1e7, 0.01}, {300000, 0.001}, {50000, 1e-4}, {2000, 1e-5}};
    for (std::size_t i = 0; i < kFreqLimitEntries; ++i) {
      writeLimit(i, kOpen4T[i].freq, kOpen4T[i].range, kOpen2T[i].freq, kOpen2T[i].range);
    }
    LogRecord(logging::debug) << "SetOpenFreqLimits: Successfully set frequency limits for open measurement.";
  }

  ~SetOpenFreqLimits() {
    // Every entry is tried: one refused write must not leave the others at
    // the open-step values.
    bool failed = false;
    for (std::size_t i = 0; i < kFreqLimitEntries; ++i) {
      // The try stands inside the loop so that a failure moves on to the next index, and because
      // an exception leaving a destructor would terminate the program.
      try {
        writeLimit(i, saved_.FREQLIMIT4T[i].imag(), saved_.FREQLIMIT4T[i].real(), saved_.FREQLIMIT2T[i].imag(),
                   saved_.FREQLIMIT2T[i].real());
      } catch (...) {
        failed = true;
      }
    }
    if (failed) {
      LogRecord(logging::warning) << "SetOpenFreqLimits: Could not restore original Frequency Limits to nodes.";
    } else {
      LogRecord(logging::debug) << "SetOpenFreqLimits: Restored original Frequency limits.";
    }
  }
  SetOpenFreqLimits(const SetOpenFreqLimits&) = delete;
  SetOpenFreqLimits& operator=(const SetOpenFreqLimits&) = delete;

 private:
  // Shares map_ with the constructor and destructor and overwrites its "index" entry, so a caller
  // sets "index" again before applying an indexed template of its own.
  void writeLimit(std::size_t i, double f4, double r4, double f2, double r2) {
    map_.set("index", std::to_string(i));
    session_.setDouble(map_.apply(steps_nodes::kRawFreqLimit4TFreq), f4);
    session_.setDouble(map_.apply(steps_nodes::kRawFreqLimit4TRange), r4);
    session_.setDouble(map_.apply(steps_nodes::kRawFreqLimit2TFreq), f2);
    session_.setDouble(map_.apply(steps_nodes::kRawFreqLimit2TRange), r2);
  }

  ClientSession& session_;
  PlaceholderMap map_;
  // Only the two frequency limit lists and their defaults are used here; this object is unrelated
  // to the module's calibrationData_.
  impedance::CalibData saved_;
};

// A node write undone when the scope ends; the undo never throws.
class NodeWriteGuard {
 public:
  // The undo value is fixed by the caller and not read from the device: the guard writes a known
  // state, whatever the node held before. Nothing is written until arm() was called. The session
  // must outlive the guard, and warning is kept as a bare pointer, so it should be a string
  // literal.
  NodeWriteGuard(ClientSession& session, std::string undoPath, std::int64_t undoValue, const char* warning)
      : session_(session), undoPath_(std::move(undoPath)), undoValue_(undoValue), warning_(warning) {}
  ~NodeWriteGuard() {
    if (!armed_) return;
    try {
      session_.setInt(undoPath_, undoValue_);
    } catch (...) {
      LogRecord(logging::warning) << warning_;
    }
  }
  // A copy would write the undo value a second time, possibly after a later guard or step has
  // changed the node.
  NodeWriteGuard(const NodeWriteGuard&) = delete;
  NodeWriteGuard& operator=(const NodeWriteGuard&) = delete;
  void arm() noexcept { armed_ = true; }

 private:
  ClientSession& session_;
  std::string undoPath_;
  std::int64_t undoValue_;
  const char* warning_;
  bool armed_ = false;
};

// Manual input ranges with one automatic adjustment; automatic again after.
class ManualInputRangeGuard {
 public:
  ManualInputRangeGuard(const std::string& device, ClientSession& session)
      : guard_(session, PlaceholderMap("device", device).apply(steps_nodes::kAutoInputRange), 1,
               "Could not change back to auto mode after compensation.") {
    const PlaceholderMap map("device", device);
    // Armed before the first write on purpose. If a write below throws, this constructor fails,
    // but guard_ is already a complete member and is destroyed, which still writes automatic mode
    // back.
    guard_.arm();
    session.setInt(map.apply(steps_nodes::kAutoInputRange), 0);
    // Comes after the switch to manual mode, so the single adjustment happens with the automatic
    // mode already off.
    session.setInt(map.apply(steps_nodes::kSignalInput0AutoRange), 1);
  }

 private:
  NodeWriteGuard guard_;
};

// The voltage input of the NK family off during the two-terminal pass.
class VoltageInputOffGuard {
 public:
  VoltageInputOffGuard(std::uint32_t family, const std::string& device, ClientSession& session)
      : guard_(session, PlaceholderMap("device", device).apply(steps_nodes::kSignalInput0On), 1,
               "Could not turn voltage on after 2T compensation.") {
    // For other families the guard stays unarmed, so neither the constructor nor the destructor
    // touches the device.
    if (family != DEVICE_FAMILY_NK) return;
    guard_.arm();
    session.setInt(PlaceholderMap("device", device).apply(steps_nodes::kSignalInput0On), 0);
  }

 private:
  NodeWriteGuard guard_;
};

// The device in two-terminal mode; four-terminal again after.
class TwoTerminalModeGuard {
 public:
  // The undo value 0 agrees with runStep, which puts the device in four-terminal mode at the start
  // of an internal step.
  TwoTerminalModeGuard(const std::string& device, ClientSession& session)
      : guard_(session, PlaceholderMap("device", device).apply(steps_nodes::kMode), 0,
               "Could not change impedance mode after compensation.") {
    guard_.arm();
    session.setInt(PlaceholderMap("device", device).apply(steps_nodes::kMode), 1);
  }

 private:
  NodeWriteGuard guard_;
};

// Steps 0 and 1 have a list of their own. Steps 2 and 3 share the load list, and loadStep tells
// which of the two this setting uses: with loadStep 3, step 2 is not pending whatever the list
// holds, and step 3 is pending while the list is empty.
bool pendingInSet(const impedance::StepLists& set, std::uint32_t step) {
  if (step < 2) return set.steps[step].empty();
  return set.loadStep == static_cast<std::int64_t>(step) && set.steps[impedance::STEP_LIST_LOAD].empty();
}

// "12.34 k" style: value scaled by the unit's prefix, with the prefix text.
std::string prefixed(const char* format, double value, const char* unit) {
  const SiPrefix p(unit, value);
  return (boost::format(format, std::locale::classic()) % (value * p.factor) % p.prefix).str();
}

}  // namespace

// --- lists --------------------------------------------------------------------

const std::vector<impedance::InputRangeSetting>& ImpedanceModule::stepRangeList() const {
  // The internal mode wins over the high impedance setting. The position of a setting in the
  // chosen list is also its index into calibrationData_.TRACES, so the inputs of this choice must
  // not change between the steps of one compensation, or traces of different settings would share
  // an entry.
  if (mode_ == kStepInternalMode) return ranges_.internal;
  if (highImpedanceLoad_ && (mode_ & kStepLoadBit) != 0 && !currentOnAuxInput_) return ranges_.highImpedance;
  return ranges_.standard;
}

// Must stay the same list as the one measured with, because the index of a setting is what ties it
// to its stored trace.
const std::vector<impedance::InputRangeSetting>& ImpedanceModule::transferRangeList() const { return stepRangeList(); }

// --- the step driver ------------------------------------------------------------

bool ImpedanceModule::calibrationStep(std::uint32_t step, const std::atomic<bool>& interrupt) {
  try {
    // Exceptions end here, after unwinding has run the scope guards of runStep and so put the
    // device settings back. A false result can also come from runStep itself when the closing
    // conditions check fails; the message log tells the cases apart.
    return runStep(step, interrupt);
  } catch (const VQInterruptException&) {
    // An interruption is reported as information rather than as an error, which is why it is
    // caught ahead of the general VQException.
    addMessage(IMPEDANCE_MESSAGE_INFO, "Calibration interrupted.");
    LogRecord(logging::debug) << "Impedance module: Calibration interrupted.";
  } catch (const VQException& e) {
    const std::string text = std::string("Calibration failed. ") + e.what();
    addMessage(IMPEDANCE_MESSAGE_ERROR, text);
    LogRecord(logging::error) << text;
  } catch (...) {
    addMessage(IMPEDANCE_MESSAGE_ERROR, "Calibration failed.");
    LogRecord(logging::warning) << "Impedance module: Calibration failed.";
  }
  return false;
}

bool ImpedanceModule::runStep(std::uint32_t step, const std::atomic<bool>& interrupt) {
  // A zero status means that no compensation is under way, so the present settings become its
  // reference. Otherwise settings changed since the earlier step are written back before anything
  // is measured. An invalidated compensation has status_ 0 again and therefore records fresh
  // conditions here.
  if (status_ == 0) {
    captureCompensationConditions();
  } else {
    // The result can be ignored: with restore set, the check repairs the settings and returns
    // false.
    checkCompensationConditions(true);
  }
  progressParam_->set(0.0);
  // Raises for a step that has no name, before the sweep is configured and before any range is
  // written.
  const std::string name = impedanceStep2String(mode_, step);
  const std::string started = "Started calibration step " + name + ".";
  LogRecord(logging::status) << started;
  addMessage(IMPEDANCE_MESSAGE_INFO, started);
  publishMessagesWithProgress();

  ClientSession& s = session();
  PlaceholderMap map = devicePlaceholders();
  map.set("vDemod", std::to_string(savedVoltageDemod_));
  map.set("cDemod", std::to_string(savedCurrentDemod_));
  const bool twoTerminal = s.getInt(map.apply(steps_nodes::kMode)) == 1;

  CalibrationSweepSettings settings;
  settings.device = device_;
  settings.start = freqStart_;
  settings.stop = freqStop_;
  settings.sampleCount = sampleCount_;
  settings.highPrecision = precision_ == 1;
  settings.impedancePath = map.apply(steps_nodes::kImpedanceSample);
  settings.voltageDemodPath = map.apply(steps_nodes::kVoltageDemodSample);
  settings.currentDemodPath = map.apply(steps_nodes::kCurrentDemodSample);
  // The callback lets the sweep notice a stop of the module. The interrupt flag of this step is
  // separate and is looked at in the beforeWait hook of every trace.
  sweep_->configure(settings, [this] { return stopRequested(); });

  const std::vector<impedance::InputRangeSetting>& list = stepRangeList();
  const bool nk = family_ == DEVICE_FAMILY_NK;
  // Serves only as the divisor of the progress. With three pending settings in set A and two in
  // set B, the count is 5 and the third trace starts at 2 / 5 = 40%.
  std::size_t traceCount = 0;
  if (mode_ == kStepLllMode || currentOnAuxInput_) {
    traceCount = 1;
  } else {
    for (const auto& setting : list) traceCount += pendingInSet(setting.setA, step) ? 1 : 0;
    // Set B is measured by the second loop below, so its traces count under the same family and
    // mode condition.
    if (mode_ == kStepInternalMode && nk) {
      for (const auto& setting : list) traceCount += pendingInSet(setting.setB, step) ? 1 : 0;
    }
  }
  // The first loop of an internal step measures in four-terminal mode; for NK the second loop then
  // switches to two-terminal through its guard.
  if (mode_ == kStepInternalMode) s.setInt(map.apply(steps_nodes::kMode), 0);

  std::size_t done = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const impedance::InputRangeSetting& setting = list[i];
    if (!pendingInSet(setting.setA, step)) continue;
    if (step == 1 && (mode_ & kStepOpenBit) != 0) {
      // Lives for this one trace, so the device's own limits are back before the next setting is
      // measured.
      SetOpenFreqLimits limits(device_, s);
      measureCalibrationTrace(step, i, setting, twoTerminal, done, traceCount, interrupt, true);
    } else if ((step == 2 || step == 3) && nk && (mode_ & kStepLoadBit) != 0 && !currentOnAuxInput_) {
      // The braces of this branch end the guard right after the trace, so the automatic ranges are
      // on again before the conditions are compared below. Left off, they would count as a setting
      // changed by the user.
      ManualInputRangeGuard manual(device_, s);
      measureCalibrationTrace(step, i, setting, twoTerminal, done, traceCount, interrupt, true);
    } else {
      measureCalibrationTrace(step, i, setting, twoTerminal, done, traceCount, interrupt, true);
      // With one trace planned for these cases, step 2 ends after the first pending setting and
      // the rest of the list is left alone.
      if (step == 2 && (mode_ == kStepLllMode || currentOnAuxInput_)) break;
    }
  }
  if (nk && mode_ == kStepInternalMode) {
    // Guards are undone in reverse order: the device returns to four-terminal mode first, and only
    // then is the voltage input switched on again.
    VoltageInputOffGuard voltageOff(family_, device_, s);
    TwoTerminalModeGuard twoTerminalMode(device_, s);
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!pendingInSet(list[i].setB, step)) continue;
      // Passes true instead of twoTerminal, which was read before the guard above changed the
      // mode.
      measureCalibrationTrace(step, i, list[i], true, done, traceCount, interrupt, true);
    }
  }

  // Runs after all scope guards are gone, because they change the mode and the range settings on
  // purpose. A change found now happened while traces were taken, so writing the old value back
  // could not make those traces consistent, and the compensation is dropped instead.
  if (checkCompensationConditions(false)) return false;
  const std::string finished = "Calibration step " + name + " successfully finished.";
  LogRecord(logging::status) << finished;
  addMessage(IMPEDANCE_MESSAGE_INFO, finished);
  return true;
}

// --- conditions guard -----------------------------------------------------------

void ImpedanceModule::captureCompensationConditions() {
  ClientSession& s = session();
  const PlaceholderMap map = devicePlaceholders();
  CompensationConditions& c = conditions_;
  c.impedanceMode = s.getInt(map.apply(steps_nodes::kMode));
  c.autoInputRange = s.getInt(map.apply(steps_nodes::kAutoInputRange));
  c.cableLength = s.getInt(map.apply(steps_nodes::kCableLength));
  c.internalCalibration = s.getInt(map.apply(steps_nodes::kInternalEnable));
  c.userCompensation = s.getInt(map.apply(steps_nodes::kUserEnable));
  // Reduced to a flag, in the same way as in checkCompensationConditions, so the comparison there
  // is between two bools.
  c.voltageInvert = s.getInt(map.apply(steps_nodes::kVoltageInvert)) != 0;
  c.currentInvert = s.getInt(map.apply(steps_nodes::kCurrentInvert)) != 0;
  c.voltageInput = static_cast<std::int32_t>(s.getInt(map.apply(steps_nodes::kVoltageInput)));
  c.currentInput = static_cast<std::int32_t>(s.getInt(map.apply(steps_nodes::kCurrentInput)));
  // currentOnAuxInput_ influences the range list, the trace count and the limit checks, so the
  // flags are refreshed before runStep uses them.
  updateAuxInputFlags();
}

bool ImpedanceModule::checkCompensationConditions(bool restore) {
  ClientSession& s = session();
  const PlaceholderMap map = devicePlaceholders();
  const CompensationConditions& c = conditions_;
  std::string reasons;
  bool putBack = false;
  bool invalid = false;
  // Handles one changed setting. The text is collected in both modes, so that a single message
  // names every setting that differs. Write-back applies to the restore mode alone; otherwise the
  // device stays as the user left it.
  auto changed = [&](const char* node, std::int64_t writeBack, const char* text) {
    reasons += text;
    if (restore) {
      s.setInt(map.apply(node), writeBack);
      putBack = true;
    } else {
      invalid = true;
    }
  };
  struct IntSetting {
    const char* node;
    std::int64_t recorded;
    const char* text;
  };
  const IntSetting ints[] = {
      {steps_nodes::kMode, c.impedanceMode, "\nPlease do not change 2T/4T mode during compensation."},
      {steps_nodes::kAutoInputRange, c.autoInputRange,
       "\nPlease do not enable or disable autoranging during compensation."},
      {steps_nodes::kCableLength, c.cableLength, "\nPlease do not change the cable length during compensation."},
      {steps_nodes::kInternalEnable, c.internalCalibration,
       "\nPlease do not enable or disable internal calibration during compensation."},
      {steps_nodes::kUserEnable, c.userCompensation,
       "\nPlease do not enable or disable user compensation during compensation."},
  };
  // Each node is read and compared on its own, so one difference does not hide the later ones.
  for (const IntSetting& setting : ints) {
    const std::int64_t now = s.getInt(map.apply(setting.node));
    if (now != setting.recorded) {
      changed(setting.node, setting.recorded, setting.text);
    }
  }
  if ((s.getInt(map.apply(steps_nodes::kVoltageInvert)) != 0) != c.voltageInvert) {
    changed(steps_nodes::kVoltageInvert, voltageInvert_ ? 1 : 0,
            "\nPlease do not enable or disable voltage invert during compensation.");
  }
  if ((s.getInt(map.apply(steps_nodes::kCurrentInvert)) != 0) != c.currentInvert) {
    changed(steps_nodes::kCurrentInvert, currentInvert_ ? 1 : 0,
            "\nPlease do not enable or disable current invert during compensation.");
  }
  // A changed input is put back to the recorded one, so the device agrees
  // with the conditions the compensation was recorded under.
  if (static_cast<std::int32_t>(s.getInt(map.apply(steps_nodes::kVoltageInput))) != c.voltageInput) {
    changed(steps_nodes::kVoltageInput, c.voltageInput,
            "\nPlease do not change the voltage input during compensation.");
  }
  if (static_cast<std::int32_t>(s.getInt(map.apply(steps_nodes::kCurrentInput))) != c.currentInput) {
    changed(steps_nodes::kCurrentInput, c.currentInput,
            "\nPlease do not change the current input during compensation.");
  }
  if (invalid) {
    // The earlier messages speak of steps whose results no longer count, so the invalidation
    // notice replaces them. It has to be cleared before the notice is added, not after.
    clearMessages();
    const std::string text =
        "Calibration data were invalidated as some settings changed during compensation." + reasons;
    // Makes the next step start over: runStep sees the zero and records new conditions.
    status_ = 0;
    addMessage(IMPEDANCE_MESSAGE_INFO, text);
    LogRecord(logging::status) << text;
    return true;
  }
  if (putBack) {
    const std::string text = "Reseted following parameters as they were changed between compensation steps:" + reasons;
    addMessage(IMPEDANCE_MESSAGE_INFO, text);
    LogRecord(logging::status) << text;
  }
  return false;
}

// --- load checks ----------------------------------------------------------------

bool ImpedanceModule::validateLoads() {
  bool accepted = true;
  // Records a problem without leaving the function, so the user sees all unsuitable loads in one
  // go. The message carries the ohm sign as an HTML entity, which the log line converts to ASCII.
  auto report = [&](const std::string& text) {
    addMessage(IMPEDANCE_MESSAGE_INFO, text);
    LogRecord(logging::status) << unitToAscii(text);
    accepted = false;
  };
  const std::int32_t m = mode_;
  if (m != kStepLllMode) {
    if (!highImpedanceLoad_) return true;
    if ((m & kStepLoadBit) != 0 && !currentOnAuxInput_) {
      // The limit lies 2% below the 100k named in the text, so a 99k resistor still passes. With
      // the load bit set and the current not on the auxiliary input, this is the only load
      // checked; other high impedance cases continue with the checks below.
      if (loadR_[3] < 98000.0) {
        report("Second load is too small. Please use a resistor >= 100k&#8486; for second load.");
      }
      return accepted;
    }
  }
  // One load above 100 pF is enough to skip the rest, as the checks below compare resistances
  // only.
  if (loadC_[0] > 1e-10 || loadC_[1] > 1e-10 || loadC_[2] > 1e-10) return true;
  for (int k = 1; k <= 3; ++k) {
    // The messages number the loads from 1 while the array starts at 0, so R1 is loadR_[0].
    const double r = loadR_[static_cast<std::size_t>(k - 1)];
    if (r < 0.1) report("Load R" + std::to_string(k) + " is too close to the Short. Please set it above 100m&#8486;.");
    if (r > 1e8) report("Load R" + std::to_string(k) + " is too close to the Open. Please set it below 100M&#8486;.");
  }
  const double r1 = loadR_[0], r2 = loadR_[1], r3 = loadR_[2];
  // Loads must be at least a factor of ten apart, in either direction. 1k against 5k gives 0.2 and
  // is refused; 1k against 10k gives 0.1 and is accepted, since the bounds themselves are allowed.
  // The callers make sure that b is positive.
  auto tooClose = [](double a, double b) {
    const double ratio = a / b;
    return ratio > 0.1 && ratio < 10.0;
  };
  if (r2 > 0 && tooClose(r1, r2)) report("Load values R1 and R2 are too close to each other.");
  // Written as a negation so that NaN ends the checks here too. It also keeps a zero R3 from
  // becoming the divisor below.
  if (!(r3 > 0)) return accepted;
  if (tooClose(r1, r3)) report("Load values R1 and R3 are too close to each other.");
  if (tooClose(r2, r3)) report("Load values R2 and R3 are too close to each other.");
  return accepted;
}

// --- one trace ------------------------------------------------------------------

std::complex<double> ImpedanceModule::referenceLoad(std::uint32_t step) const {
  // Comes first because step indexes arrays of four elements. The returned complex number is a
  // pair of resistance and capacitance, not an impedance: setInputRanges uses the real part, and
  // validateTrace treats the two parts separately.
  if (step > 3) return {0, 0};
  const std::complex<double> load(loadR_[step], loadC_[step]);
  // In LLL mode all steps measure user loads, including steps 0 and 1, which are the short and the
  // open in the other modes.
  if (mode_ == kStepLllMode || step >= 2) return load;
  if (step == 0) return {0, 0};
  // With the default capacitances this is 1e10 ohms and 6.3e-14 + 6.57e-15 = 6.957e-14 F.
  if (mode_ == kStepInternalMode) return {internalOpenResistance_, internalOpenCapacitance()};
  return {1e18, 0};
}

// Returns the amplitude that was really set, and the caller needs this value to derive
// two-terminal impedances from the measured current. The amplitude is only ever lowered from its
// starting value, so that neither the current nor the voltage range is overdriven by load r.
double ImpedanceModule::setInputRanges(const impedance::InputRangeSetting& setting, double r) {
  ClientSession& s = session();
  PlaceholderMap map = devicePlaceholders();
  map.set("sigout", std::to_string(savedOutputSelect_));
  map.set("amplitude", std::to_string(savedOutputDemod_));
  double a = s.getDouble(map.apply(steps_nodes::kOutputAmplitude));
  if (mode_ == kStepInternalMode) a = 0.3;
  if (family_ == DEVICE_FAMILY_TQ2) {
    // Reading first avoids the settling time when consecutive settings share a gain.
    if (s.getInt(map.apply(steps_nodes::kTampCurrentGain)) != setting.currentGain) {
      s.setInt(map.apply(steps_nodes::kTampCurrentGain), setting.currentGain);
      pause(kSettleTime);
    }
    if (s.getInt(map.apply(steps_nodes::kTampVoltageGain)) != setting.voltageGain) {
      s.setInt(map.apply(steps_nodes::kTampVoltageGain), setting.voltageGain);
      pause(kSettleTime);
    }
    const double offset = s.getDouble(map.apply(steps_nodes::kTampOffset));
    // Compared with a tolerance, as an offset read back from the device need not match the
    // requested double bit for bit.
    if (std::abs(offset - setting.amplifierOffset) > 1e-7) {
      s.setDouble(map.apply(steps_nodes::kTampOffset), setting.amplifierOffset);
      LogRecord(logging::status) << "Changed TA offset from " << offset << " to " << setting.amplifierOffset;
      pause(kSettleTime);
    }
    s.setDouble(map.apply(steps_nodes::kSignalInput0Range), setting.channelRange);
    s.setDouble(map.apply(steps_nodes::kSignalInput1Range), setting.voltageRange);
    lastChannelRange_ = setting.channelRange;
    lastVoltageRange_ = setting.voltageRange;
    if (mode_ == kStepInternalMode) {
      LogRecord(logging::status) << "Current input range set to " << setting.channelRange
                                 << ", voltage input range set to " << setting.voltageRange << ".";
    }
    // Takes 50 plus r as the total resistance, so the current a / (50 + r) stays within half the
    // range. For a current range of 0.001 and r = 1000, the limit is 0.001 * 0.5 * 1050 = 0.525.
    a = std::min(a, static_cast<double>(setting.currentRange) * 0.5 * (50.0 + r));
    // The voltage across the load, a * r / (50 + r), stays within half the voltage range: a range
    // of 0.1 with r = 1000 allows 0.0525. A short is left out, as it drops no voltage and would
    // divide by zero.
    if (r != 0) a = std::min(a, (50.0 + r) * static_cast<double>(setting.voltageRange) * 0.5 / r);
    s.setDouble(map.apply(steps_nodes::kOutputAmplitude), a);
  } else if (family_ == DEVICE_FAMILY_NK) {
    s.setDouble(map.apply(steps_nodes::kCurrentRange), setting.currentRange);
    s.setDouble(map.apply(steps_nodes::kSignalInput0Range), setting.voltageRange);
    lastChannelRange_ = setting.channelRange;
    lastVoltageRange_ = setting.voltageRange;
    if (mode_ == kStepInternalMode) {
      LogRecord(logging::status) << "Current input range set to " << setting.currentRange
                                 << ", voltage input range set to " << setting.voltageRange << ".";
    }
    // Same scheme as for TQ2, with 100 as the series part and 90% of the range as the limit. For a
    // short and a current range of 0.01 the amplitude is at most 0.01 * 0.9 * 100 = 0.9.
    a = std::min(a, static_cast<double>(setting.currentRange) * 0.9 * (100.0 + r));
    if (r != 0) a = std::min(a, (100.0 + r) * static_cast<double>(setting.voltageRange) * 0.9 / r);
    s.setDouble(map.apply(steps_nodes::kOutputAmplitude), a);
    // Sized so that the amplitude fills 90% of the output range; 0.3 gives a range of about 0.333.
    s.setDouble(map.apply(steps_nodes::kOutputRange), a / 0.9);
  } else if (family_ == DEVICE_FAMILY_VRX) {
    LogRecord(logging::warning) << "Impedance Analyzer not implemented for VRX device family.";
  } else {
    LogRecord(logging::error) << "Illegal device type.";
  }
  return a;
}

bool ImpedanceModule::measureCalibrationTrace(std::uint32_t step, std::size_t rangeIndex,
                                              const impedance::InputRangeSetting& setting, bool twoTerminal,
                                              std::size_t& tracesDone, std::size_t traceCount,
                                              const std::atomic<bool>& interrupt, bool validate) {
  const std::complex<double> reference = referenceLoad(step);
  // Ranges are set before the settling pause and the sweep, and the returned amplitude is kept for
  // quotientTrace.
  const double amplitude = setInputRanges(setting, reference.real());
  pause(kSettleTime);
  // Keeps the number of earlier traces for the progress formula, because tracesDone is raised
  // before this trace is measured.
  const double done = static_cast<double>(tracesDone);
  ++tracesDone;
  // Avoids a division by zero in the progress when no trace was counted.
  const double count = traceCount == 0 ? 1.0 : static_cast<double>(traceCount);
  std::uint64_t iteration = 0;
  double lastPublished = 0.0;
  CalibrationSweepPoll poll;
  poll.beforeWait = [&interrupt] {
    // Leaves the sweep by exception, so the guards in runStep restore the device on the way out.
    if (interrupt.load()) VQ_THROW(VQInterruptException("measureCalibrationTrace"));
  };
  poll.afterWait = [&](double p) {
    // Each trace owns an equal share of the bar. Halfway through the second of four traces this
    // gives 0.5 / 4 + 1 / 4 = 0.375.
    const double overall = p / count + done / count;
    // An atomic, so it is set without the lock; doProgress returns it.
    progress_ = overall;
    if (iteration % 128 == 0) {
      LogRecord(logging::debug) << (boost::format("Calibration progress %0.0f%% (%0.0f%%)", std::locale::classic()) %
                                    (overall * 100.0) % (p * 100.0))
                                       .str();
    }
    {
      std::lock_guard lock(stateMutex_);
      // The text is rendered again only after a gain of more than one percentage point, which
      // keeps frequent polls from flooding the parameters. The parameters and the message log are
      // changed together under the state mutex.
      if (overall - lastPublished > 0.01) {
        progressParam_->set(overall);
        messages_.progress = overall;
        messageParam_->set(renderImpedanceMessages(messages_, true));
        lastPublished = overall;
      }
    }
    ++iteration;
  };
  const std::optional<CalibrationSweepResult> result = sweep_->measure(poll);
  if (!result || rangeIndex >= calibrationData_.TRACES.size()) return true;
  const CalibrationSweepResult& r = *result;
  impedance::CalibTrace& trace = calibrationData_.TRACES[rangeIndex];
  // Every step measured for this setting writes its grid here, so the frequency settings have to
  // stay the same over all steps of a compensation.
  trace.FREQUENCY = r.grid;
  if (step > 3) {
    LogRecord(logging::error) << "Illegal impedance calibration step.";
    addMessage(IMPEDANCE_MESSAGE_ERROR, "Illegal impedance calibration step.");
  } else {
    // Fills the elements that out already has and never resizes it, so the trace vectors must have
    // their length beforehand; surplus samples are dropped. The subtraction affects the real part
    // only and is applied before the sign change.
    auto complexTrace = [](std::vector<std::complex<double>>& out, const std::vector<double>& re,
                           const std::vector<double>& im, double subtract, bool negate) {
      for (std::size_t i = 0; i < out.size() && i < re.size() && i < im.size(); ++i) {
        std::complex<double> v(re[i] - subtract, im[i]);
        out[i] = negate ? -v : v;
      }
    };
    // The drive voltage scaled by both amplifier gains, with the sign of the current input
    // setting. Divided by the complex current it gives the impedance seen from two terminals: 0.3
    // with gains of 1 and a current of 0.001 gives 300 ohms.
    const double x = amplitude * static_cast<double>(setting.currentGain) * static_cast<double>(setting.voltageGain) *
                     (currentInvert_ ? -1.0 : 1.0);
    auto quotientTrace = [&](std::vector<std::complex<double>>& out) {
      for (std::size_t i = 0; i < out.size() && i < r.currentX.size() && i < r.currentY.size(); ++i) {
        out[i] = std::complex<double>(x, 0) / std::complex<double>(r.currentX[i], r.currentY[i]);
      }
    };
    // In this case the sweep itself is the two-terminal measurement and goes straight into the 2PT
    // traces. Otherwise one sweep fills both kinds, the 2PT one being derived from the current.
    const bool internal2T = twoTerminal && mode_ == kStepInternalMode;
    // The internal short has a resistance of its own. Taking it off makes the trace comparable
    // with the reference of step 0, which is zero.
    const double shortOffset = mode_ == kStepInternalMode ? internalShortResistance_ : 0.0;
    if (step == 0) {
      if (internal2T) {
        complexTrace(trace.SHORT2PT, r.realz, r.imagz, internalShortResistance_, false);
        trace.SHORT2TRL = reference;
      } else {
        complexTrace(trace.SHORT, r.realz, r.imagz, shortOffset, false);
        // With the terminals shorted, the voltage still read is kept as the common mode part, its
        // sign following the voltage invert setting.
        complexTrace(trace.COMMONMODE, r.voltageX, r.voltageY, 0.0, voltageInvert_);
        quotientTrace(trace.SHORT2PT);
        trace.SHORTRL = reference;
        trace.SHORT2TRL = reference;
      }
    } else if (step == 1) {
      // The internal two-terminal pass stores no open trace; its result is still used for
      // validation below.
      if (!internal2T) {
        complexTrace(trace.OPEN, r.realz, r.imagz, 0.0, false);
        trace.OPENRC = reference;
      }
    } else {
      // Steps 2 and 3 write the same fields without a clash, because loadStep assigns each setting
      // to one of them.
      if (internal2T) {
        complexTrace(trace.LOAD2PT, r.realz, r.imagz, 0.0, false);
        trace.LOAD2TRC = reference;
      } else {
        complexTrace(trace.LOAD, r.realz, r.imagz, 0.0, false);
        trace.LOADRC = reference;
        trace.LOAD2TRC = reference;
        quotientTrace(trace.LOAD2PT);
      }
    }
  }
  if (validate) {
    // With an input on an auxiliary channel, or validation turned off, the result line is still
    // written and just the limits are skipped.
    const bool checkLimits = validationParam_->get() != 0 && !currentOnAuxInput_ && !voltageOnAuxInput_;
    validateTrace(r.grid, r.realz, r.imagz, reference, r.flags, twoTerminal, checkLimits);
  }
  return true;
}

void ImpedanceModule::validateTrace(const std::vector<double>& frequency, const std::vector<double>& realz,
                                    const std::vector<double>& imagz, std::complex<double> reference,
                                    const std::vector<std::uint64_t>& flags, bool twoTerminal, bool checkLimits) {
  // A reference of 10 pF or more is not judged, since the model below expects a mainly resistive
  // load. The negated comparison sends NaN the same way.
  if (!(reference.imag() < 1e-11)) return;
  const double r = reference.real();
  // Above 100 ohms the load is described as a resistance parallel to a capacitance, below that as
  // a resistance in series with an inductance.
  const bool parallel = r > 100.0;
  const std::size_t n = std::min({frequency.size(), realz.size(), imagz.size()});
  double resistanceSum = 0, reactiveSum = 0;
  std::size_t resistanceCount = 0, reactiveCount = 0;
  bool underflow = false;
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  constexpr std::uint64_t kUnderflowBits = (std::uint64_t{1} << 6) | (std::uint64_t{1} << 24);
  if (parallel) {
    // The frequency at which 10 pF has the same reactance as r, but at least 2 kHz. For 1 Mohm it
    // is about 15.9 kHz; for the 1e18 of an open the lower bound applies. Resistance is averaged
    // below it and capacitance in the decade above it.
    const double h = std::max(1.0 / (kTwoPi * r * 1e-11), 2000.0);
    for (std::size_t k = 0; k < n; ++k) {
      const double f = frequency[k], re = realz[k], im = imagz[k];
      if (f < h) {
        if (f < 100000.0) {
          if (std::abs(re) >= 1e-12) {
            // The parallel resistance is the squared magnitude over the real part: re = 1000 and
            // im = -100 give 1,010,000 / 1000 = 1010. Samples with a real part near zero are left
            // out to avoid dividing by it.
            resistanceSum += (re * re + im * im) / std::abs(re);
            ++resistanceCount;
          }
          // Only samples from the resistive band count, and flags may be shorter than the other
          // vectors.
          if (k < flags.size() && (flags[k] & kUnderflowBits) != 0) underflow = true;
        }
      } else {
        // Ending the loop here relies on ascending frequencies.
        if (f >= 10.0 * h) break;
        if (im < 0) {
          // The imaginary part of the admittance, -im / (re * re + im * im), equals 2 pi f C; this
          // solves it for C. Samples with a positive im would give a negative capacitance and are
          // not counted.
          reactiveSum += im / ((im * im + re * re) * (-kTwoPi * f));
          ++reactiveCount;
        }
      }
    }
  } else {
    // The series model splits at a fixed 2 kHz, so resistance comes from below it and inductance
    // from 2 kHz up to 20 kHz.
    const double l = 2000.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double f = frequency[k];
      if (f < l) {
        if (f < 100000.0) {
          resistanceSum += realz[k];
          ++resistanceCount;
        }
      } else {
        if (f >= 10.0 * l) break;
        if (imagz[k] > 0) {
          // Reactance over 2 pi f: 0.1 ohm at 10 kHz gives about 1.6 uH.
          reactiveSum += imagz[k] / (kTwoPi * f);
          ++reactiveCount;
        }
      }
    }
  }
  std::ostringstream line;
  line.imbue(std::locale::classic());
  if (mode_ == kStepInternalMode) {
    line << (twoTerminal ? "2T" : "4T") << " measurement ";
  } else {
    line << "Measurement ";
  }
  // The NaN of an empty band never reaches a comparison: the text branch below handles it, and the
  // limit checks are skipped when no sample was averaged.
  const double mean = resistanceCount != 0 ? resistanceSum / static_cast<double>(resistanceCount)
                                           : std::numeric_limits<double>::quiet_NaN();
  if (resistanceCount != 0) {
    line << prefixed(parallel ? "Rp = %0.2f %s&#8486;, " : "Rs = %0.2f %s&#8486;, ", mean, "&#8486;");
  } else {
    line << (parallel ? "Rp = NaN " : "Rs = NaN ");
  }
  line << prefixed("(target %0.0f %s&#8486;), ", r, "&#8486;");
  if (reactiveCount != 0) {
    const double reactive = reactiveSum / static_cast<double>(reactiveCount);
    line << prefixed(parallel ? "Cp = %0.3f %sF" : "Ls = %0.3f %sH", reactive, parallel ? "F" : "H");
  } else {
    line << (parallel ? "Cp = NaN" : "Ls = NaN");
  }
  if (mode_ == kStepInternalMode) {
    const SiPrefix a("A", lastChannelRange_);
    const SiPrefix v("V", lastVoltageRange_);
    line << (boost::format(", (%0.2f%sA / %0.2f%sV).", std::locale::classic()) % (lastChannelRange_ * a.factor) %
             a.prefix % (lastVoltageRange_ * v.factor) % v.prefix)
                .str();
  }
  // Logged ahead of the limit checks, so the user also sees the measured values of a trace that is
  // then refused.
  addMessage(IMPEDANCE_MESSAGE_INFO, line.str());
  LogRecord(logging::status) << unitToAscii(line.str());
  if (!checkLimits || resistanceCount == 0) return;
  if (underflow) {
    VQ_THROW(VQException(
        "Detected a voltage underflow indicating an open terminal on the DUT.Often observed if a 4T carrier is used "
        "for open calibration by mistake."));
  }
  // An internal two-terminal measurement is expected 100 ohms above the reference. A 1k load is
  // then accepted from 1045 to 1155 ohms instead of from 950 to 1050.
  const double offset = twoTerminal && mode_ == kStepInternalMode ? 100.0 : 0.0;
  // A known load must lie within 5% on either side. In LLL mode this covers all steps, otherwise
  // the load steps.
  if (mode_ == kStepLllMode || step_ == 2 || step_ == 3) {
    if (mean > 1.05 * (offset + r) || mean < 0.95 * (offset + r)) {
      VQ_THROW(VQException(std::string("Measurement value out of tolerance. ") +
                           (r < 1000.0 ? "Try to use a calibration resistor > 1k&#8486;." : "")));
    }
  } else if (r > 1e6) {
    // An open has no upper bound: anything from 950 kohm up passes.
    if (mean < 950000.0) VQ_THROW(VQException("Too small measurement value during calibration."));
  } else if (mean > (offset + 10.0) * 1.05) {
    // What remains is chiefly the short, which has an upper bound only: 10.5 ohms, or 115.5 ohms
    // in the internal two-terminal measurement.
    VQ_THROW(VQException("Too big measurement value during calibration."));
  }
}

}  // namespace vantrel
