/*
 * Runs the AWG module: parameter callbacks note what is wanted, and the module's loop carries it
 * out. Setting a source string, the start flag or the upload flag resets the status and records an
 * action; run later compiles or uploads, then publishes the outcome and lowers the flags. A change
 * of device, index or sequencer rebuilds the device object, recounts its cores and moves the
 * subscription to the new enable node. The core list in state_ is shared by enabling, path
 * building and uploading, so countDevices must have filled it before a core is addressed.
 */
#include "modules/awg/module/AwgModule.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/filesystem/operations.hpp>

#include "api/common/NodePath.hpp"
#include "api/common/VQException.hpp"
#include "event/VQEvent.hpp"
#include "event/VqValueType.hpp"
#include "logging/Logging.hpp"
#include "modules/awg/module/AwgDataPaths.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "utils/AsciiText.hpp"
#include "utils/PlaceholderMap.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel {

namespace {

constexpr auto kIdlePause = std::chrono::milliseconds(10);
// The poll is part of each run pass with a device held, so a long timeout would delay commands and
// actions.
constexpr auto kEnablePollTimeout = std::chrono::milliseconds(1);
// Lets the other cores of a group arm before the master starts them.
constexpr auto kGroupEnablePause = std::chrono::milliseconds(100);
// One value of an integer push with timestamps: u64 timestamp, i64 value.
constexpr std::size_t kIntegerTsRecordSize = 16;

ModuleParamLimits<std::int64_t> awgFullRange() { return {}; }
ModuleParamLimits<std::int64_t> awgFlagRange() { return {0, 1}; }

}  // namespace

AwgModule::AwgModule(threading::ExceptionCarrier& carrier, ClientSession& session, const std::string& directory,
                     const std::string& extraText)
    : BasicCoreModule("awgModule", carrier, session, directory, extraText),
      event_(std::make_unique<VQEvent>()),
      pauseWait_(&threading::steadyBoundedWait()) {
  // bindTo ties a parameter to the field the module reads, and call wraps a member function as the
  // callback run on a change. Parameters given nullptr have no such field; the module writes them
  // itself.
  ModuleParamFactory factory = paramFactory();
  const auto settable = module_param_flags::kSettable;
  const auto readOnly = module_param_flags::kReadOnly;
  const auto call = [this](void (AwgModule::*function)()) {
    return ModuleParamFactory::memberCallback(this, function);
  };
  sourceFileParam_ = factory.makeParam<ModuleParamString>("compiler/sourcefile", "", bindTo(state_.sourceFile),
                                                          ModuleParam::Callback{}, settable);
  sourceStringParam_ = factory.makeParam<ModuleParamString>("compiler/sourcestring", "", bindTo(state_.sourceString),
                                                            call(&AwgModule::onSourceString), settable);
  waveformsParam_ = factory.makeParam<ModuleParamString>("compiler/waveforms", "", bindTo(state_.waveforms),
                                                         ModuleParam::Callback{}, settable);
  statusStringParam_ =
      factory.makeParam<ModuleParamString>("compiler/statusstring", "", nullptr, ModuleParam::Callback{}, readOnly);
  compilerStatusParam_ = factory.makeParam<ModuleParamInt>("compiler/status", kStatusIdle, nullptr,
                                                           ModuleParam::Callback{}, awgFullRange(), readOnly);
  compilerStartParam_ = factory.makeParam<ModuleParamInt>("compiler/start", 0, bindTo(state_.compilerStart),
                                                          call(&AwgModule::onCompilerStart), awgFlagRange(), settable);
  compilerUploadParam_ = factory.makeParam<ModuleParamInt>("compiler/upload", 1, bindTo(state_.uploadAfterCompile),
                                                           ModuleParam::Callback{}, awgFlagRange(), settable);
  // device, index and sequencertype share onDevice because each of them can change which object
  // and which enable node are in use.
  deviceParam_ =
      factory.makeParam<ModuleParamString>("device", "", bindTo(state_.device), call(&AwgModule::onDevice), settable);
  indexParam_ = factory.makeParam<ModuleParamInt>("index", 0, bindTo(state_.index), call(&AwgModule::onDevice),
                                                  awgFullRange(), settable);
  sequencerTypeParam_ = factory.makeParam<ModuleParamInt>("sequencertype", 0, bindTo(sequencerType_),
                                                          call(&AwgModule::onDevice), awgFullRange(), settable);
  directoryParam_ = factory.makeParam<ModuleParamString>("directory", this->directory(), bindTo(*directoryMember()),
                                                         call(&AwgModule::onDirectory), settable);
  elfFileParam_ =
      factory.makeParam<ModuleParamString>("elf/file", "", bindTo(state_.elfFile), ModuleParam::Callback{}, settable);
  elfUploadParam_ = factory.makeParam<ModuleParamInt>("elf/upload", 0, bindTo(state_.elfUpload),
                                                      call(&AwgModule::onElfUpload), awgFlagRange(), settable);
  elfStatusParam_ = factory.makeParam<ModuleParamInt>("elf/status", kStatusIdle, nullptr, ModuleParam::Callback{},
                                                      awgFullRange(), readOnly);
  elfChecksumParam_ =
      factory.makeParam<ModuleParamInt>("elf/checksum", 0, nullptr, ModuleParam::Callback{}, awgFullRange(), readOnly);
  progressParam_ = factory.makeParam<ModuleParamDouble>(
      "progress", 0.0, nullptr, ModuleParam::Callback{},
      ModuleParamLimits<double>{-std::numeric_limits<double>::max(), std::numeric_limits<double>::max()}, readOnly);
  groupParam_ = factory.makeParam<ModuleParamInt>("mds/group", 0, bindTo(state_.group), ModuleParam::Callback{},
                                                  awgFullRange(), settable);
  awgEnableParam_ = factory.makeParam<ModuleParamInt>("awg/enable", 0, bindTo(awgEnable_),
                                                      call(&AwgModule::onAwgEnable), awgFlagRange(), settable);
  // Clearing comes first: it removes the whole ".cache" folder, which makeDirectories then creates
  // again. In the other order the folder would be missing afterwards.
  clearWaveformCache();
  makeDirectories();
}

