/*
 * Runs the PID advisor as a state machine: each pass of run() refreshes the device binding,
 * carries out one state, then picks the next command or publishes under stateMutex_. Advising fits
 * gains on the model and stores them in the parameters, after which calculateResponse() fills
 * response_ and publish() copies it to the result parameters. Tuning instead measures on the
 * device, and toDevice() writes the parameters to it. Parameter callbacks keep settings_
 * consistent and mark changes that call for new starting gains. commandPending_ is the shared flag
 * that interrupts long calculations.
 */
#include "modules/pid-advisor/PidAdvisorModule.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "modules/common/params/ModuleValueRef.hpp"
#include "modules/pid-advisor/PllRegisterRounding.hpp"
#include "utils/AsciiText.hpp"
#include "utils/PlaceholderMap.hpp"
#include "vqInterface/vqCore/node/CoreAdvisorWave.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using module_param_flags::kReadOnly;

constexpr double kLargest = std::numeric_limits<double>::max();
constexpr double kLowest = std::numeric_limits<double>::lowest();
constexpr std::int64_t kIntMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kIntMax = std::numeric_limits<std::int64_t>::max();
constexpr int kPidAdvisorPriority = 1;
constexpr std::int64_t kPllInputIndex = 3;
constexpr std::int64_t kPllOutputIndex = 0;
constexpr std::int32_t kSwitchedOutputType = 2;
constexpr double kProgressSpan = 0.9;
constexpr double kProgressStart = 0.05;
constexpr std::int64_t kTunerModeBits = pid_mode::kP | pid_mode::kI | pid_mode::kD | pid_mode::kDLimit;

// Advisor wave flags: the grid is frequencies or times.
constexpr std::uint8_t kFrequencyWave = 0;
constexpr std::uint8_t kTimeWave = 1;

// Plain range without the NaN handling of modelLimits; here it serves the read-only results the
// module computes itself.
ModuleParamLimits<double> dLimits(double lo, double hi) { return ModuleParamLimits<double>{lo, hi}; }
// Settings of the loop model: a NaN keeps the held value (the model has no
// meaning with it), and infinities clamp to the limits.
ModuleParamLimits<double> modelLimits(double lo = kLowest, double hi = kLargest) { return boundedLimits(lo, hi); }
// Lowest PID rate the model accepts: half a sample period is the PID's
// delay, and slower rates give delays the model cannot approximate (a rate
// of 0 gives an infinite one).
constexpr double kMinPidRate = 1.0;
ModuleParamLimits<std::int64_t> iLimits(std::int64_t lo, std::int64_t hi) {
  return ModuleParamLimits<std::int64_t>{lo, hi};
}

// unit has to match the placeholder used in leaf: device "dev1", index 2, leaf
// "/$device$/pids/$pid$/input" and unit "pid" give "/dev1/pids/2/input".
std::string pidPath(const std::string& device, std::int64_t index, const char* leaf, const char* unit) {
  PlaceholderMap map("device", device);
  map.set(unit, std::to_string(index));
  return map.apply(leaf);
}

}  // namespace

