/*
 * Runs the compensation of an impedance device as a state machine on the module's thread. Commands
 * arrive as flag parameters; each pass of run() first does the long work of the current state
 * outside stateMutex_, then accepts or ends a command under it. A calibrate command measures one
 * step and sets that step's bit in status_, while changes to the device, mode, loads or sweep
 * settings clear bits again. The transfer to the device is accepted only when status_ equals the
 * expected status of the mode.
 */
#include "modules/impedance/module/ImpedanceModule.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <locale>
#include <mutex>
#include <sstream>
#include <thread>

#include "api/common/ClassicNumbers.hpp"
#include "api/common/VQException.hpp"
#include "device/types/DeviceType.hpp"
#include "logging/Logging.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "modules/impedance/module/ImpedanceNodes.hpp"
#include "nodes/common/DeviceFamily.hpp"
#include "threading/Runnable.hpp"
#include "utils/Formatting.hpp"
#include "utils/PlaceholderMap.hpp"
#include "utils/filesystem/Folders.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
namespace nodes = impedance_nodes;
using module_param_flags::kReadOnly;

constexpr int kImpedanceThreadPriority = 1;
constexpr auto kImpedanceIdleSleep = 10ms;
constexpr auto kSweepPollInterval = 100ms;
constexpr double kOpenCapacitanceOffsetDefault = 6.57e-15;
constexpr std::int32_t kInternalMode = impedance::IMPEDANCE_CALIBRATION_INTERNAL;
// Bit of step 2, the load step, in a mode and in a status; modes 4 to 7 contain it.
constexpr std::int32_t kLoadBit = 4;
constexpr const char* kVrxNotImplemented = "Impedance Analyzer not implemented for VRX device family";
constexpr const char* kIllegalDeviceType = "Illegal device type";
constexpr const char* kSettingsFolderPart = "WebServer";
constexpr const char* kSettingsFolderExtra = "setting";

ModuleParamLimits<std::int64_t> commandLimits() { return ModuleParamLimits<std::int64_t>{0, 1}; }

}  // namespace

// --- free helpers -----------------------------------------------------------

std::string renderImpedanceMessages(const ImpedanceMessageLog& log, bool withProgress) {
  // Lines are joined by newlines with none at the end. The flag, not text.empty(), decides on the
  // separator, so an empty first message still takes up a line.
  std::string text;
  bool first = true;
  auto append = [&](const std::string& line) {
    if (!first) text += '\n';
    text += line;
    first = false;
  };
  for (const auto& entry : log.entries) append(entry.second);
  if (withProgress) {
    std::ostringstream s;
    // The classic locale keeps the number independent of the process locale. With precision 0 a
    // progress of 0.426 is shown as "Progress: 43%".
    s.imbue(std::locale::classic());
    s.setf(std::ios::fixed);
    s.precision(0);
    s << "Progress: " << log.progress * 100.0 << "%";
    append(s.str());
  }
  return text;
}

// Names the trace of a step in identifiers. Steps 0 to 2 depend on the mode, because the LLL mode
// measures three loads where the others measure short, open and load; from step 3 on the names are
// the same for each mode. A step without a name, such as 5, throws.
std::string impedanceStep2String(std::int32_t mode, std::uint32_t step) {
  const bool lll = mode == impedance::IMPEDANCE_CALIBRATION_LLL;
  switch (step) {
    case 0: return lll ? "LOAD0" : "SHORT";
    case 1: return lll ? "LOAD1" : "OPEN";
    case 2: return lll ? "LOAD2" : "LOAD";
    case 3: return "LOAD1";
    case 4: return "LOAD2";
    case 8: return "COMMONMODE";
    case 9: return "SHORT2PT";
    case 10: return "LOAD2PT";
    default: break;
  }
  VQ_THROW(VQException("Unhandled zIndex when making POINTS XY identifier."));
}

// Adds the open step to a mode that lacks it, which is bit value 2: 1 becomes 3, 5 becomes 7 and 4
// becomes 6. The other modes pass unchanged, and only the lower 32 bits of the parameter count.
std::int32_t effectiveImpedanceMode(std::int64_t mode, bool openStep) {
  const auto m = static_cast<std::int32_t>(static_cast<std::uint64_t>(mode) & 0xFFFFFFFFu);
  if (!openStep) return m;
  switch (m) {
    case 1: return 3;
    case 5: return 7;
    case 4: return 6;
    default: return m;
  }
}