// The running thread holds the module, so it has ended when this runs.
AwgModule::~AwgModule() = default;

double AwgModule::doProgress() { return progressParam_->get(); }

void AwgModule::pause(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(pauseMutex_);
  // The predicate ends the wait early once a stop is requested, so a pause does not hold up the
  // end of the thread by its full length.
  pauseWait_->waitFor(pauseCondition_, lock, duration, [this] { return stopRequested(); });
}

// One pass of the module's loop. Commands and the enable mirror are handled even when the module
// is finished, while a recorded action waits until it is not.
void AwgModule::run() {
  processCommands();
  pollEnableState();
  if (finished_.load()) {
    // Nothing to do until the next execute; do not spin meanwhile.
    pause(kIdlePause);
    return;
  }
  switch (action_) {
    case Action::none: pause(kIdlePause); return;
    case Action::compile:
      // A failed compilation skips the upload but still reaches finishAction, so the flags are
      // lowered and the status is published either way.
      if (compile() && state_.uploadAfterCompile) {
        // Makes the compile result readable while the upload is still running; beginAction had set
        // the status to idle.
        compilerStatusParam_->assign(compileStatus_);
        uploadElf();
      }
      break;
    case Action::upload: uploadElf(); break;
  }
  finishAction();
  action_ = Action::none;
}

// ---- status -------------------------------------------------------------------

void AwgModule::beginAction(const std::string& text) {
  // str() empties the text and clear() resets only the stream's error bits, so both are needed for
  // a fresh start.
  state_.status.str(std::string());
  state_.status.clear();
  state_.status << text;
  statusStringParam_->setValue(text, true);
  progressParam_->setDouble(0.0, true);
  compileStatus_ = kStatusIdle;
  compilerStatusParam_->assign(kStatusIdle);
}

void AwgModule::appendStatus(const std::string& text) {
  // The newline goes between lines, not before the first. After "Compilation started" a new text
  // lands on line two; after the empty text of an ELF upload it becomes line one.
  if (!statusStringParam_->get().empty()) state_.status << '\n';
  state_.status << text;
  statusStringParam_->setValue(state_.status.str(), true);
}