PidAdvisorModule::PidAdvisorModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                                   const std::string& directory, const std::string& extraText)
    : BasicCoreModule(kModuleName, carrier, session, directory, extraText) {
  ModuleParamFactory f = paramFactory();
  // For parameters that feed the loop model: a change makes the next advise start from estimated
  // gains.
  const auto model = ModuleParamFactory::memberCallback(this, &PidAdvisorModule::onModelChanged);
  // Parameters without a callback do not mark the model as changed. The display ranges belong here
  // because they only select what is plotted, and publish() writes them too.
  const auto none = ModuleParam::Callback{};
  PidAdvisorSettings& s = settings_;
  // Where the returned pointer is not kept, this code reads the value through the bound settings_
  // member.
  f.makeParam<ModuleParamInt>("tf/input", std::int64_t{1}, bindTo(s.inputSystem), model, iLimits(0, 4));
  f.makeParam<ModuleParamInt>("tf/output", std::int64_t{1}, bindTo(s.outputSystem), model, iLimits(0, 4));
  f.makeParam<ModuleParamInt>("tf/closedloop", std::int64_t{1}, bindTo(s.closedLoop), model, iLimits(0, 1));
  typeParam_ =
      f.makeParam<ModuleParamString>("pid/type", std::string("pid"), bindTo(s.pidType),
                                     ModuleParamFactory::memberCallback(this, &PidAdvisorModule::onTypeChanged));
  // The gains have their own callbacks because a PLL needs them rounded to its registers.
  pParam_ = f.makeParam<ModuleParamDouble>("pid/p", 1.0, bindTo(s.p),
                                           ModuleParamFactory::memberCallback(this, &PidAdvisorModule::onPChanged),
                                           modelLimits());
  iParam_ = f.makeParam<ModuleParamDouble>("pid/i", 100000.0, bindTo(s.i),
                                           ModuleParamFactory::memberCallback(this, &PidAdvisorModule::onIChanged),
                                           modelLimits());
  dParam_ = f.makeParam<ModuleParamDouble>("pid/d", 0.0, bindTo(s.d),
                                           ModuleParamFactory::memberCallback(this, &PidAdvisorModule::onDChanged),
                                           modelLimits());
  dLimitParam_ = f.makeParam<ModuleParamDouble>(
      "pid/dlimittimeconstant", 0.0, bindTo(s.dLimitTimeConstant),
      ModuleParamFactory::memberCallback(this, &PidAdvisorModule::onDLimitChanged), modelLimits(0.0, kLargest));
  rateParam_ =
      f.makeParam<ModuleParamDouble>("pid/rate", 14060000.0, bindTo(s.rate), model, modelLimits(kMinPidRate, 1e9));
  // The lower limit of 1 rules out a fit with no coefficient selected. tuner/mode below does allow
  // 0, so tune() has to test for that itself.
  modeParam_ = f.makeParam<ModuleParamInt>("pid/mode", std::int64_t{3}, bindTo(s.mode), model, iLimits(1, 15));
  targetBwParam_ =
      f.makeParam<ModuleParamDouble>("pid/targetbw", 10000.0, bindTo(s.targetBandwidth), model, modelLimits(0.0, 1e9));
  autoBwParam_ =
      f.makeParam<ModuleParamInt>("pid/autobw", std::int64_t{1}, bindTo(s.autoBandwidth), model, iLimits(0, 1));
  f.makeParam<ModuleParamInt>("pid/autolimit", std::int64_t{1}, bindTo(s.autoLimit), model, iLimits(0, 1));
  demodTcParam_ = f.makeParam<ModuleParamDouble>("demod/timeconstant", 0.0001, bindTo(s.demodTimeConstant), model,
                                                 modelLimits(0.0, 1e6));
  demodOrderParam_ =
      f.makeParam<ModuleParamInt>("demod/order", std::int64_t{4}, bindTo(s.demodOrder), model, iLimits(0, 8));
  f.makeParam<ModuleParamInt>("demod/harmonic", std::int64_t{1}, bindTo(s.demodHarmonic), model, iLimits(1, 1023));
  dutSourceParam_ =
      f.makeParam<ModuleParamInt>("dut/source", std::int64_t{0}, bindTo(s.dutSource), model, iLimits(0, 6));
  f.makeParam<ModuleParamDouble>("dut/delay", 0.0, bindTo(s.dutDelay), model, modelLimits(0.0, 1e6));
  f.makeParam<ModuleParamDouble>("dut/gain", 1.0, bindTo(s.dutGain), model, modelLimits());
  f.makeParam<ModuleParamDouble>("dut/bw", 1000.0, bindTo(s.dutBandwidth), model, modelLimits());
  f.makeParam<ModuleParamDouble>("dut/fcenter", 100000.0, bindTo(s.dutCenterFrequency), model, modelLimits());
  f.makeParam<ModuleParamDouble>("dut/damping", 0.707, bindTo(s.dutDamping), model, modelLimits());
  f.makeParam<ModuleParamDouble>("dut/q", 10.0, bindTo(s.dutQ), model, modelLimits());
  freqStartParam_ =
      f.makeParam<ModuleParamDouble>("display/freqstart", 0.01, bindTo(s.freqStart), none, modelLimits(1e-15, 1e15));
  freqStopParam_ =
      f.makeParam<ModuleParamDouble>("display/freqstop", 10000.0, bindTo(s.freqStop), none, modelLimits(1e-15, 1e15));
  timeStartParam_ =
      f.makeParam<ModuleParamDouble>("display/timestart", 0.0, bindTo(s.timeStart), none, modelLimits(0.0, 1e15));
  timeStopParam_ =
      f.makeParam<ModuleParamDouble>("display/timestop", 60.0, bindTo(s.timeStop), none, modelLimits(0.0, 1e15));
  bwParam_ = f.makeParam<ModuleParamDouble>("bw", 0.0, nullptr, none, dLimits(kLowest, kLargest), kReadOnly);
  targetFailParam_ =
      f.makeParam<ModuleParamInt>("targetfail", std::int64_t{0}, nullptr, none, iLimits(kIntMin, kIntMax), kReadOnly);
  bodeParam_ = f.makeParam<ModuleParamCoreAdvisorWave>("bode");
  impulseParam_ = f.makeParam<ModuleParamCoreAdvisorWave>("impulse");
  stepParam_ = f.makeParam<ModuleParamCoreAdvisorWave>("step");
  pmParam_ = f.makeParam<ModuleParamDouble>("pm", 0.0, nullptr, none, dLimits(kLowest, kLargest), kReadOnly);
  pmFreqParam_ = f.makeParam<ModuleParamDouble>("pmfreq", 0.0, nullptr, none, dLimits(kLowest, kLargest), kReadOnly);
  stableParam_ =
      f.makeParam<ModuleParamInt>("stable", std::int64_t{0}, nullptr, none, iLimits(kIntMin, kIntMax), kReadOnly);
  // auto and the command parameters have no callback; run() polls them while it is idle.
  autoParam_ = f.makeParam<ModuleParamInt>("auto", std::int64_t{1}, nullptr, none, iLimits(0, 1));
  calculateParam_ = f.makeParam<ModuleParamInt>("calculate", std::int64_t{0}, nullptr, none, iLimits(0, 1));
  tuneParam_ = f.makeParam<ModuleParamInt>("tune", std::int64_t{0}, nullptr, none, iLimits(0, 1));
  const auto binding = ModuleParamFactory::memberCallback(this, &PidAdvisorModule::onBindingChanged);
  deviceParam_ = f.makeParam<ModuleParamString>("device", std::string(), nullptr, binding);
  indexParam_ = f.makeParam<ModuleParamInt>("index", std::int64_t{0}, nullptr, binding, iLimits(0, 4));
  progressParam_ =
      f.makeParam<ModuleParamDouble>("progress", 0.0, nullptr, none, dLimits(kLowest, kLargest), kReadOnly);
  f.makeParam<ModuleParamInt>("advancedmode", std::int64_t{0}, bindTo(s.advancedMode), none, iLimits(0, 1));
  responseParam_ = f.makeParam<ModuleParamInt>("response", std::int64_t{0}, nullptr, none, iLimits(0, 1));
  toDeviceParam_ = f.makeParam<ModuleParamInt>("todevice", std::int64_t{0}, nullptr, none, iLimits(0, 1));
  f.makeParam<ModuleParamInt>("tuner/mode", std::int64_t{3}, bindTo(s.tunerMode), none, iLimits(0, 15));
  f.makeParam<ModuleParamDouble>("tuner/averagetime", 0.05, bindTo(s.tunerAverageTime), none, modelLimits(0.0, 3600.0));
}