// Bit n of the result means that step n must be done. Mode 5 gives 5 (steps 0 and 2), and the
// high-impedance load adds step 3, so 5 + 8 = 13. Modes 8 and 16 have fixed sets, 7 and 13,
// without the load bit in the mode, so the extra 8 never applies to them. An unknown mode gives 0,
// which nextPendingStep treats as having no target.
std::int64_t expectedImpedanceStatus(std::int32_t effectiveMode, bool highImpedanceLoad) {
  std::int64_t expected = 0;
  switch (effectiveMode) {
    case 1: expected = 1; break;
    case 2: expected = 2; break;
    case 3: expected = 3; break;
    case 4: expected = 4; break;
    case 5: expected = 5; break;
    case 6: expected = 6; break;
    case 7: expected = 7; break;
    case 8: expected = 7; break;
    case 16: expected = 13; break;
    default: expected = 0; break;
  }
  if (highImpedanceLoad && (effectiveMode & kLoadBit) != 0) expected += 8;
  return expected;
}

// --- construction -----------------------------------------------------------

ImpedanceModule::ImpedanceModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                                 const std::string& directory, const std::string& extraText, ImpedanceModuleSeams seams)
    : BasicCoreModule(kModuleName, carrier, session, directory, extraText), seams_(std::move(seams)) {
  // The sweep works on its own session, cloned from the module's.
  innerSession_ = session.clone();
  // A session that was never asked to connect (a module made for inspection)
  // gets an inner session that is not connected either.
  if (session.connectRequested()) innerSession_->connect();
  // A complete sweep from the seams wins over a sweeper module that is wrapped here. With neither,
  // the module is still built, and only its compensation steps fail.
  if (seams_.makeSweep) {
    sweep_ = seams_.makeSweep(carrier, *innerSession_, directory, extraText);
  } else if (seams_.makeSweeper) {
    // The wait goes through pause(), so seams_.sleep also governs the polling. The lambda holds
    // this, which is sound because the module owns the sweep and releases it in its destructor.
    sweep_ = makeSweeperCalibrationSweep(seams_.makeSweeper(carrier, *innerSession_, directory, extraText),
                                         [this] { pause(kSweepPollInterval); });
  } else {
    sweep_ = makeUnavailableCalibrationSweep("The sweeper module is not available in this build.");
  }

  ModuleParamFactory f = paramFactory();
  const ModuleParam::Callback none;
  auto cb = [this](void (ImpedanceModule::*fn)()) { return ModuleParamFactory::memberCallback(this, fn); };
  const ModuleParamLimits<std::int64_t> anyInt;
  // Loads and frequencies: a NaN keeps the held value (the calibration has
  // no meaning with it).
  const ModuleParamLimits<double> anyDouble =
      boundedLimits(std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max());
  directoryParam_ =
      f.makeParam<ModuleParamString>("directory", BasicCoreModule::directory(), bindTo(*directoryMember()));
  // Created without a bound member, as the other three command flags are: they are read and reset
  // through the parameter itself.
  calibrateParam_ = f.makeParam<ModuleParamInt>("calibrate", std::int64_t{0}, nullptr, none, commandLimits());
  deviceParam_ =
      f.makeParam<ModuleParamString>("device", std::string(), bindTo(device_), cb(&ImpedanceModule::onDeviceChanged));
  stepParam_ = f.makeParam<ModuleParamInt>("step", std::int64_t{0}, bindTo(step_), none, anyInt);
  modeParam_ =
      f.makeParam<ModuleParamInt>("mode", std::int64_t{0}, nullptr, cb(&ImpedanceModule::onModeChanged), anyInt);
  statusParam_ = f.makeParam<ModuleParamInt>("status", std::int64_t{0}, nullptr, none, anyInt, kReadOnly);
  // The r and c parameters of a load share one callback, so a change of either has the same effect
  // on the status.
  const std::array<void (ImpedanceModule::*)(), 4> loadCallbacks = {
      &ImpedanceModule::onLoad0Changed, &ImpedanceModule::onLoad1Changed, &ImpedanceModule::onLoad2Changed,
      &ImpedanceModule::onLoad3Changed};
  const std::array<double, 4> defaultR = {10.0, 100000.0, 1000.0, 1000000.0};
  const std::array<double, 4> defaultC = {0.0, 6.57e-15, 6.57e-15, 6.57e-15};
  for (std::size_t k = 0; k < 4; ++k) {
    loadRParams_[k] = f.makeParam<ModuleParamDouble>("loads/" + std::to_string(k) + "/r", defaultR[k],
                                                     bindTo(loadR_[k]), cb(loadCallbacks[k]), anyDouble);
  }
  for (std::size_t k = 0; k < 4; ++k) {
    loadCParams_[k] = f.makeParam<ModuleParamDouble>("loads/" + std::to_string(k) + "/c", defaultC[k],
                                                     bindTo(loadC_[k]), cb(loadCallbacks[k]), anyDouble);
  }
  freqStartParam_ = f.makeParam<ModuleParamDouble>("freq/start", 0.0, bindTo(freqStart_),
                                                   cb(&ImpedanceModule::onSweepSettingsChanged), anyDouble);
  freqStopParam_ = f.makeParam<ModuleParamDouble>("freq/stop", 0.0, bindTo(freqStop_),
                                                  cb(&ImpedanceModule::onSweepSettingsChanged), anyDouble);
  sampleCountParam_ = f.makeParam<ModuleParamInt>("freq/samplecount", std::int64_t{201}, bindTo(sampleCount_),
                                                  cb(&ImpedanceModule::onSweepSettingsChanged), anyInt);
  highImpedanceParam_ = f.makeParam<ModuleParamInt>("highimpedanceload", std::int64_t{0}, nullptr,
                                                    cb(&ImpedanceModule::onModeChanged), anyInt);
  openStepParam_ =
      f.makeParam<ModuleParamInt>("openstep", std::int64_t{0}, nullptr, cb(&ImpedanceModule::onModeChanged), anyInt);
  expectedStatusParam_ = f.makeParam<ModuleParamInt>("expectedstatus", std::int64_t{0}, nullptr, none, anyInt);
  messageParam_ = f.makeParam<ModuleParamString>("message", std::string(), nullptr, none, kReadOnly);
  commentParam_ = f.makeParam<ModuleParamString>("comment", std::string());
  validationParam_ = f.makeParam<ModuleParamInt>("validation", std::int64_t{1}, bindTo(validation_), none, anyInt);
  precisionParam_ = f.makeParam<ModuleParamInt>("precision", std::int64_t{0}, nullptr,
                                                cb(&ImpedanceModule::onPrecisionChanged), anyInt);
  toDeviceParam_ = f.makeParam<ModuleParamInt>("todevice", std::int64_t{0}, nullptr, none, commandLimits());
  progressParam_ = f.makeParam<ModuleParamDouble>("progress", 0.0, nullptr, none, anyDouble, kReadOnly);
  saveParam_ = f.makeParam<ModuleParamInt>("save", std::int64_t{0}, nullptr, none, commandLimits());
  loadParam_ = f.makeParam<ModuleParamInt>("load", std::int64_t{0}, nullptr, none, commandLimits());
  filenameParam_ = f.makeParam<ModuleParamString>("filename", std::string());
  pathParam_ = f.makeParam<ModuleParamString>(
      "path", composeFolderPath(vqFolder(FolderType::settings), kSettingsFolderPart, kSettingsFolderExtra));
}

