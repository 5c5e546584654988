#include "modules/sync/MultiDeviceSyncModule.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <new>

#include "api/common/AsciiCase.hpp"
#include "api/common/ClassicNumbers.hpp"
#include "api/common/ErrorCodes.hpp"
#include "api/common/NodePath.hpp"
#include "api/common/VQException.hpp"
#include "device/types/DeviceType.hpp"
#include "logging/Logging.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "modules/common/params/ModuleValueRef.hpp"
#include "modules/sync/MultiDeviceSyncStrategy.hpp"
#include "modules/sync/SyncTexts.hpp"
#include "nodes/common/DeviceFamily.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"
#include "vqInterface/vqCore/session/DeviceTypeQuery.hpp"

namespace vantrel {

namespace mds {

const char* statusLogName(std::int64_t code) noexcept {
  switch (code) {
    case kStatusError: return "STATUS_ERROR";
    case kStatusNew: return "STATUS_NEW";
    case kStatusSync: return "STATUS_SYNC";
    case kStatusAlive: return "STATUS_ALIVE";
    default: return "unknown status";
  }
}

}  // namespace mds

namespace {

constexpr int kSyncThreadPriority = 1;

ModuleParamLimits<std::int64_t> mdsRange(std::int64_t min, std::int64_t max) {
  ModuleParamLimits<std::int64_t> limits;
  limits.min = min;
  limits.max = max;
  return limits;
}

// One action of the failure path; a failure of it is logged and passed over.
template <class Action>
void tryFailureAction(const char* what, Action&& action) {
  try {
    action();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    LogRecord(logging::warning) << "Multi-device sync: " << what << " failed: " << e.what();
  }
}

}  // namespace

MultiDeviceSyncModule::MultiDeviceSyncModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                                             const std::string& directory, const std::string& extraText)
    : BasicCoreModule(kModuleName, carrier, session, directory, extraText) {
  ModuleParamFactory factory = paramFactory();
  const auto settable = module_param_flags::kSettable;
  const auto readOnly = module_param_flags::kReadOnly;
  const auto call = [this](void (MultiDeviceSyncModule::*function)()) {
    return ModuleParamFactory::memberCallback(this, function);
  };
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  groupParam_ =
      factory.makeParam<ModuleParamInt>("group", std::int64_t{-1}, nullptr, call(&MultiDeviceSyncModule::onChangeGroup),
                                        mdsRange(-1, kLargest), settable);
  devicesParam_ = factory.makeParam<ModuleParamString>("devices", std::string(), bindTo(devicesText_),
                                                       call(&MultiDeviceSyncModule::onChangeDevices), settable);
  startParam_ = factory.makeParam<ModuleParamInt>("start", std::int64_t{0}, bindTo(startFlag_), ModuleParam::Callback{},
                                                  mdsRange(0, 1), settable);
  statusParam_ = factory.makeParam<ModuleParamInt>("status", std::int64_t{0}, nullptr, ModuleParam::Callback{},
                                                   ModuleParamLimits<std::int64_t>{}, readOnly);
  messageParam_ =
      factory.makeParam<ModuleParamString>("message", std::string(), nullptr, ModuleParam::Callback{}, readOnly);
  recoverParam_ = factory.makeParam<ModuleParamInt>("recover", std::int64_t{0}, nullptr, ModuleParam::Callback{},
                                                    mdsRange(0, 1), settable);
  phaseSyncParam_ = factory.makeParam<ModuleParamInt>("phasesync", std::int64_t{0}, bindTo(phaseSyncFlag_),
                                                      ModuleParam::Callback{}, mdsRange(0, 1), settable);
}

MultiDeviceSyncModule::~MultiDeviceSyncModule() = default;

void MultiDeviceSyncModule::setup() {
  BasicCoreModule::setup();
  setModuleThreadPriority(kSyncThreadPriority);
}

// --- parameter callbacks (module thread) -------------------------------------

void MultiDeviceSyncModule::onChangeGroup() {
  // The synchronisation under way ends on the group it holds, before the
  // paths name the new one.
  endBeforeChange();
  // Until the group is set the paths keep "$group$", which NodePath refuses.
  groupPlaceholders_ = PlaceholderMap("group", std::to_string(groupParam_->get()));
}

