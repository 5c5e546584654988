// The strategies of the trigger-cable families VRX and KPGEN and the wait
// for the devices' ready bits that both use between phases.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "logging/Logging.hpp"
#include "modules/sync/MultiDeviceSyncModule.hpp"
#include "modules/sync/MultiDeviceSyncStrategy.hpp"
#include "modules/sync/SyncTexts.hpp"

namespace vantrel {

namespace {

constexpr std::uint32_t kPhaseLimitMs = 5000;
constexpr std::uint32_t kSlowerClocksLimitMs = 12000;
constexpr std::uint32_t kMsPerPass = 100;
constexpr double kSteppedTolerance = 0.5;
// The common timestamp lies 2^37 ticks after the latest device time.
constexpr std::uint64_t kTimestampLead = std::uint64_t{1} << 37;
constexpr std::uint64_t kFollowerTimestampStep = 8;
constexpr std::int64_t kTriggerPulse = 1;
constexpr std::int64_t kTriggerSeen = 1;    // bit of a received chain-search pulse
constexpr std::int64_t kLinkPulseSeen = 2;  // bit of a received phase-link pulse
constexpr std::chrono::milliseconds kChainPulsePause{500};
constexpr std::chrono::milliseconds kChainDonePause{100};
constexpr std::chrono::milliseconds kTimestampPause{500};
constexpr std::chrono::milliseconds kLinkPause{500};

std::string delayText(const char* head, std::int64_t delay, std::size_t position) {
  return head + std::to_string(delay) + mds::kForDevice + std::to_string(position);
}

// The latest device time (unsigned), each reading logged.
std::uint64_t latestDeviceTime(MultiDeviceSyncModule& module) {
  std::uint64_t largest = 0;
  for (std::size_t k = 0; k < module.deviceCount(); ++k) {
    const auto time = static_cast<std::uint64_t>(module.getDeviceInt(k, mds::kStatusTime));
    LogRecord(logging::debug) << mds::kTimestampDevice << module.deviceId(k) << ":" << time;
    largest = std::max(largest, time);
  }
  return largest;
}

}  // namespace

// --- the shared wait ------------------------------------------------------------

std::int32_t SteppedSyncStrategy::beginWait(std::uint32_t limitMs, const char* timeoutText, std::uint32_t nextStep) {
  timeoutText_ = timeoutText;
  waitLimitMs_ = limitMs;
  waitNextStep_ = nextStep;
  step_ = waitStep_;
  module_.waitCounter() = 0;
  return mds::kRunSynchronizing;
}

std::int32_t SteppedSyncStrategy::waitForReady(std::uint32_t failStep) {
  if (module_.allDevicesReady(mds::kReadyDone, true)) {
    step_ = waitNextStep_;
    return mds::kRunSynchronizing;
  }
  if (module_.runState() == mds::kRunFailed) return mds::kRunFailed;
  if (module_.waitCounter() > waitLimitMs_ / kMsPerPass) {
    module_.reportMessage(timeoutText_);
    step_ = failStep;
  }
  ++module_.waitCounter();
  return mds::kRunSynchronizing;
}

bool SteppedSyncStrategy::waitForLock(std::uint64_t passes, std::uint32_t failStep) {
  if (module_.waitCounter() < passes) {
    ++module_.waitCounter();
    for (std::size_t k = 0; k < module_.deviceCount(); ++k) {
      if (!module_.isExternalClockLocked(k)) return false;
    }
    return true;
  }
  module_.reportMessage(mds::kLockTimeout);
  for (std::size_t k = 0; k < module_.deviceCount(); ++k) {
    if (!module_.isExternalClockLocked(k)) module_.appendMessage(mds::kDeviceLine + module_.deviceId(k));
  }
  step_ = failStep;
  return false;
}

std::int32_t SteppedSyncStrategy::calibrateTriggerLine(std::uint32_t next) {
  module_.reportMessage(mds::kCalibrating);
  module_.setMdsStart(mds::kStartCalibrate);
  return beginWait(kPhaseLimitMs, mds::kCalibrationTimeout, next);
}

std::int32_t SteppedSyncStrategy::measureTriggerLine(std::uint32_t next) {
  module_.reportMessage(mds::kMeasuring);
  module_.setMdsStart(mds::kStartMeasure);
  return beginWait(kPhaseLimitMs, mds::kMeasureTimeout, next);
}

std::int32_t SteppedSyncStrategy::prepareTimestamps(std::uint32_t next) {
  module_.reportMessage(mds::kPreparing);
  module_.prepareTimestampSync();
  return beginWait(kPhaseLimitMs, mds::kPrepareTimeout, next);
}

std::int32_t SteppedSyncStrategy::armTrigger(std::uint32_t next) {
  module_.reportMessage(mds::kArming);
  module_.armTimestampTrigger();
  return beginWait(kPhaseLimitMs, mds::kArmTimeout, next);
}

std::int32_t SteppedSyncStrategy::finalize(std::uint32_t next) {
  module_.reportMessage(mds::kStartingMonitoring);
  module_.startMonitoring();
  return beginWait(kPhaseLimitMs, mds::kFinalizeTimeout, next);
}

std::int32_t SteppedSyncStrategy::synchronised() {
  module_.reportMessage(mds::kSteppedDone);
  module_.setMonitoringCounter(MultiDeviceSyncModule::kCheckNow);
  return mds::kRunMonitoring;
}

// --- VRX ------------------------------------------------------------------------

std::int32_t MultiDeviceSyncStrategyVRX::synchronize() {
  switch (step_) {
    case 0:
      module_.reportMessage(mds::kLockWait);
      switchToExternalClock();
      return mds::kRunSynchronizing;
    case 1:
      if (waitForLock(kLockPasses, kFailStep)) step_ = 3;
      return mds::kRunSynchronizing;
    case 2:
    case 3: return calibrateTriggerLine(4);
    case 4: return measureTriggerLine(5);
    case 5: readTriggerDelays(); return mds::kRunSynchronizing;
    case 6:
      module_.reportMessage(mds::kSlowerClocks);
      module_.syncSlowerClocks();
      return beginWait(kSlowerClocksLimitMs, mds::kSlowerClocksTimeout, 7);
    case 7: return prepareTimestamps(8);
    case 8: return armTrigger(9);
    case 9:
      module_.reportMessage(mds::kSyncingTimestamps);
      syncTimestamps();
      return beginWait(kPhaseLimitMs, mds::kTimestampTimeout, 11);
    case kWaitStep: return waitForReady(kFailStep);
    case 11: return finalize(12);
    case 12: return synchronised();
    case kFailStep: return mds::kRunFailed;
    default: return mds::kRunSynchronizing;
  }
}

void MultiDeviceSyncStrategyVRX::initialize() {
  for (std::size_t k = 0; k < module_.deviceCount(); ++k) {
    module_.syncSetDeviceInt(k, mds::kMdsReady, 0);
    module_.syncSetDeviceInt(k, mds::kMdsStart, mds::kStartOff);
  }
  for (std::size_t k = 0; k < module_.deviceCount(); ++k) {
    module_.setDeviceInt(k, mds::kMdsIndex, static_cast<std::int64_t>(k));
  }
}

void MultiDeviceSyncStrategyVRX::switchToExternalClock() {
  for (std::size_t k = 0; k < module_.deviceCount(); ++k) module_.syncSetDeviceInt(k, mds::kExtClk, 1);
  module_.waitCounter() = 0;
  step_ = 1;
}

void MultiDeviceSyncStrategyVRX::readTriggerDelays() {
  // Two's complement wrap instead of signed overflow on absurd delays.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < module_.deviceCount(); ++i) {
    const auto delay = static_cast<std::int32_t>(module_.getDeviceInt(i, mds::kMdsMeasure));
    module_.deviceRecords().at(i).delay = delay;
    const std::string text = delayText(mds::kGotDelay, delay, i);
    module_.reportMessage(text);
    LogRecord(logging::status) << text;
    if (i != 0) {
      sum += static_cast<std::uint32_t>(delay);
      module_.syncSetDeviceInt(i, mds::kMdsTrigDelay, static_cast<std::int32_t>(sum));
    }
  }
  step_ = 6;
}