PidAdvisorModule::~PidAdvisorModule() = default;

void PidAdvisorModule::setup() {
  BasicCoreModule::setup();
  setModuleThreadPriority(kPidAdvisorPriority);
}

// The value is the one advise() last stored; tuning and response calculations do not move it.
double PidAdvisorModule::doProgress() { return progressParam_->get(); }

// paramsChanged makes the next advise() estimate new starting gains instead of continuing from the
// present ones.
void PidAdvisorModule::onModelChanged() {
  settings_.paramsChanged = true;
  resetStateUnlessFinished();
}

// The binding is refreshed first because the type decides which device nodes are read and which
// input and output indexes apply. The gains are then passed through their callbacks again, since
// values entered for a plain PID may need rounding for a PLL.
void PidAdvisorModule::onTypeChanged() {
  updateDeviceBinding();
  onPChanged();
  onIChanged();
  onDChanged();
  onDLimitChanged();
  settings_.paramsChanged = true;
  resetStateUnlessFinished();
}

// For a PLL the entered value is replaced by its rounded one, using the same function that rounds
// fitted gains. paramsChanged is left alone here, so a gain entered by hand can serve as the
// starting point of the next fit.
void PidAdvisorModule::onPChanged() {
  if (isPllType(settings_.pidType)) pParam_->set(roundPllP(settings_.p));
  resetStateUnlessFinished();
}