void AwgModule::finishAction() {
  // The outcome first, the command flags after it: a caller who sees a flag
  // lowered reads the status that belongs to it (a get does not wait for
  // the rest of this step).
  compilerStatusParam_->set(compileStatus_);
  elfUploadParam_->set(0);
  sourceStringParam_->set(std::string());
  compilerStartParam_->set(0);
}

// ---- callbacks ------------------------------------------------------------------

void AwgModule::onSourceString() {
  // finishAction empties this string when the work is done, and that must not count as a new
  // request.
  if (state_.sourceString.empty()) return;
  beginAction("Compilation started");
  action_ = Action::compile;
}

void AwgModule::onCompilerStart() {
  if (!state_.compilerStart) return;
  beginAction("Compilation started");
  action_ = Action::compile;
}

void AwgModule::onElfUpload() {
  if (!state_.elfUpload) return;
  // Starts with no text, so the first appended line opens the status.
  beginAction(std::string());
  action_ = Action::upload;
}

void AwgModule::onDirectory() {
  // Same order as in the constructor, for the new data path.
  clearWaveformCache();
  makeDirectories();
}

void AwgModule::onDevice() {
  // A server error raises from here with the accessor empty, and the steps below are skipped.
  makeAwgDevice(accessor_, session(), state_.device, static_cast<SequencerType>(sequencerType_));
  if (accessor_.hasValue()) {
    // Must precede enablePath, because it computes the enableIndex used there.
    countDevices(false);
    // Drops the previous device's subscription before the new one is added, so that one enable
    // node feeds the mirror.
    applyUnsubscribe("*", 1);
    const std::string path = enablePath(accessor_.get(), state_.device, state_.enableIndex);
    applySubscribe(path, 1);
    // Takes the node's present value, so the mirror is right before the first change event
    // arrives.
    awgEnableParam_->setSilent(session().getInt(NodePath(path)));
  }
  resetStateUnlessFinished();
}

void AwgModule::onAwgEnable() {
  // Reuses the core list of the last count when it is consistent: not empty, both vectors equally
  // long and the master inside them. Otherwise the cores are counted again, and if that fails no
  // node is written.
  const bool usable = state_.coreCount != 0 && !state_.cores.empty() && !state_.coreIndexes.empty() &&
                      state_.masterCore < state_.cores.size() && state_.cores.size() == state_.coreIndexes.size();
  if (!usable && !countDevices(false)) return;
  const auto path = [this](std::size_t k) {
    return NodePath(enablePath(*state_.cores[k], state_.cores[k]->deviceText(), state_.coreIndexes[k]));
  };
  const std::size_t master = state_.masterCore;
  // Counts devices, not cores: a single device with several cores gets one write, to its master
  // core.
  const bool group = state_.devices.size() >= 2;
  if (awgEnable_) {
    if (group) {
      for (std::size_t k = 0; k < state_.cores.size(); ++k) {
        if (k != master) session().setInt(path(k), 1);
      }
      pause(kGroupEnablePause);
    }
    // The master goes last, when the other cores have been armed and given time to settle.
    session().syncSetInt(path(master), 1);
    return;
  }
  // Stopping runs the other way round: the master first, then the rest without a pause.
  session().syncSetInt(path(master), 0);
  if (!group) return;
  for (std::size_t k = 0; k < state_.cores.size(); ++k) {
    if (k != master) session().setInt(path(k), 0);
  }
}

// ---- cores and the enable mirror ----------------------------------------------

bool AwgModule::countDevices(bool log) {
  // Emptied here because addCores fills these lists for one pass; entries from an earlier count
  // would otherwise stay in front of the new ones.
  state_.cores.clear();
  state_.coreIndexes.clear();
  state_.masterCore = 0;
  // With no device held, get raises the error that explains why. The flag passes on as
  // raiseErrors, so a logged count reports failures by exception and a silent one by returning
  // false.
  const bool ok = accessor_.get().addCores(state_, log);
  if (!ok) return false;
  // With two cores per group on one device, group n begins at core 2n: index 1 covers cores 2 and
  // 3, and the mirror follows core 2. Otherwise index is used as it stands.
  state_.enableIndex = state_.devices.size() == 1 && state_.coreCount == 2 ? 2 * state_.index : state_.index;
  if (log) {
    appendStatus("Detected " + std::to_string(state_.devices.size()) + " devices with a total of " +
                 std::to_string(state_.coreCount) + " AWG cores.");
  }
  return true;
}