void MultiDeviceSyncStrategyVRX::syncTimestamps() {
  const std::size_t n = module_.deviceCount();
  const std::uint64_t base = latestDeviceTime(module_) + kTimestampLead;
  for (std::size_t c = 0; c < n; ++c) {
    const std::uint64_t value = base + kFollowerTimestampStep * ((c + n - 1) % n);
    module_.syncSetDeviceInt(c, mds::kMdsTimestamp, static_cast<std::int64_t>(value));
    LogRecord(logging::debug) << module_.devicePath(c, mds::kMdsTimestamp) << " = " << value;
    if (c != 0) module_.syncSetDeviceInt(c, mds::kMdsStart, mds::kStartTimestampFollower);
  }
  module_.syncSetDeviceInt(0, mds::kMdsStart, mds::kStartTimestampLeader);
}

bool MultiDeviceSyncStrategyVRX::checkSync() {
  if (!module_.checkTimestamps(kSteppedTolerance)) return false;
  for (std::size_t k = 0; k < module_.deviceCount(); ++k) {
    if (module_.getDeviceInt(k, mds::kExtClk) != 1) {
      module_.reportMessage(mds::kLostClockPrefix + module_.deviceId(k) + ".");
      return false;
    }
  }
  return true;
}

void MultiDeviceSyncStrategyVRX::stop() { module_.setMdsStart(mds::kStartOff); }