void PidAdvisorModule::onIChanged() {
  if (isPllType(settings_.pidType)) iParam_->set(roundPllI(settings_.i));
  resetStateUnlessFinished();
}

void PidAdvisorModule::onDChanged() {
  if (isPllType(settings_.pidType)) dParam_->set(roundPllD(settings_.d));
  resetStateUnlessFinished();
}

void PidAdvisorModule::onDLimitChanged() {
  // A limit of 0 is kept as it is and needs no device access. Other values are clamped with the
  // record's maximum rate, which may first have to be read from the device; if that fails, the
  // entered value stays and only a warning is logged.
  if (settings_.dLimitTimeConstant != 0.0) {
    try {
      const double clamped = clampDerivativeLimit(settings_.dLimitTimeConstant, deviceRecord().maxPidRate);
      dLimitParam_->set(clamped);
    } catch (const std::exception& e) {
      LogRecord(logging::warning) << "PID Advisor: Parameter could not be clamped and might be invalid." << e.what();
    }
  }
  settings_.paramsChanged = true;
  resetStateUnlessFinished();
}

// Runs on every pass of run(), so it compares the device's values with the stored ones and signals
// a change only when they differ. Signalling unconditionally would reset the state and demand new
// starting gains in each pass.
void PidAdvisorModule::updateDeviceBinding() {
  const std::string device = deviceParam_->get();
  if (device.empty()) return;
  const std::int64_t index = indexParam_->get();
  bool changed = false;
  PidAdvisorSettings& s = settings_;
  try {
    if (isPllType(s.pidType)) {
      // A PLL has fixed input and output indexes, so only its automatic time constant flag is read
      // from the device.
      changed = s.pidInputIndex != kPllInputIndex || s.pidOutputIndex != kPllOutputIndex;
      const bool autoTc = session().getInt(pidPath(device, index, "/$device$/plls/$pll$/autotimeconstant", "pll")) != 0;
      changed = changed || autoTc != s.pllAutoTimeConstant;
      s.pllAutoTimeConstant = autoTc;
      s.pidInputIndex = kPllInputIndex;
      s.pidOutputIndex = kPllOutputIndex;
    } else {
      PlaceholderMap map("device", device);
      const double minTc = session().getDouble(map.apply("/$device$/system/properties/mintimeconstant"));
      changed = minTc != s.minTimeConstant;
      const std::int64_t input = session().getInt(pidPath(device, index, "/$device$/pids/$pid$/input", "pid"));
      const std::int64_t output = session().getInt(pidPath(device, index, "/$device$/pids/$pid$/output", "pid"));
      changed = changed || input != s.pidInputIndex || output != s.pidOutputIndex;
      // An output index without an entry counts as type 0, and the new entry stays in the record.
      const auto inserted = familyRecord_.outputSignalTypes.try_emplace(s.pidOutputIndex, 0).first;
      bool sameChannel = s.sameChannel;
      // The channels matter only for this output type combined with input index 3; otherwise the
      // stored sameChannel value is kept and the two reads are skipped.
      if (inserted->second == kSwitchedOutputType && s.pidInputIndex == kPllInputIndex) {
        const std::int64_t outCh =
            session().getInt(pidPath(device, index, "/$device$/pids/$pid$/outputchannel", "pid"));
        const std::int64_t inCh = session().getInt(pidPath(device, index, "/$device$/pids/$pid$/inputchannel", "pid"));
        sameChannel = outCh == inCh;
        changed = changed || sameChannel != s.sameChannel;
      }
      // The values are stored only after all reads have succeeded, so a failed read cannot leave a
      // mix of old and new ones.
      s.sameChannel = sameChannel;
      s.pidInputIndex = input;
      s.pidOutputIndex = output;
      s.minTimeConstant = minTc;
      // A flag left by an earlier PLL binding no longer describes this unit:
      // clear it so that it does not count as a change in every pass.
      if (s.pllAutoTimeConstant) {
        s.pllAutoTimeConstant = false;
        changed = true;
      }
    }
  } catch (const VQException&) {
    LogRecord(logging::warning) << "Could not access device in PID advisor.";
    // A difference may have been found before the failing read. It was not stored, so the next
    // pass that can read the device finds it again and then sets paramsChanged as well.
    if (changed) resetStateUnlessFinished();
    return;
  }
  if (changed) {
    s.paramsChanged = true;
    resetStateUnlessFinished();
  }
}