void MultiDeviceSyncModule::onChangeDevices() {
  // Two serials name one device when they differ in letter case only.
  const auto sameDevice = [](const std::string& a, const std::string& b) { return equalsIgnoreAsciiCase(a, b); };
  std::vector<std::string> ids;
  std::size_t start = 0;
  while (start <= devicesText_.size()) {
    const std::size_t end = std::min(devicesText_.find(',', start), devicesText_.size());
    // Ids are used as written; only empty elements and repeats are dropped:
    // a device listed twice (in any letter case) is one device, named as
    // first written.
    if (end > start) {
      std::string id = devicesText_.substr(start, end - start);
      const auto same = [&](const std::string& held) { return sameDevice(held, id); };
      if (std::none_of(ids.begin(), ids.end(), same)) ids.push_back(std::move(id));
    }
    start = end + 1;
  }
  // The same devices in another spelling end nothing: the new spelling is
  // taken, the working values of the devices stay.
  if (std::equal(ids.begin(), ids.end(), deviceIds_.begin(), deviceIds_.end(), sameDevice)) {
    // (A strategy may have put the device list in another order.)
    for (PlaceholderMap& device : devices_) {
      const std::string held = device.apply(mds::kDeviceId);
      const auto renamed =
          std::find_if(ids.begin(), ids.end(), [&](const std::string& id) { return sameDevice(held, id); });
      if (renamed != ids.end() && *renamed != held) device.set("device", *renamed);
    }
    deviceIds_ = std::move(ids);
    return;
  }
  // The module's own adoption of a group's list (held elsewhere, or
  // recovered) belongs to the synchronisation; the caller's change of the
  // devices ends the one under way first, on the devices it drives.
  if (!adoptingGroupDevices_) endBeforeChange();
  devices_.clear();
  records_.clear();
  deviceIds_ = std::move(ids);
  for (const std::string& id : deviceIds_) {
    devices_.emplace_back("device", id);
    records_.emplace_back();
  }
}

void MultiDeviceSyncModule::adoptGroupDevices() {
  const std::string text = session().getString(groupPath(mds::kGroupDevices));
  adoptingGroupDevices_ = true;
  try {
    devicesParam_->set(text);
  } catch (...) {
    adoptingGroupDevices_ = false;
    throw;
  }
  adoptingGroupDevices_ = false;
}

void MultiDeviceSyncModule::endBeforeChange() {
  if (runState_ == mds::kRunFailed) {
    // A failure that the next pass would have taken: taken now, on the group
    // and the devices it concerns.
    failAndRelease();
  } else if (claimHeld_ || finishedUnderWay_ || runState_ == mds::kRunSynchronizing ||
             runState_ == mds::kRunMonitoring) {
    endSynchronisation(true);
  } else {
    return;
  }
  // Made for the devices and the group that are left.
  strategy_.reset();
}

// --- reports ------------------------------------------------------------------

void MultiDeviceSyncModule::reportMessage(const std::string& text) {
  LogRecord(logging::debug) << text;
  messageParam_->set(text);
}

void MultiDeviceSyncModule::appendMessage(const std::string& text) {
  LogRecord(logging::debug) << text;
  messageParam_->set(messageParam_->get() + text);
}

bool MultiDeviceSyncModule::pause(std::chrono::milliseconds duration) {
  return clock_->pause(duration, [this] { return stopRequested(); });
}

void MultiDeviceSyncModule::setStatus(std::int64_t code) {
  const bool alwaysWrite = code == mds::kStatusError && startFlag_;
  if (!alwaysWrite && statusParam_->get() == code && session().getInt(groupPath(mds::kGroupStatus)) == code) return;
  LogRecord(logging::debug) << mds::kNewStatus << mds::statusLogName(code);
  // The parameter takes the parameter mutex itself; the node write follows.
  statusParam_->set(code);
  session().setInt(groupPath(mds::kGroupStatus), code);
}

// --- device access ------------------------------------------------------------

