// The strategies of the TQ2 and NK families.
#include <algorithm>
#include <string>
#include <vector>

#include "api/common/NodePath.hpp"
#include "modules/sync/BoardRevision.hpp"
#include "modules/sync/MultiDeviceSyncModule.hpp"
#include "modules/sync/MultiDeviceSyncStrategy.hpp"
#include "modules/sync/SyncTexts.hpp"
#include "utils/NumericConversion.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel {

// --- TQ2 ----------------------------------------------------------------------

namespace {

constexpr double kTq2Tolerance = 0.1;
constexpr double kTq2StartDelay = 1.0;
constexpr std::uint16_t kFirstCheckNextPass = 100;

}  // namespace

std::int32_t MultiDeviceSyncStrategyTQ2::synchronize() {
  ClientSession& session = module_.session();
  session.setInt(module_.devicePath(0, mds::kExtClk), 0);
  session.setInt(module_.devicePath(0, mds::kSyncEnable), 0);
  session.sync();
  double start = 0.0;
  for (std::size_t k = 0; k < module_.deviceCount(); ++k) {
    start = std::max(start, static_cast<double>(module_.getDeviceInt(k, mds::kStatusTime)) * module_.timebase());
  }
  start += kTq2StartDelay;
  for (std::size_t k = 1; k < module_.deviceCount(); ++k) {
    session.setInt(module_.devicePath(k, mds::kExtClk), 1);
    session.setInt(module_.devicePath(k, mds::kSyncEnable), 1);
    session.setDouble(module_.devicePath(k, mds::kSyncTime), start);
  }
  session.sync();
  session.setDouble(module_.devicePath(0, mds::kSyncTime), start);
  session.setInt(module_.devicePath(0, mds::kSyncReset), 1);
  session.sync();
  session.setInt(module_.devicePath(0, mds::kSyncReset), 0);
  session.sync();
  module_.reportMessage(mds::kSyncDone);
  module_.setMonitoringCounter(kFirstCheckNextPass);
  return mds::kRunMonitoring;
}

bool MultiDeviceSyncStrategyTQ2::checkSync() { return module_.checkTimestamps(kTq2Tolerance); }

void MultiDeviceSyncStrategyTQ2::phaseSync() { module_.reportMessage(mds::kTq2NoOscSync); }

// --- NK -----------------------------------------------------------------------

namespace {

constexpr double kNkTolerance = 0.5;
constexpr double kNkTimestampLead = 2.0;  // seconds ahead of the largest timestamp
constexpr std::int64_t kNkEpsilon = 15;
constexpr std::uint64_t kNkPollWaitMs = 20;
constexpr double kNkPollDuration = 0.02;
constexpr std::int64_t kNkAllOscillators = 4294967295;
constexpr std::chrono::milliseconds kNkOscResetPause{1000};

}  // namespace

std::int32_t MultiDeviceSyncStrategyNK::synchronize() {
  switch (step_) {
    case 0: enableSync(); return mds::kRunSynchronizing;
    case 1: return waitForSyncValid() ? mds::kRunSynchronizing : mds::kRunFailed;
    case 2: return setTimestamps() ? mds::kRunSynchronizing : mds::kRunFailed;
    case 3:
      if (!waitForCompletion()) return mds::kRunSynchronizing;
      checkBoardRevisions();
      return mds::kRunMonitoring;
    default: return mds::kRunSynchronizing;
  }
}

void MultiDeviceSyncStrategyNK::enableSync() {
  const std::size_t n = module_.deviceCount();
  for (std::size_t k = 0; k < n; ++k) {
    module_.setDeviceInt(k, mds::kMdsEnable, 0);
    module_.setDeviceInt(k, mds::kMdsSource, 1);
  }
  for (std::size_t k = 1; k < n; ++k) module_.setDeviceInt(k, mds::kExtClk, 1);
  module_.setDeviceInt(0, mds::kMdsDrive, 1);
  for (std::size_t k = 0; k < n; ++k) {
    module_.setDeviceInt(k, mds::kMdsEnable, 1);
    module_.setDeviceInt(k, mds::kMdsEpsilonLow, kNkEpsilon);
    module_.setDeviceInt(k, mds::kMdsEpsilonHigh, kNkEpsilon);
  }
  module_.reportMessage(mds::kNkWaitPulseAll);
  module_.waitCounter() = 0;
  step_ = 1;
}