// The device type is read once and kept while deviceType_ is not empty. The returned reference
// points to the member record, to which updateDeviceBinding() may add output types.
const PidDeviceRecord& PidAdvisorModule::deviceRecord() {
  if (deviceType_.empty()) {
    const PlaceholderMap map("device", deviceParam_->get());
    std::string type = session().getString(map.apply("/$device$/features/devtype"));
    // The PLL of a TQ2 device gets a type name of its own, by which advisedPidRate() recognises
    // that the rate is fixed at the maximum. The name still begins with "TQ2", so the prefix test
    // below holds for it too.
    if (startsWithIgnoreAsciiCase(type, "TQ2") && isPllType(settings_.pidType)) type = "TQ2KLL";
    // The record is filled before the type is cached, so a failed fill is
    // retried by the next calculation instead of leaving empty tables.
    familyRecord_.setDeviceType(type);
    deviceType_ = type;
    isTq2_ = startsWithIgnoreAsciiCase(type, "TQ2");
  }
  return familyRecord_;
}

// Has to be called from inside a catch block: the bare throw picks up the exception being handled,
// and without one it would end the program. An interrupt is a requested stop, so it is logged for
// debugging only and not as a warning.
void PidAdvisorModule::reportCalculationFailure() {
  try {
    throw;
  } catch (const VQInterruptException&) {
    LogRecord(logging::debug) << "PID Advisor: calculation interrupted";
  } catch (const std::exception& e) {
    LogRecord(logging::warning) << "PID Advisor: calculation was incomplete - no result produced. " << e.what();
  } catch (...) {
    LogRecord(logging::warning) << "PID Advisor: calculation was incomplete - no result produced";
  }
}

// Prepares the demodulator time constant and the PID rate, fits the gains for them and stores the
// result. The order matters because the fit builds its model from settings_. A false return sends
// run() to the command reset instead of the response calculation.
bool PidAdvisorModule::advise() {
  try {
    LogRecord(logging::status) << "PID Advisor advise ...";
    const PidDeviceRecord& record = deviceRecord();
    // The time constant is advised only for input indexes up to 3, which includes the fixed index
    // of a PLL.
    if (settings_.autoBandwidth != 0 && settings_.pidInputIndex <= 3) {
      demodTcParam_->set(
          advisedDemodTimeConstant(settings_.demodOrder, settings_.minTimeConstant, settings_.targetBandwidth));
    }
    {
      std::lock_guard lock(stateMutex_);
      rateParam_->set(advisedPidRate(record, targetBwParam_->get()));
      // Reading the rate back gives the fit the value the parameter actually holds, after its
      // limits of 1 to 1e9 have been applied.
      settings_.rate = rateParam_->get();
    }
    const bool estimate = settings_.paramsChanged;
    const PidFitResult fit = fitCoefficients(record, settings_, &commandPending_, estimate, [this](double p) {
      progressParam_->set(kProgressSpan * p + kProgressStart);
    });
    // Cleared only after a successful fit. If the fit throws, the flag stays set and the next
    // attempt estimates its starting gains again.
    if (estimate) settings_.paramsChanged = false;
    {
      std::lock_guard lock(stateMutex_);
      // The coefficients are applied to a copy first, so a result that is too short throws before
      // a parameter has been touched. Rounded and clamped values then go to the parameters
      // selected by the mode; the others keep their value.
      PidAdvisorSettings written = settings_;
      applyFittedCoefficients(written, record, fit.coefficients);
      const std::int64_t mode = settings_.mode;
      if (mode & pid_mode::kP) pParam_->set(written.p);
      if (mode & pid_mode::kI) iParam_->set(written.i);
      if (mode & pid_mode::kD) dParam_->set(written.d);
      if (mode & pid_mode::kDLimit) dLimitParam_->set(written.dLimitTimeConstant);
    }
    progressParam_->set(1.0);
    return true;
  } catch (...) {
    reportCalculationFailure();
    return false;
  }
}