PlaceholderMap AwgModule::makeDeviceIndexPlaceholders(const std::string& serial, std::uint64_t index) {
  PlaceholderMap map("device", serial);
  map.set("index", std::to_string(index));
  return map;
}

// For serial "dev1" and index 0, the template "/$device$/awgs/$index$/enable" becomes
// "/dev1/awgs/0/enable".
std::string AwgModule::enablePath(const AwgDevice& device, const std::string& serial, std::uint64_t index) const {
  return makeDeviceIndexPlaceholders(serial, index).apply(device.props().enableNode);
}

void AwgModule::pollEnableState() {
  // Only a held device subscribes its enable node; nothing arrives otherwise.
  if (!accessor_.hasValue()) return;
  session().poll(*event_, kEnablePollTimeout);
  if (event_->valueType == 0 || event_->count == 0) return;
  // Both sides are lowered because the device text is kept as typed and may differ in case from
  // the event's path.
  const std::string expected = toAsciiLower(enablePath(accessor_.get(), state_.device, state_.enableIndex));
  if (lowerCaseEventPath(*event_) != expected ||
      event_->valueType != static_cast<std::uint32_t>(VqValueType::IntegerTs)) {
    return;
  }
  const std::uint8_t* values = checkedEventValues(*event_, kIntegerTsRecordSize);
  std::int64_t value = 0;
  // Reads the newest value only, since earlier ones are already outdated. With count 3 the offset
  // is 2 * 16 + 8 = 40, the 8 skipping the timestamp. memcpy is used because the buffer need not
  // be aligned for an integer.
  std::memcpy(&value, values + (event_->count - 1) * kIntegerTsRecordSize + sizeof(std::uint64_t), sizeof value);
  // A value reported by the device must not pass through onAwgEnable, which would write it to the
  // nodes again.
  awgEnableParam_->setSilent(value);
}

// ---- files ----------------------------------------------------------------------

boost::filesystem::path AwgModule::dataPath() const { return boost::filesystem::path(directory()) / "awg"; }

boost::filesystem::path AwgModule::elfFilePath(std::uint64_t core) const {
  // "elf/file" comes from the caller: like the source and waveform names it
  // may name subfolders but must not leave the folder of the images.
  return pathBelow(dataPath() / "elf", state_.cores.at(core)->deviceText() + "_" +
                                           std::to_string(state_.coreIndexes.at(core)) + "_" + state_.elfFile);
}

void AwgModule::clearWaveformCache() {
  const boost::filesystem::path path = dataPath() / "waves" / ".cache";
  // Each path is cleared once per module object, so switching back to an earlier directory keeps
  // the cache built there since.
  if (clearedCacheDirs_.count(path.string()) != 0) return;
  boost::system::error_code error;
  // A folder that does not exist is no error, so a first run also counts as cleared.
  boost::filesystem::remove_all(path, error);
  if (error) {
    LogRecord(logging::error) << "Failed to clear waveform cache: " << path.string() << ": " << error.message();
    // Returns without recording the path, so the next call for this directory tries again.
    return;
  }
  clearedCacheDirs_.insert(path.string());
}

void AwgModule::makeDirectories() {
  const boost::filesystem::path base = dataPath();
  // Missing parents are created too, and existing folders are left as they are. The first failure
  // is logged and ends the loop, so later folders are not attempted; other exceptions pass
  // through.
  for (const auto& directory : {base / "src", base / "waves" / ".cache", base / "elf"}) {
    // The throwing form: the error-code form is noexcept and allocates, so
    // memory running out inside it would end the process.
    try {
      boost::filesystem::create_directories(directory);
    } catch (const boost::filesystem::filesystem_error& e) {
      LogRecord(logging::error) << "Failed to create directory structure in AWG module data path " << base.string()
                                << ": " << e.code().message();
      return;
    }
  }
}

}  // namespace vantrel