ImpedanceModule::~ImpedanceModule() {
  // The sweep's thread is a child of this module's: stop both before the
  // sweep and its session go.
  try {
    // An exception must not leave a destructor; the sweep is released even when the stop failed.
    stop();
  } catch (...) {}
  sweep_.reset();
}

void ImpedanceModule::setup() {
  BasicCoreModule::setup();
  // A sweep without a thread of its own returns null, and then no child is started.
  if (auto child = sweep_->runnable()) startChild(std::move(child));
  setModuleThreadPriority(kImpedanceThreadPriority);
}

PlaceholderMap ImpedanceModule::devicePlaceholders() const { return PlaceholderMap("device", device_); }

void ImpedanceModule::pause(std::chrono::milliseconds duration) const {
  if (seams_.sleep) {
    seams_.sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

void ImpedanceModule::addMessage(std::int32_t kind, const std::string& text) {
  messages_.entries.emplace_back(kind, text);
}

// Takes stateMutex_ itself, whereas publishOutcome leaves the locking to its callers.
void ImpedanceModule::publishMessagesWithProgress() {
  std::lock_guard lock(stateMutex_);
  messages_.progress = progressParam_->get();
  messageParam_->set(renderImpedanceMessages(messages_, true));
}

// --- change callbacks -------------------------------------------------------

void ImpedanceModule::onDeviceChanged() {
  // The order below matters: the family decides whether the board revision is read,
  // setupDeviceFamily picks its constants and correction table from both, and
  // applyFrequencyDefaults then sets the start and stop frequencies through their parameters. With
  // no device name, the family and revision are not looked up.
  status_ = 0;
  if (!device_.empty()) {
    family_ = getDeviceType(device_).family();
    if (family_ == DEVICE_FAMILY_NK) {
      const std::vector<std::uint8_t> bytes = session().getByte(devicePlaceholders().apply(nodes::kBoardRevision));
      boardRevision_.assign(bytes.begin(), bytes.end());
    }
  }
  setupDeviceFamily();
  applyFrequencyDefaults();
}

void ImpedanceModule::setupDeviceFamily() {
  // Cleared first, so a family without support ends up with empty range lists instead of those of
  // the previous device.
  ranges_ = impedance::RangeLists{};
  if (family_ == DEVICE_FAMILY_TQ2 || family_ == DEVICE_FAMILY_NK) {
    const impedance::FamilyConstants c = *impedance::familyConstants(family_);
    freqStart_ = c.freqStart;
    freqStop_ = c.freqStop;
    sampleCount_ = c.sampleCount;
    boardCorrection_.clear();
    if (family_ == DEVICE_FAMILY_TQ2) {
      openCapacitance_[0] = c.openCapacitanceFirstPart;
    } else if (auto chosen = impedance::chooseBoardCorrection(boardRevision_)) {
      openCapacitance_[0] = chosen->openCapacitanceFirstPart;
      boardCorrection_.assign(chosen->table->begin(), chosen->table->end());
    } else {
      LogRecord(logging::warning) << "Found hardware version 1.5. This should not happen. Please report.";
    }
    openCapacitance_[1] = impedance::kOpenCapacitanceOffset;
    internalShortResistance_ = c.internalShortResistance;
    internalOpenResistance_ = c.internalOpenResistance;
    ranges_ = impedance::rangeListsForFamily(family_);
  } else if (family_ == DEVICE_FAMILY_VRX) {
    LogRecord(logging::warning) << kVrxNotImplemented;
  } else {
    LogRecord(logging::error) << kIllegalDeviceType;
  }
}

void ImpedanceModule::applyFrequencyDefaults() {
  maxFrequency_ = session().getDouble(devicePlaceholders().apply(nodes::kMaxFrequency));
  double start = 1000;
  double stop = 1e8;
  if (family_ == DEVICE_FAMILY_NK) {
    start = 80;
    // The device's own limit wins when it is lower: with a maximum of 5e6 the stop frequency
    // becomes 5e6 instead of 1e7.
    stop = std::min(1e7, maxFrequency_);
  } else if (family_ == DEVICE_FAMILY_VRX) {
    LogRecord(logging::warning) << kVrxNotImplemented;
  } else if (family_ != DEVICE_FAMILY_TQ2) {
    LogRecord(logging::error) << kIllegalDeviceType;
  }
  freqStartParam_->set(start);
  freqStopParam_->set(stop);
  expectedStatusParam_->set(expectedImpedanceStatus(mode_, highImpedanceLoad_));
}

// A change of the effective mode discards the finished steps, because their traces were measured
// for another set. The expected status has to be set before nextPendingStep is called, which reads
// it together with the cleared status_ to choose the first step. Entering the internal mode gives
// loads 1 to 3 the default offset capacitance and load 0 none; leaving it sets all four to zero,
// and a switch between two other modes keeps them.
void ImpedanceModule::onModeChanged() {
  const std::int32_t old = mode_;
  const auto m = static_cast<std::int32_t>(static_cast<std::uint64_t>(modeParam_->get()) & 0xFFFFFFFFu);
  const std::int32_t e = effectiveImpedanceMode(m, openStepParam_->get() != 0);
  const bool oldHigh = highImpedanceLoad_;
  highImpedanceLoad_ = highImpedanceParam_->get() != 0;
  if (old == m && e == m && oldHigh == highImpedanceLoad_) return;
  mode_ = e;
  clearMessages();
  status_ = 0;
  expectedStatusParam_->set(expectedImpedanceStatus(e, highImpedanceLoad_));
  stepParam_->set(nextPendingStep());
  if (old == kInternalMode && e != kInternalMode) {
    for (auto& c : loadCParams_) c->set(0.0);
  } else if (old != kInternalMode && e == kInternalMode) {
    loadCParams_[0]->set(0.0);
    for (std::size_t k = 1; k < 4; ++k) loadCParams_[k]->set(kOpenCapacitanceOffsetDefault);
  }
}

// The load number is also the number of the step that measures it, so only that step becomes
// pending again: status 7 with a change of load 2 becomes 3.
void ImpedanceModule::onLoadChanged(unsigned load) { status_ &= ~(std::uint64_t{1} << load); }

void ImpedanceModule::onSweepSettingsChanged() {
  // Once a step is done, the traces share one grid, so a new start, stop or point count makes all
  // of them useless. With no finished step there is nothing to discard and no message is added.
  if (status_ != 0) {
    clearMessages();
    const char* text = "Calibration data were invalidated due to change in calibration settings.";
    addMessage(IMPEDANCE_MESSAGE_INFO, text);
    LogRecord(logging::status) << text;
    status_ = 0;
  }
  // This only warns; the stop frequency itself is lowered when the first step starts, in
  // runCompensationStep.
  if (freqStop_ > maxFrequency_) {
    const SiPrefix prefix("&#8486;", maxFrequency_);
    const std::string buffer = "Please choose a stop frequency below " +
                               formatDoubleClassic("%0.0f", maxFrequency_ * prefix.factor) + " " + prefix.prefix +
                               "Hz.";
    addMessage(IMPEDANCE_MESSAGE_INFO, buffer);
    LogRecord(logging::status) << buffer;
  }
  if (sampleCount_ > kMaxSampleCount) {
    // The member is lowered before the parameter is set, so a callback run by that set would
    // already find the limit met.
    sampleCount_ = kMaxSampleCount;
    sampleCountParam_->set(kMaxSampleCount);
    const char* text = "Maximum 1500 points are allowed for the user compensation.";
    addMessage(IMPEDANCE_MESSAGE_INFO, text);
    LogRecord(logging::status) << text;
  }
}

void ImpedanceModule::onPrecisionChanged() { precision_ = static_cast<std::int32_t>(precisionParam_->get()); }

void ImpedanceModule::updateAuxInputFlags() {
  // Every selection from the first auxiliary input upwards counts as auxiliary. The flags follow
  // the selections last fetched by readInputSettings, so that has to run earlier.
  currentOnAuxInput_ = currentInputSelect_ >= static_cast<std::int32_t>(impedance::IMPEDANCE_INPUT_AUXIN1);
  voltageOnAuxInput_ = voltageInputSelect_ >= static_cast<std::int32_t>(impedance::IMPEDANCE_INPUT_AUXIN1);
}

std::int64_t ImpedanceModule::nextPendingStep() const {
  const auto done = static_cast<std::int64_t>(status_);
  const std::int64_t expected = expectedStatusParam_->get();
  const std::int64_t current = step_;
  // With everything done, or no target to aim for, the caller's step is kept.
  if (done == expected || expected == 0) return current;
  for (std::int64_t bit = 0; bit < 4; ++bit) {
    // The lowest expected step that is not done wins: expected 13 with status 1 gives step 2, and
    // status 5 gives step 3.
    if ((expected & (std::int64_t{1} << bit)) != 0 && (done & (std::int64_t{1} << bit)) == 0) return bit;
  }
  // Reached when all expected steps are done and status_ holds further bits besides; the current
  // step is then kept, but at most 3.
  return current < 3 ? current : 3;
}

// --- run loop ---------------------------------------------------------------

void ImpedanceModule::run() {
  // Stays outside the try, so an exception from command processing leaves run() and is not
  // reported as a failed device access.
  processCommands();
  try {
    runPass();
    // Forgotten after a good pass, so that the same failure is logged again if it comes back.
    lastPassFailure_.clear();
  } catch (const std::exception& e) {
    reportPassFailure(&e);
  } catch (...) {
    reportPassFailure(nullptr);
  }
}

void ImpedanceModule::reportPassFailure(const std::exception* error) {
  // A failing device access ends the command it interrupted, not the module:
  // the caller sees the reason in the message log and may try again.
  const std::string text = std::string("Impedance module: device access failed. ") + (error ? error->what() : "");
  // Evaluated before the flags are reset below. A pending flag counts too: the device can fail in
  // readInputSettings before the command was even taken.
  const bool inCommand = state_ != ImpedanceState::Idle || calibrateParam_->get() != 0 || toDeviceParam_->get() != 0 ||
                         saveParam_->get() != 0 || loadParam_->get() != 0;
  // A device that stays unreachable fails on each pass; the text is logged once until it changes
  // or a pass succeeds.
  if (text != lastPassFailure_) LogRecord(logging::error) << text;
  lastPassFailure_ = text;
  if (!inCommand) {
    // The exception may have skipped the idle sleep of runPass, so the wait happens here to keep
    // the thread from spinning.
    pause(kImpedanceIdleSleep);
    return;
  }
  // The sweep may still be running when the exception came out of a poll, so it is stopped before
  // the command is declared over.
  sweep_->finish();
  std::lock_guard lock(stateMutex_);
  addMessage(IMPEDANCE_MESSAGE_ERROR, text);
  publishOutcome();
  // The exception does not tell which command it ended, so all four flags go back to 0, after the
  // message and status are published.
  calibrateParam_->set(std::int64_t{0});
  toDeviceParam_->set(std::int64_t{0});
  saveParam_->set(std::int64_t{0});
  loadParam_->set(std::int64_t{0});
  state_ = ImpedanceState::Idle;
}

void ImpedanceModule::publishOutcome() {
  messageParam_->set(renderImpedanceMessages(messages_, false));
  statusParam_->assign(static_cast<std::int64_t>(status_));
}

void ImpedanceModule::readInputSettings() {
  ClientSession& s = session();
  const PlaceholderMap map = devicePlaceholders();
  const std::int64_t deviceMode = s.getInt(map.apply(nodes::kMode));
  // Acts only when the device's mode changes, and swaps the resistance of load 2 only while it
  // holds the other mode's default: 1000 becomes 100000 on a change to mode 1, and back on a
  // change to mode 0. A value such as 500 stays, and so does a default that the user enters again
  // later in the same mode.
  if (deviceMode != lastDeviceImpedanceMode_) {
    lastDeviceImpedanceMode_ = deviceMode;
    const double r = loadRParams_[2]->get();
    if (deviceMode == 1 && std::abs(r - 1000.0) < 1e-12) loadRParams_[2]->set(100000.0);
    if (deviceMode == 0 && std::abs(r - 100000.0) < 1e-12) loadRParams_[2]->set(1000.0);
  }
  voltageInputSelect_ = static_cast<std::int32_t>(s.getInt(map.apply(nodes::kVoltageInput)));
  currentInputSelect_ = static_cast<std::int32_t>(s.getInt(map.apply(nodes::kCurrentInput)));
}

void ImpedanceModule::runPass() {
  const std::string device = deviceParam_->get();
  if (!device.empty()) readInputSettings();
  // Without a device no command is taken; a flag set meanwhile stays pending until a device is
  // named.
  if (finished_.load() || device.empty()) {
    std::this_thread::sleep_for(kImpedanceIdleSleep);
    return;
  }
  // First switch of a pass: the work that a previous pass accepted. A calibrate command therefore
  // needs two passes. The first moves Idle to UserStep or InternalStep; the second runs the step,
  // and takeCommand then records it and returns to Idle.
  switch (state_) {
    case ImpedanceState::Idle: std::this_thread::sleep_for(kImpedanceIdleSleep); break;
    case ImpedanceState::InternalStep: runCompensationStep(true); break;
    case ImpedanceState::UserStep: runCompensationStep(false); break;
    case ImpedanceState::Transfer:
      state_ = transferToDevice() ? ImpedanceState::TransferDone : ImpedanceState::Failed;
      break;
    case ImpedanceState::Save:
      saveUserCompensation();
      state_ = ImpedanceState::SaveDone;
      break;
    case ImpedanceState::Load:
      loadUserCompensation();
      state_ = ImpedanceState::LoadDone;
      break;
    default: break;
  }
  // The lock is taken only now, since a step can last for many sweeps and would otherwise block
  // other users of the state for that long.
  std::lock_guard lock(stateMutex_);
  takeCommand();
  publishOutcome();
}

// Second switch of a pass; the caller holds the state mutex.
void ImpedanceModule::takeCommand() {
  switch (state_) {
    case ImpedanceState::Idle:
      // With several flags set at once, the order is calibrate, todevice, save, load; the others
      // wait for a later pass in Idle.
      if (calibrateParam_->get() == 1) {
        clearMessages();
        if (validateLoads()) {
          progressParam_->set(progress_.load());
          state_ = modeParam_->get() == kInternalMode ? ImpedanceState::InternalStep : ImpedanceState::UserStep;
        } else {
          state_ = ImpedanceState::Failed;
        }
      } else if (toDeviceParam_->get() == 1) {
        LogRecord(logging::status) << "Status " << status_ << ", expected " << expectedStatusParam_->get();
        // The status must match exactly: with 7 expected, a status of 3 is refused because step 2
        // is still pending.
        state_ = static_cast<std::int64_t>(status_) == expectedStatusParam_->get() ? ImpedanceState::Transfer
                                                                                   : ImpedanceState::Failed;
      } else if (saveParam_->get() == 1) {
        state_ = ImpedanceState::Save;
      } else if (loadParam_->get() == 1) {
        state_ = ImpedanceState::Load;
      }
      break;
    case ImpedanceState::InternalStepDone:
    case ImpedanceState::UserStepDone:
      progressParam_->set(progress_.load());
      messages_.progress = progress_.load();
      // The step is a free parameter, and shifting by a negative count or by 64 and more is
      // undefined, so such a step sets no bit. The bit has to be set before nextPendingStep runs,
      // or the step just finished would be proposed again.
      if (step_ >= 0 && step_ < 64) status_ |= std::uint64_t{1} << step_;
      stepParam_->set(nextPendingStep());
      // Every command's outcome (status, message) is in place before the
      // caller sees its flag back at 0: a get does not wait for the rest of
      // this pass.
      publishOutcome();
      calibrateParam_->set(std::int64_t{0});
      state_ = ImpedanceState::Idle;
      break;
    case ImpedanceState::TransferDone:
      publishOutcome();
      toDeviceParam_->set(std::int64_t{0});
      state_ = ImpedanceState::Idle;
      break;
    case ImpedanceState::SaveDone:
      publishOutcome();
      saveParam_->set(std::int64_t{0});
      state_ = ImpedanceState::Idle;
      break;
    case ImpedanceState::LoadDone:
      publishOutcome();
      loadParam_->set(std::int64_t{0});
      state_ = ImpedanceState::Idle;
      break;
    case ImpedanceState::Failed: finishCommand(); break;
    default: break;
  }
  // A refusal found above ends in the same pass.
  if (state_ == ImpedanceState::Failed) finishCommand();
}

// Ends a failed or refused command. Only a calibrate or todevice command can reach the Failed
// state, so save and load keep their flags here; those end through their own Done states or
// through reportPassFailure.
void ImpedanceModule::finishCommand() {
  sweep_->finish();
  publishOutcome();
  calibrateParam_->set(std::int64_t{0});
  toDeviceParam_->set(std::int64_t{0});
  state_ = ImpedanceState::Idle;
}

void ImpedanceModule::runCompensationStep(bool internal) {
  ClientSession& s = session();
  PlaceholderMap map = devicePlaceholders();
  // The step's bit is cleared before it is measured again, so a failed repeat leaves it pending.
  // Whether the compensation starts afresh follows from that: with status 1, repeating step 0
  // gives 0 and all data are set up anew, while with status 3 it gives 2 and the trace of step 1
  // is kept.
  if (step_ >= 0 && step_ < 64) status_ &= ~(std::uint64_t{1} << step_);
  if (status_ == 0) {
    // Read once at the first step, so the following steps work with the same demodulators and
    // output even if the device settings change in between.
    savedVoltageDemod_ = s.getInt(map.apply(nodes::kVoltageDemod));
    savedCurrentDemod_ = s.getInt(map.apply(nodes::kCurrentDemod));
    savedOutputDemod_ = s.getInt(map.apply(nodes::kOutputDemod));
    savedOutputSelect_ = s.getInt(map.apply(nodes::kOutputSelect));
    std::vector<double> compDelays;
    if (family_ != DEVICE_FAMILY_TQ2) {
      compDelays.push_back(s.getDouble(map.apply(nodes::kCompDelay0)));
      compDelays.push_back(s.getDouble(map.apply(nodes::kCompDelay1)));
    }
    s.setInt(map.apply(nodes::kEnable), 1);
    if (s.getInt(map.apply(nodes::kFilter)) == 0) s.setInt(map.apply(nodes::kApplication), 0);
    // The start is kept at least 10 Hz below the device maximum: with a maximum of 5e6 a stop of
    // 1e8 becomes 5e6, and the start can be at most 4999990. This comes before the traces are
    // made, because the grid must stay the same for all steps.
    freqStop_ = std::min(maxFrequency_, freqStop_);
    freqStart_ = std::min(maxFrequency_ - 10.0, freqStart_);
    voltageInvert_ = s.getInt(map.apply(nodes::kVoltageInvert)) != 0;
    currentInvert_ = s.getInt(map.apply(nodes::kCurrentInvert)) != 0;
    calibrationData_ = impedance::CalibData{};
    calibrationData_.DEVICE = device_;
    calibrationData_.COMPDELAY = compDelays;
    calibrationData_.writeDefaultFreqLimits();
    LogRecord(logging::debug) << "Wrote default frequency limits for setting min current range to calib data.";
    std::size_t traceCount = 0;
    if (internal) {
      s.setInt(map.apply(nodes::kMode), 0);
      s.setInt(map.apply(nodes::kAutoInputRange), 0);
      s.setInt(map.apply(nodes::kAutoBandwidth), 0);
      calibrationData_.MODE = impedance::IMPEDANCE_CALIBRATION_INTERNAL;
      traceCount = ranges_.internal.size();
    } else {
      // Must come before the trace count is chosen, since a current on an auxiliary input leaves a
      // single trace whatever the range list says.
      updateAuxInputFlags();
      s.setInt(map.apply(nodes::kAutoInputRange), 1);
      s.setInt(map.apply(nodes::kAutoBandwidth), 0);
      calibrationData_.MODE = static_cast<std::uint32_t>(mode_);
      // Every row that the step driver and the transfer use gets a trace:
      // the list they choose decides the count (also with the
      // high-impedance load in a mode without a load step).
      if (mode_ == impedance::IMPEDANCE_CALIBRATION_SO || mode_ == impedance::IMPEDANCE_CALIBRATION_LLL ||
          currentOnAuxInput_) {
        traceCount = 1;
      } else {
        traceCount = transferRangeList().size();
      }
    }
    calibrationData_.setTraceCount(traceCount);
    // A negative sample count is taken as zero points; converted directly it would become a huge
    // size.
    const auto points = static_cast<std::size_t>(std::max<std::int64_t>(0, sampleCount_));
    for (auto& trace : calibrationData_.TRACES) {
      trace = impedance::CalibTrace(points, std::string());
      // The slots are short, open and load, each a resistance in the real part and a capacitance
      // in the imaginary part for the loads. The LLL mode puts loads 0, 1 and 2 in these slots,
      // matching the step names LOAD0 to LOAD2. The internal mode uses the family's open values,
      // and the remaining modes take 1e18 without capacitance as the open.
      std::array<std::complex<double>, 3> refs;
      if (mode_ == impedance::IMPEDANCE_CALIBRATION_LLL) {
        refs = {std::complex<double>(loadR_[0], loadC_[0]), std::complex<double>(loadR_[1], loadC_[1]),
                std::complex<double>(loadR_[2], loadC_[2])};
      } else if (mode_ == kInternalMode) {
        refs = {std::complex<double>(0, 0), std::complex<double>(internalOpenResistance_, internalOpenCapacitance()),
                std::complex<double>(loadR_[2], loadC_[2])};
      } else {
        refs = {std::complex<double>(0, 0), std::complex<double>(1e18, 0), std::complex<double>(loadR_[2], loadC_[2])};
      }
      trace.SHORTRL = refs[0];
      trace.OPENRC = refs[1];
      trace.LOADRC = refs[2];
      // The two-terminal references start out equal to the four-terminal ones.
      trace.SHORT2TRL = refs[0];
      trace.OPEN2TRC = refs[1];
      trace.LOAD2TRC = refs[2];
    }
  }
  // The output paths below contain these placeholders, so they must be set before any of those
  // paths is applied. They come from the saved values, which makes later steps address the output
  // chosen at the first one.
  map.set("sigout", std::to_string(savedOutputSelect_));
  map.set("amplitude", std::to_string(savedOutputDemod_));
  s.setInt(map.apply(nodes::kOutputEnable), 1);
  // A second block for the first step: amplitude and range can be read only now that the output
  // placeholders are filled in. status_ has not changed since the check above.
  if (status_ == 0) {
    savedAmplitude_ = s.getDouble(map.apply(nodes::kOutputAmplitude));
    savedOutputRange_ = s.getDouble(map.apply(nodes::kOutputRange));
  }
  if (internal) {
    s.setInt(map.apply(nodes::kInternalEnable), 0);
    s.setInt(map.apply(nodes::kUserEnable), 0);
  } else {
    // User steps are measured with the internal compensation on, unless voltage or current comes
    // from an auxiliary input. The user compensation is off in both cases, so that an earlier one
    // does not enter the new traces.
    if (!voltageOnAuxInput_ && !currentOnAuxInput_) s.setInt(map.apply(nodes::kInternalEnable), 1);
    s.setInt(map.apply(nodes::kUserEnable), 0);
  }
  const bool ok = calibrationStep(static_cast<std::uint32_t>(step_), commandPending_);
  state_ = ok ? (internal ? ImpedanceState::InternalStepDone : ImpedanceState::UserStepDone) : ImpedanceState::Failed;
  // Restores the output for a step that returned false as well. A saved amplitude of zero skips
  // both writes, the range included.
  if (savedAmplitude_ != 0.0) {
    s.setDouble(map.apply(nodes::kOutputRange), savedOutputRange_);
    s.setDouble(map.apply(nodes::kOutputAmplitude), savedAmplitude_);
  }
}

}  // namespace vantrel