bool PidAdvisorModule::calculateResponse() {
  try {
    // response_ is replaced only when the whole calculation succeeds; after an exception it still
    // holds the previous result.
    response_ = calculateLoopResponse(deviceRecord(), settings_, &commandPending_);
    return true;
  } catch (...) {
    reportCalculationFailure();
    return false;
  }
}

// Searches for gains by measuring the real loop rather than the model. The tuned coefficients go
// straight to the device and not into the gain parameters.
bool PidAdvisorModule::tune() {
  try {
    LogRecord(logging::status) << "PID tuning ...";
    if ((settings_.tunerMode & kTunerModeBits) == 0) {
      // Nothing selected: the search could never converge and would measure
      // until interrupted.
      LogRecord(logging::debug) << "PID Advisor: tuner/mode selects no coefficient.";
      LogRecord(logging::warning) << "PID Advisor: calculation was incomplete - tuning aborted";
      return false;
    }
    const TuneMeasurement measurement(session(), deviceParam_->get(), static_cast<std::uint64_t>(indexParam_->get()),
                                      settings_, &commandPending_, tuneWait_);
    // The search starts from the coefficients now on the device, which may differ from those in
    // the parameters.
    const SearchVector x0 = measurement.readDeviceCoefficients();
    tuneCoefficients(
        x0, [&measurement](const SearchVector& x) { return measurement(x); },
        [&](const SearchVector& x) {
          // The write to the device happens inside this log statement, so removing the line would
          // also remove the write. The sync follows for each set of coefficients passed to this
          // function.
          LogRecord(logging::debug) << "PID Advisor: tuned" << measurement.writeCoefficients(x);
          session().sync();
        });
    return true;
  } catch (const VQInterruptException&) {
    LogRecord(logging::debug) << "PID Advisor: tuning interrupted";
  } catch (const std::exception& e) {
    LogRecord(logging::debug) << "PID Advisor: tuning failed: " << e.what();
    LogRecord(logging::warning) << "PID Advisor: calculation was incomplete - tuning aborted";
  } catch (...) {
    LogRecord(logging::warning) << "PID Advisor: calculation was incomplete - tuning aborted";
  }
  return false;
}