std::string MultiDeviceSyncModule::deviceId(std::size_t position) const {
  return devices_.at(position).apply(mds::kDeviceId);
}

std::string MultiDeviceSyncModule::devicePath(std::size_t position, const char* nodeTemplate) const {
  return devices_.at(position).apply(nodeTemplate);
}

std::int64_t MultiDeviceSyncModule::getDeviceInt(std::size_t position, const char* nodeTemplate) {
  return session().getInt(devicePath(position, nodeTemplate));
}

void MultiDeviceSyncModule::setDeviceInt(std::size_t position, const char* nodeTemplate, std::int64_t value) {
  session().setInt(devicePath(position, nodeTemplate), value);
}

std::int64_t MultiDeviceSyncModule::syncSetDeviceInt(std::size_t position, const char* nodeTemplate,
                                                     std::int64_t value) {
  return session().syncSetInt(devicePath(position, nodeTemplate), value);
}

void MultiDeviceSyncModule::reorderDevices(const std::vector<std::size_t>& order) {
  std::vector<PlaceholderMap> devices;
  std::vector<SyncDeviceRecord> records;
  std::vector<std::uint32_t> families;
  for (std::size_t position : order) {
    devices.push_back(devices_.at(position));
    records.push_back(records_.at(position));
    if (position < families_.size()) families.push_back(families_[position]);
  }
  devices_ = std::move(devices);
  records_ = std::move(records);
  families_ = std::move(families);
}

bool MultiDeviceSyncModule::checkTimestamps(double tolerance) {
  try {
    for (std::size_t k = 0; k + 1 < devices_.size(); ++k) {
      const double first = static_cast<double>(getDeviceInt(k, mds::kStatusTime)) * timebase_;
      const double second = static_cast<double>(getDeviceInt(k + 1, mds::kStatusTime)) * timebase_;
      const double difference = std::fabs(first - second);
      if (difference > tolerance) {
        reportMessage(std::string(mds::kMismatchPrefix) + formatDoubleClassic("%f", difference) + mds::kMismatchSuffix);
        return false;
      }
    }
  } catch (const std::exception&) {
    reportMessage(mds::kNoTimestamps);
    return false;
  }
  return true;
}

// --- helpers of the trigger-cable families ------------------------------------

void MultiDeviceSyncModule::setMdsStart(std::int64_t code) {
  for (std::size_t k = 0; k < devices_.size(); ++k) syncSetDeviceInt(k, mds::kMdsStart, code);
}

bool MultiDeviceSyncModule::isExternalClockLocked(std::size_t position) {
  if (families_.at(position) == DEVICE_FAMILY_KPGEN) {
    const std::int64_t status = getDeviceInt(position, mds::kRefClockStatus);
    const std::int64_t source = getDeviceInt(position, mds::kRefClockSource);
    return status == 0 && source == 1;
  }
  return getDeviceInt(position, mds::kExtClk) == 1;
}

bool MultiDeviceSyncModule::allDevicesReady(std::uint32_t mask, bool includeFirst) {
  bool ready = true;
  for (std::size_t k = includeFirst ? 0 : 1; k < devices_.size(); ++k) {
    const std::int64_t value = getDeviceInt(k, mds::kMdsReady);
    const auto low = static_cast<std::uint32_t>(value) & 0xFFu;
    if ((low & mask) == 0) {
      LogRecord(logging::debug) << devicePath(k, mds::kNotReadyTemplate) << mask << " - has " << low << " (" << value
                                << ")";
      ready = false;
    }
    if ((static_cast<std::uint64_t>(value) & mds::kReadyError) != 0) {
      LogRecord(logging::debug) << devicePath(k, mds::kErrorFromTemplate);
      runState_ = mds::kRunFailed;
      ready = false;
    }
  }
  return ready;
}

void MultiDeviceSyncModule::syncSlowerClocks() {
  for (std::size_t k = 0; k < devices_.size(); ++k) {
    syncSetDeviceInt(k, mds::kMdsStart, k == 0 ? mds::kStartSlowClockLeader : mds::kStartSlowClockFollower);
  }
}