bool MultiDeviceSyncStrategyNK::waitForSyncValid() {
  bool valid = true;
  for (std::size_t k = 0; k < module_.deviceCount(); ++k) {
    if (module_.getDeviceInt(k, mds::kMdsSyncValid) != 1) valid = false;
  }
  if (!valid) {
    // Without a bound a missing sync cable would keep the group claimed
    // for good.
    if (++module_.waitCounter() > kSyncValidPasses) {
      module_.reportMessage(mds::kNkSyncValidTimeout);
      return false;
    }
    return true;
  }
  module_.largestSyncTimestamp() = 0;
  for (std::size_t k = 0; k < module_.deviceCount(); ++k) {
    module_.largestSyncTimestamp() =
        std::max(module_.largestSyncTimestamp(), module_.getDeviceInt(k, mds::kMdsTimestamp));
  }
  module_.session().subscribe(module_.devicePath(0, mds::kMdsTimestamp));
  module_.reportMessage(mds::kNkWaitPulseStart);
  module_.waitCounter() = 0;
  step_ = 2;
  return true;
}

bool MultiDeviceSyncStrategyNK::setTimestamps() {
  ClientSession& session = module_.session();
  const std::string subscribed = module_.devicePath(0, mds::kMdsTimestamp);
  CoreNodeTree pulses;
  session.pollAndAppend(kNkPollWaitMs, pulses, 0, kNkPollDuration);
  if (pulses.empty()) {
    if (++module_.waitCounter() > kPulsePasses) {
      session.unsubscribe(subscribed);
      module_.reportMessage(mds::kNkPulseTimeout);
      return false;
    }
    return true;
  }
  session.unsubscribe(subscribed);
  // Wraps like the device's counter instead of overflowing.
  const auto ticks = utils::truncateSaturating<std::int64_t>(kNkTimestampLead / module_.timebase());
  const auto target = static_cast<std::int64_t>(static_cast<std::uint64_t>(module_.largestSyncTimestamp()) +
                                                static_cast<std::uint64_t>(ticks));
  for (std::size_t k = 0; k < module_.deviceCount(); ++k) module_.setDeviceInt(k, mds::kMdsTimestamp, target);
  for (std::size_t k = 0; k < module_.deviceCount(); ++k) module_.setDeviceInt(k, mds::kMdsDspReset, 1);
  module_.reportMessage(mds::kNkWaitComplete);
  module_.waitCounter() = 0;
  step_ = 3;
  return true;
}

bool MultiDeviceSyncStrategyNK::waitForCompletion() {
  if (module_.waitCounter() < kCompletionPasses) {
    ++module_.waitCounter();
    return false;
  }
  module_.reportMessage(mds::kSyncDone);
  module_.setMonitoringCounter(kFirstCheckNextPass);
  return true;
}

void MultiDeviceSyncStrategyNK::checkBoardRevisions() {
  std::vector<std::string> texts;
  std::size_t old = 0;
  for (std::size_t k = 0; k < module_.deviceCount(); ++k) {
    texts.push_back(module_.session().getString(module_.devicePath(k, mds::kBoardRevision)));
    if (isOldBoardRevision(texts.back())) ++old;
  }
  const bool allEqual = std::adjacent_find(texts.begin(), texts.end(), std::not_equal_to<>()) == texts.end();
  if (old == 0 || allEqual) return;
  module_.appendMessage(mds::kNkWarningFound + std::to_string(old) + mds::kNkWarningOutOf +
                        std::to_string(texts.size()) + mds::kNkWarningTail);
}

bool MultiDeviceSyncStrategyNK::checkSync() {
  if (!module_.checkTimestamps(kNkTolerance)) return false;
  try {
    for (std::size_t k = 0; k < module_.deviceCount(); ++k) {
      if (module_.getDeviceInt(k, mds::kMdsArmed) != 1) {
        module_.reportMessage(mds::kNkNotAblePrefix + module_.deviceId(k) + mds::kNkNotAbleSuffix);
        return false;
      }
    }
  } catch (const std::exception&) {
    module_.reportMessage(mds::kNkNoArmed);
    return false;
  }
  return true;
}

void MultiDeviceSyncStrategyNK::stop() {
  for (std::size_t k = 0; k < module_.deviceCount(); ++k) {
    module_.setDeviceInt(k, mds::kMdsEnable, 0);
    module_.setDeviceInt(k, mds::kMdsSource, 0);
    module_.setDeviceInt(k, mds::kMdsDrive, 0);
  }
}

void MultiDeviceSyncStrategyNK::phaseSync() {
  for (std::size_t k = 0; k < module_.deviceCount(); ++k) {
    module_.setDeviceInt(k, mds::kMdsOscResetMask, kNkAllOscillators);
    module_.setDeviceInt(k, mds::kMdsOscReset, 1);
  }
  module_.pause(kNkOscResetPause);
}

}  // namespace vantrel