// Copies the current parameters to the PLL or PID unit given by device and index. The nodes are
// written one by one, and a failure does not undo those already written.
bool PidAdvisorModule::toDevice() {
  const std::string device = deviceParam_->get();
  PlaceholderMap map("device", device);
  map.set("index", std::to_string(indexParam_->get()));
  ClientSession& c = session();
  const PidAdvisorSettings& s = settings_;
  try {
    if (isPllType(s.pidType)) {
      // Both automatic modes are switched off before the values they concern are written. If the
      // time constant flag was on, updateDeviceBinding() sees the new value in the next pass and
      // treats it as a change of the model.
      c.setInt(map.apply("/$device$/plls/$index$/autotimeconstant"), 0);
      c.setInt(map.apply("/$device$/plls/$index$/autopid"), 0);
      c.setDouble(map.apply("/$device$/plls/$index$/p"), pParam_->get());
      c.setDouble(map.apply("/$device$/plls/$index$/i"), iParam_->get());
      c.setDouble(map.apply("/$device$/plls/$index$/d"), dParam_->get());
      c.setDouble(map.apply("/$device$/plls/$index$/timeconstant"), demodTcParam_->get());
      c.setInt(map.apply("/$device$/plls/$index$/order"), demodOrderParam_->get());
      c.setInt(map.apply("/$device$/plls/$index$/harmonic"), s.demodHarmonic);
    } else {
      const bool tq2 = startsWithIgnoreAsciiCase(deviceType_, "tq2");
      c.setDouble(map.apply("/$device$/pids/$index$/p"), pParam_->get());
      c.setDouble(map.apply("/$device$/pids/$index$/i"), iParam_->get());
      c.setDouble(map.apply("/$device$/pids/$index$/d"), dParam_->get());
      // For a TQ2 device the rate and derivative limit nodes are left out.
      if (!tq2) {
        c.setDouble(map.apply("/$device$/pids/$index$/rate"), rateParam_->get());
        c.setDouble(map.apply("/$device$/pids/$index$/dlimittimeconstant"), dLimitParam_->get());
      }
      c.setInt(map.apply("/$device$/pids/$index$/demod/order"), demodOrderParam_->get());
      c.setDouble(map.apply("/$device$/pids/$index$/demod/timeconstant"), demodTcParam_->get());
      c.setInt(map.apply("/$device$/pids/$index$/demod/harmonic"), s.demodHarmonic);
      // Source 4 is the internal PLL, the only source for which a center frequency and output
      // limits are written.
      if (dutSourceParam_->get() == 4) {
        c.setDouble(map.apply("/$device$/pids/$index$/center"), s.dutCenterFrequency);
        if (s.autoLimit != 0) {
          // This is the bandwidth publish() stored last, so the limits match the most recent
          // published response. 1 kHz gives a range of 2000 on a TQ2, and limits of -2000 and 2000
          // on other devices.
          const double bw = bwParam_->get();
          if (tq2) {
            c.setDouble(map.apply("/$device$/pids/$index$/range"), 2.0 * bw);
          } else {
            c.setDouble(map.apply("/$device$/pids/$index$/limitlower"), -2.0 * bw);
            c.setDouble(map.apply("/$device$/pids/$index$/limitupper"), 2.0 * bw);
          }
        }
      }
    }
  } catch (const VQException&) {
    LogRecord(logging::warning) << "Could not access device in PID advisor during 'To Device' command.";
    return false;
  }
  return true;
}

// Copies response_ into the result parameters and ends the request it answers. run() calls it with
// stateMutex_ held, so it must not lock that mutex itself.
void PidAdvisorModule::publish() {
  const PidLoopResponse& r = response_;
  bwParam_->set(r.closedLoopBandwidth);
  // front() and back() are undefined on an empty vector, hence the test. Writing the ends back
  // shows the range really plotted, for example after swapped limits were put in order or equal
  // ones stretched.
  if (!r.grids.frequencies.empty()) {
    freqStartParam_->set(r.grids.frequencies.front());
    freqStopParam_->set(r.grids.frequencies.back());
  }
  if (!r.grids.times.empty()) {
    timeStartParam_->set(r.grids.times.front());
    timeStopParam_->set(r.grids.times.back());
  }
  std::vector<double> re, im;
  re.reserve(r.frequencyResponse.size());
  im.reserve(r.frequencyResponse.size());
  for (const std::complex<double>& h : r.frequencyResponse) {
    re.push_back(h.real());
    im.push_back(h.imag());
  }
  bodeParam_->assign(CoreAdvisorWave(kFrequencyWave, 0, r.grids.frequencies, re, im));
  std::vector<double> times, values;
  for (const auto& [t, v] : r.stepResponse) {
    times.push_back(t);
    values.push_back(v);
  }
  // Step values are real, so the third array is filled with zeros of the same length as the times.
  stepParam_->assign(CoreAdvisorWave(kTimeWave, 0, times, values, std::vector<double>(times.size(), 0.0)));
  targetFailParam_->set(std::int64_t{r.targetFail ? 1 : 0});
  pmParam_->set(r.phaseMargin);
  pmFreqParam_->set(r.phaseMarginFrequency);
  stableParam_->set(std::int64_t{r.stable ? 1 : 0});
  // Only a request that run() has accepted is lowered. If calculate is raised while a plain
  // response is being computed, its flag is still false and the parameter stays at 1 for a later
  // pass.
  if (responseRequested_) {
    responseParam_->set(std::int64_t{0});
    responseRequested_ = false;
  }
  if (calculateRequested_) {
    calculateParam_->set(std::int64_t{0});
    calculateRequested_ = false;
  }
  runState_ = PidAdvisorState::Idle;
}