void MultiDeviceSyncStrategyVRX::phaseSync() { module_.reportMessage(mds::kVrxNoOscSync); }

// --- KPGEN ----------------------------------------------------------------------

std::int32_t MultiDeviceSyncStrategyKPGEN::synchronize() {
  switch (step_) {
    case 0:
      module_.reportMessage(mds::kLockWait);
      waitForReferenceClock();
      return mds::kRunSynchronizing;
    case 1: waitForExternalClock(); return mds::kRunSynchronizing;
    case 2: detectTriggerChain(); return mds::kRunSynchronizing;
    case 4: return calibrateTriggerLine(5);
    case 5: return measureTriggerLine(6);
    case 6:
      setTriggerDelays();
      step_ = 7;
      return mds::kRunSynchronizing;
    case 7: step_ = 8; return mds::kRunSynchronizing;
    case 8: return prepareTimestamps(9);
    case 9: return armTrigger(10);
    case 10:
      module_.reportMessage(mds::kSyncingTimestamps);
      syncTimestamps();
      return mds::kRunSynchronizing;
    case kWaitStep: return waitForReady(kFailStep);
    case 12: return finalize(13);
    case 13: return synchronised();
    case kFailStep: return mds::kRunFailed;
    default: return mds::kRunSynchronizing;
  }
}

void MultiDeviceSyncStrategyKPGEN::fail(const char* text) {
  module_.reportMessage(text);
  step_ = kFailStep;
}

// One poll per pass: the module's pause between passes is the pause between
// polls, so the thread keeps serving commands during the wait.
void MultiDeviceSyncStrategyKPGEN::waitForReferenceClock() {
  bool busy = false;
  for (std::size_t k = 0; k < module_.deviceCount() && !busy; ++k) {
    busy = module_.getDeviceInt(k, mds::kRefClockStatus) != 0;
  }
  ++referencePolls_;
  if (busy) {
    LogRecord(logging::debug) << mds::kKpgenRefClockBusy;
    if (referencePolls_ >= kReferencePolls) fail(mds::kKpgenRefClockTimeout);
    return;
  }
  for (std::size_t k = 0; k < module_.deviceCount(); ++k) module_.syncSetDeviceInt(k, mds::kRefClockSource, 1);
  module_.waitCounter() = 0;
  step_ = 1;
}