void MultiDeviceSyncModule::prepareTimestampSync() {
  const std::size_t n = devices_.size();
  // Two's complement wrap instead of signed overflow on absurd delays.
  std::uint32_t sum = 0;
  for (std::size_t b = n; b-- > 0;) {
    if (groupFamily_ != DEVICE_FAMILY_KPGEN) {
      sum += static_cast<std::uint32_t>(records_.at((b + 1) % n).delay);
      const auto delay = static_cast<std::int32_t>(sum);
      if (b != 0) {
        LogRecord(logging::status) << mds::kSettingDelay << b << " to " << delay;
        setDeviceInt(b, mds::kMdsTrigDelay, delay);
      } else {
        setDeviceInt(0, mds::kMdsTrigDelay, 0);
      }
    }
    syncSetDeviceInt(b, mds::kMdsStart, mds::kStartPrepareTimestamp);
  }
}

void MultiDeviceSyncModule::armTimestampTrigger() {
  for (std::size_t k = 0; k < devices_.size(); ++k) {
    syncSetDeviceInt(k, mds::kMdsStart, k == 0 ? mds::kStartArmLeader : mds::kStartArmFollower);
  }
}

void MultiDeviceSyncModule::startMonitoring() { setMdsStart(mds::kStartMonitoring); }

// --- the module step ------------------------------------------------------------

void MultiDeviceSyncModule::releaseGroup() {
  claimHeld_ = false;
  session().setInt(groupPath(mds::kGroupLocked), 0);
}

void MultiDeviceSyncModule::run() {
  try {
    processCommands();
    if (finished_.load()) {
      pause(kIdlePause);
      return;
    }
    try {
      step();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& failure) {
      // A lost connection ends the thread; any other failure under way takes the failure path.
      if (session().connectionLoss() || !takeStepFailure(failure)) throw;
    }
  } catch (...) {
    showConnectionLoss();
    throw;
  }
  pause(kPassPause);
}