// Used after a failed step. Unlike publish() it lowers these commands whether or not they were
// accepted, so the failed one is not started again. todevice is not among them because its own
// state lowers it. The caller holds stateMutex_.
void PidAdvisorModule::resetCommands() {
  responseParam_->set(std::int64_t{0});
  responseRequested_ = false;
  calculateParam_->set(std::int64_t{0});
  calculateRequested_ = false;
  tuneParam_->set(std::int64_t{0});
  runState_ = PidAdvisorState::Idle;
}

// One pass does at most one piece of work, and a state chosen near the end is carried out in the
// next pass. Long calculations run without stateMutex_; it is held for choosing commands,
// publishing and short parameter updates.
void PidAdvisorModule::run() {
  processCommands();
  updateDeviceBinding();
  // Once finished, the module still processes commands and follows the device binding but starts
  // no calculation.
  if (finished_.load()) {
    std::this_thread::sleep_for(15ms);
    return;
  }
  using S = PidAdvisorState;
  switch (runState_) {
    case S::Idle: std::this_thread::sleep_for(10ms); break;
    case S::Tune: runState_ = tune() ? S::Idle : S::ResetCommands; break;
    case S::Advise: runState_ = advise() ? S::ResponseAfterAdvise : S::ResetCommands; break;
    case S::ResponseAfterAdvise: runState_ = calculateResponse() ? S::Publish : S::ResetCommands; break;
    // Failure here leads to Idle and not to ResetCommands, because no command started this
    // calculation; a command raised in the meantime is kept.
    case S::ResponseOnChange: runState_ = calculateResponse() ? S::Publish : S::Idle; break;
    case S::ToDevice: {
      const bool written = toDevice();
      // Lowered once the write has ended, whichever way: a caller who sees
      // "todevice" back at 0 finds the coefficients on the device.
      std::lock_guard lock(stateMutex_);
      toDeviceParam_->set(std::int64_t{0});
      runState_ = written ? S::Idle : S::ResetCommands;
      break;
    }
    // Both are dealt with further down in the same pass, where the lock is held.
    case S::Publish:
    case S::ResetCommands: break;
  }
  auto pause = 5ms;
  {
    std::lock_guard lock(stateMutex_);
    // The order of the tests is the priority: tune, calculate, response, todevice, then automatic
    // recalculation. If calculate and todevice are both 1, the fit and its response come first and
    // the device gets the new gains.
    if (runState_ == S::Idle) {
      if (tuneParam_->get() == 1) {
        runState_ = S::Tune;
      } else if (calculateParam_->get() == 1) {
        runState_ = S::Advise;
        calculateRequested_ = true;
      } else if (responseParam_->get() == 1) {
        // A response request skips the fit but shares this state, so a failure lowers the command
        // instead of repeating it in each pass.
        runState_ = S::ResponseAfterAdvise;
        responseRequested_ = true;
      } else if (toDeviceParam_->get() == 1) {
        runState_ = S::ToDevice;
      } else if (autoParam_->get() != 0) {
        if (recalculationPending_) {
          LogRecord(logging::debug) << "Detected advisor parameter change. Will calculate frequency response.";
          runState_ = S::ResponseOnChange;
          // Lowered before the calculation starts, so a change signalled while it runs is still
          // pending afterwards. With auto at 0 this branch is not reached and the flag waits.
          recalculationPending_ = false;
        } else {
          pause = 100ms;
        }
      }
    }
    if (runState_ == S::ResetCommands) resetCommands();
    if (runState_ == S::Publish) publish();
  }
  // The pause comes after the lock is released, so other threads can take stateMutex_ meanwhile.
  std::this_thread::sleep_for(pause);
}

}  // namespace vantrel