void MultiDeviceSyncStrategyKPGEN::waitForExternalClock() {
  if (!waitForLock(kLockPasses, kFailStep)) return;
  for (std::size_t k = 0; k < module_.deviceCount(); ++k) module_.syncSetDeviceInt(k, mds::kSystemMdsMode, 1);
  step_ = 2;
}

std::vector<std::size_t> MultiDeviceSyncStrategyKPGEN::pulseFrom(std::size_t position, bool syncWrite, bool& stopped) {
  const std::size_t n = module_.deviceCount();
  for (std::size_t k = 0; k < n; ++k) {
    if (!syncWrite) module_.setDeviceInt(k, mds::kMdsStart, mds::kStartChainSearch);
    module_.setDeviceInt(k, mds::kMdsTrigger, 0);
  }
  for (std::size_t k = 0; k < n; ++k) module_.setDeviceInt(k, mds::kMdsTrigger, 0);
  if (syncWrite) {
    module_.syncSetDeviceInt(position, mds::kMdsTrigger, kTriggerPulse);
  } else {
    module_.setDeviceInt(position, mds::kMdsTrigger, kTriggerPulse);
  }
  stopped = !module_.pause(kChainPulsePause);
  std::vector<std::size_t> hits;
  if (stopped) return hits;
  // Reading stops at the second device that saw the pulse: one is enough
  // to know the cabling is wrong.
  for (std::size_t k = 0; k < n && hits.size() < 2; ++k) {
    if ((module_.getDeviceInt(k, mds::kMdsTrigger) & kTriggerSeen) != 0) hits.push_back(k);
  }
  return hits;
}

void MultiDeviceSyncStrategyKPGEN::detectTriggerChain() {
  if (chain_.empty()) chain_.push_back(0);
  if (chain_.size() < module_.deviceCount()) {
    searchRound();
  } else {
    closeChain();
  }
}

void MultiDeviceSyncStrategyKPGEN::searchRound() {
  bool stopped = false;
  const std::vector<std::size_t> hits = pulseFrom(chain_.back(), false, stopped);
  if (stopped) return;
  if (hits.size() > 1) return fail(mds::kKpgenManyActive);
  if (hits.empty()) return fail(mds::kKpgenNoActivity);
  // A device found a second time means the cable loops back before it has
  // passed every device: that chain would leave a device out.
  if (std::find(chain_.begin(), chain_.end(), hits.front()) != chain_.end()) return fail(mds::kKpgenLoopNotClosed);
  chain_.push_back(hits.front());
}

void MultiDeviceSyncStrategyKPGEN::closeChain() {
  bool stopped = false;
  const std::vector<std::size_t> hits = pulseFrom(chain_.back(), true, stopped);
  if (stopped) return;
  if (hits.size() > 1) return fail(mds::kKpgenManyActive);
  if (hits.size() == 1 && hits.front() != 0) return fail(mds::kKpgenLoopNotClosed);
  for (std::size_t k = 0; k < chain_.size(); ++k) {
    module_.setDeviceInt(chain_[k], mds::kMdsIndex, static_cast<std::int64_t>(k));
  }
  module_.reorderDevices(chain_);
  step_ = 4;
  module_.pause(kChainDonePause);
}