void MultiDeviceSyncModule::showConnectionLoss() {
  try {
    const std::exception_ptr lost = session().connectionLoss();
    if (!lost) return;
    std::string failure;
    try {
      std::rethrow_exception(lost);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Nothing reaches the group any more: the claim is the data server's to
    // drop. The message first, "start" last: a caller who sees either reads
    // the loss.
    claimHeld_ = false;
    runState_ = mds::kRunPreparing;
    reportMessage(mds::kConnectionLost + failure);
    statusParam_->set(mds::kStatusError);
    startParam_->set(0);
  } catch (...) {
    // The failure that ends the thread is handed on all the same.
  }
}

void MultiDeviceSyncModule::endSynchronisation(bool tolerant) {
  const auto act = [this, tolerant](const char* what, const std::function<void()>& action) {
    if (tolerant) {
      tryFailureAction(what, action);
    } else {
      action();
    }
  };
  act("clearing the message", [this] { reportMessage(std::string()); });
  // Without the claim (given up by a finish) the group and the devices are
  // written only while nobody holds the group: otherwise they are another
  // client's now.
  bool groupOurs = claimHeld_;
  if (!groupOurs) {
    act("reading the group's claim",
        [this, &groupOurs] { groupOurs = session().getInt(groupPath(mds::kGroupLocked)) == 0; });
  }
  act("writing the group's status", [this, groupOurs] {
    if (groupOurs) {
      setStatus(mds::kStatusNew);
    } else {
      statusParam_->set(mds::kStatusNew);
    }
  });
  if (strategy_ && groupOurs) act("stopping the devices' synchronisation", [this] { strategy_->stop(); });
  if (claimHeld_) act("releasing the group", [this] { releaseGroup(); });
  runState_ = mds::kRunPreparing;
  finishedUnderWay_ = false;
}

void MultiDeviceSyncModule::step() {
  // A synchronisation that a finish left to the devices ends as "start" 0
  // ends one, before the pass prepares anything.
  if (finishedUnderWay_ && !startFlag_) endSynchronisation(false);
  const std::int32_t old = runState_;
  switch (old) {
    case mds::kRunPreparing: prepare(); break;
    case mds::kRunSynchronizing: runState_ = strategy_ ? strategy_->synchronize() : mds::kRunFailed; break;
    case mds::kRunFailed: failAndRelease(); break;
    case mds::kRunMonitoring:
      ++monitoringCounter_;
      if (monitoringCounter_ >= kCheckPasses) {
        monitoringCounter_ = 0;
        if (strategy_ && strategy_->checkSync()) {
          setStatus(mds::kStatusAlive);
        } else if (runState_ == mds::kRunMonitoring) {
          runState_ = mds::kRunFailed;
        }
      }
      break;
    default: break;
  }
  if (!startFlag_ && (old == mds::kRunSynchronizing || old == mds::kRunMonitoring)) {
    endSynchronisation(false);
  } else if (runState_ == mds::kRunSynchronizing || runState_ == mds::kRunMonitoring) {
    if (++keepAliveCounter_ >= kKeepAlivePasses) {
      session().setInt(groupPath(mds::kGroupKeepAlive), 1);
      keepAliveCounter_ = 0;
    }
  }
  if (phaseSyncFlag_) {
    if (strategy_) strategy_->phaseSync();
    phaseSyncParam_->set(0);
  }
}

bool MultiDeviceSyncModule::takeStepFailure(const std::exception& failure) {
  const bool underWay =
      claimHeld_ || finishedUnderWay_ || runState_ != mds::kRunPreparing || (startFlag_ && groupSeenFree_);
  if (!underWay) return false;
  reportMessage(mds::kStepFailed + std::string(failure.what()));
  runState_ = mds::kRunFailed;
  // A request to change the phases fails with the pass; it is not made later.
  if (phaseSyncFlag_) phaseSyncParam_->set(0);
  return true;
}

void MultiDeviceSyncModule::failAndRelease() {
  // Without a claim the group is written only while nobody holds it.
  const bool held = claimHeld_;
  tryFailureAction("writing the group's status", [this, held] {
    if (held || session().getInt(groupPath(mds::kGroupLocked)) == 0) setStatus(mds::kStatusError);
  });
  // Shown even when the group's node could not be written (or read first).
  if (statusParam_->get() != mds::kStatusError) statusParam_->set(mds::kStatusError);
  if (strategy_) tryFailureAction("stopping the devices' synchronisation", [this] { strategy_->stop(); });
  startParam_->set(0);
  runState_ = mds::kRunPreparing;
  finishedUnderWay_ = false;
  if (held) tryFailureAction("releasing the group", [this] { releaseGroup(); });
}

void MultiDeviceSyncModule::onFinish() {
  if (runState_ == mds::kRunFailed) {
    failAndRelease();
  } else {
    // The devices stay as they are until something ends the synchronisation.
    if (claimHeld_ || runState_ == mds::kRunSynchronizing || runState_ == mds::kRunMonitoring) {
      finishedUnderWay_ = true;
    }
    // Nothing renews the claim from now on: it is given up at once, the
    // group's status left as it is (as a clear leaves it).
    if (claimHeld_) tryFailureAction("releasing the group", [this] { releaseGroup(); });
  }
  // A later execute claims the group again before it goes on.
  runState_ = mds::kRunPreparing;
}

void MultiDeviceSyncModule::teardown() {
  BasicCoreModule::teardown();
  if (!claimHeld_) return;
  tryFailureAction("releasing the group", [this] { releaseGroup(); });
  // A restarted thread claims the group anew before it synchronises.
  runState_ = mds::kRunPreparing;
}

bool MultiDeviceSyncModule::claimGroup() {
  // Held from the write on: the server may grant it even when the reply is
  // lost. What a finish left is this claim's to end from now on.
  claimHeld_ = true;
  finishedUnderWay_ = false;
  session().setInt(groupPath(mds::kGroupKeepAlive), 1);
  const std::string locked = groupPath(mds::kGroupLocked);
  for (int poll = 0; poll < kClaimPolls; ++poll) {
    if (session().getInt(locked) != 0) return true;
    if (!pause(kClaimPoll)) return false;
  }
  if (session().getInt(locked) != 0) return true;
  // The data server never showed the claim: give up instead of hanging the
  // module thread; the failure path releases what may have been claimed.
  reportMessage(mds::kClaimTimeout);
  runState_ = mds::kRunFailed;
  return false;
}

void MultiDeviceSyncModule::prepare() {
  groupSeenFree_ = false;
  if (session().getInt(groupPath(mds::kGroupLocked)) != 0) {
    if (finishedUnderWay_) {
      // Another client took the group after a finish: the group and its
      // devices are its to drive and to end.
      finishedUnderWay_ = false;
      strategy_.reset();
    }
    reportMessage(mds::kHeldByOther);
    statusParam_->set(session().getInt(groupPath(mds::kGroupStatus)));
    adoptGroupDevices();
    pause(kHeldRetryPause);
    return;
  }
  groupSeenFree_ = true;
  const std::int64_t st = session().getInt(groupPath(mds::kGroupStatus));
  const bool busyOrAlive = st == mds::kStatusSync || st == mds::kStatusAlive;
  if (recoverParam_->get() != 0 && busyOrAlive) {
    if (!claimGroup()) return;
    LogRecord(logging::debug) << mds::kRegaining;
    adoptGroupDevices();
    if (st == mds::kStatusSync) {
      reportMessage(mds::kErrorDuringSync);
      runState_ = mds::kRunFailed;
    } else if (makeStrategy()) {
      // The message before the status, the status before the flag: a caller
      // who sees either reads the recovery that raised it.
      reportMessage(mds::kRecoveredMonitoring);
      setStatus(mds::kStatusAlive);
      startParam_->set(1);
      runState_ = mds::kRunMonitoring;
      monitoringCounter_ = kCheckNow;
    } else {
      runState_ = mds::kRunFailed;
    }
    return;
  }
  if (!startFlag_ && st == mds::kStatusNew && !messageParam_->get().empty()) messageParam_->set(std::string());
  if (!startFlag_) return;
  if (recoverParam_->get() == 0 && busyOrAlive) setStatus(mds::kStatusNew);
  if (!makeStrategy()) {
    runState_ = mds::kRunFailed;
    return;
  }
  reportMessage(mds::kStarting);
  if (st != mds::kStatusError && st != mds::kStatusNew) return;
  if (!claimGroup()) return;
  setStatus(mds::kStatusSync);
  session().setString(groupPath(mds::kGroupDevices), devicesText_);
  runState_ = mds::kRunSynchronizing;
  strategy_->initialize();
}

bool MultiDeviceSyncModule::makeStrategy() {
  strategy_.reset();
  if (devices_.size() < 2) {
    reportMessage(mds::kTooFewDevices);
    return false;
  }
  families_.clear();
  bool differ = false;
  for (std::size_t k = 0; k < devices_.size(); ++k) {
    std::uint32_t family = 0;
    try {
      family = queryDeviceType(session(), deviceId(k)).family();
    } catch (const std::exception&) {
      reportMessage(mds::kCannotConnect);
      return false;
    }
    families_.push_back(family);
    if (family != families_.front()) {
      differ = true;
      break;
    }
  }
  if (differ) {
    reportMessage(mds::kIncompatible);
    return false;
  }
  groupFamily_ = families_.front();
  timebase_ = session().getDouble(devicePath(0, mds::kTimebase));
  switch (groupFamily_) {
    case DEVICE_FAMILY_TQ2: strategy_ = std::make_shared<MultiDeviceSyncStrategyTQ2>(*this); break;
    case DEVICE_FAMILY_VRX: strategy_ = std::make_shared<MultiDeviceSyncStrategyVRX>(*this); break;
    case DEVICE_FAMILY_NK: strategy_ = std::make_shared<MultiDeviceSyncStrategyNK>(*this); break;
    case DEVICE_FAMILY_KPGEN: strategy_ = std::make_shared<MultiDeviceSyncStrategyKPGEN>(*this); break;
    default: reportMessage(mds::kUnknownFamily + deviceFamilyName(groupFamily_)); return false;
  }
  return true;
}

}  // namespace vantrel