void MultiDeviceSyncStrategyKPGEN::setTriggerDelays() {
  const std::size_t n = module_.deviceCount();
  // Two's complement wrap instead of signed overflow on absurd delays.
  std::uint32_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto delay = static_cast<std::int32_t>(module_.getDeviceInt(i, mds::kMdsMeasure));
    module_.deviceRecords().at(i).delay = delay;
    const std::string text = delayText(mds::kGotDelay, delay, i);
    module_.reportMessage(text);
    LogRecord(logging::status) << text;
    total += static_cast<std::uint32_t>(delay);
  }
  std::uint32_t partial = 0;
  for (std::size_t k = 0; k < n; ++k) {
    std::int32_t value = 0;
    if (k != 0) {
      partial += static_cast<std::uint32_t>(module_.deviceRecords().at(k).delay);
      value = static_cast<std::int32_t>(total - partial +
                                        static_cast<std::uint32_t>(n - k) * static_cast<std::uint32_t>(kHopDelay));
    }
    module_.syncSetDeviceInt(k, mds::kMdsTrigDelay, value);
    LogRecord(logging::status) << delayText(mds::kSetDelay, value, k);
  }
}

void MultiDeviceSyncStrategyKPGEN::syncTimestamps() {
  const std::uint64_t base = latestDeviceTime(module_) + kTimestampLead;
  for (std::size_t k = 0; k < module_.deviceCount(); ++k) {
    module_.syncSetDeviceInt(k, mds::kSystemMdsTimestamp, static_cast<std::int64_t>(base));
    LogRecord(logging::debug) << module_.devicePath(k, mds::kSystemMdsTimestamp) << " = " << base;
  }
  if (!module_.pause(kTimestampPause)) return;
  module_.syncSetDeviceInt(0, mds::kMdsStart, mds::kStartTimestampLeader);
  if (!module_.pause(kTimestampPause)) return;
  step_ = 12;
}

bool MultiDeviceSyncStrategyKPGEN::checkSync() {
  for (std::size_t k = 0; k < module_.deviceCount(); ++k) {
    if (module_.getDeviceInt(k, mds::kRefClockSource) != 1) {
      module_.reportMessage(mds::kLostClockPrefix + module_.deviceId(k) + ".");
      return false;
    }
  }
  return true;
}

void MultiDeviceSyncStrategyKPGEN::stop() {
  for (std::size_t k = 0; k < module_.deviceCount(); ++k) module_.syncSetDeviceInt(k, mds::kSystemMdsMode, 0);
  module_.setMdsStart(mds::kStartOff);
}

void MultiDeviceSyncStrategyKPGEN::phaseSync() {
  module_.reportMessage(std::string());
  bool ready = true;
  for (std::size_t k = 0; k < module_.deviceCount(); ++k) {
    if (module_.getDeviceInt(k, mds::kMdsStart) != mds::kStartMonitoring) ready = false;
  }
  if (!ready) {
    module_.reportMessage(mds::kKpgenNotReadyForLink);
    return;
  }
  for (std::size_t k = 0; k < module_.deviceCount(); ++k) {
    module_.syncSetDeviceInt(k, mds::kMdsStart, k == 0 ? mds::kStartOscLinkLeader : mds::kStartOscLinkFollower);
  }
  if (!module_.pause(kLinkPause)) return;
  module_.syncSetDeviceInt(0, mds::kMdsStart, mds::kStartOscLinkPulse);
  if (!module_.pause(kLinkPause)) return;
  bool received = true;
  for (std::size_t k = 0; k < module_.deviceCount(); ++k) {
    if ((module_.getDeviceInt(k, mds::kMdsTrigger) & kLinkPulseSeen) == 0) received = false;
  }
  if (!received) {
    module_.reportMessage(mds::kKpgenNoLinkPulse);
    for (std::size_t k = 0; k < module_.deviceCount(); ++k) {
      module_.syncSetDeviceInt(k, mds::kMdsStart, mds::kStartOscLinkFailed);
    }
  } else {
    module_.reportMessage(mds::kKpgenLinkDone);
  }
  for (std::size_t k = 0; k < module_.deviceCount(); ++k) {
    module_.syncSetDeviceInt(k, mds::kMdsStart, mds::kStartMonitoring);
  }
  module_.appendMessage(mds::kKpgenMonitoring);
}

}  // namespace vantrel
