// The recorder's module-thread step: command processing, history clearing,
// event intake into the working buffers, trigger evaluation, forced and
// synthesised triggers, and the hand-off to the frame cycle.
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include <boost/regex.hpp>

#include "api/common/VQException.hpp"
#include "event/VQEvent.hpp"
#include "event/VqValueType.hpp"
#include "logging/Logging.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "modules/recorder/RecorderModule.hpp"
#include "modules/recorder/RecorderTexts.hpp"
#include "nodes/common/DeviceFamily.hpp"
#include "utils/ClassicRegex.hpp"
#include "utils/NumericConversion.hpp"
#include "utils/PlaceholderMap.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/NodeFactory.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"
#include "vqInterface/vqCore/triggers/vqTrigger.hpp"

namespace vantrel {

namespace {

constexpr auto kRecorderEventSleep = std::chrono::milliseconds(1);
constexpr auto kRecorderIdleSleep = std::chrono::milliseconds(20);
// Flags bits of the module.
constexpr std::uint32_t kRecorderFlagFill = 0x01;
constexpr std::uint32_t kRecorderFlagAlign = 0x02;
constexpr std::uint32_t kRecorderFlagDetectLoss = 0x08;

// Streams sampled on a fixed grid although their nodes do not say so.
const boost::regex& recorderEquisampledPaths() {
  static const auto& expression = *new const boost::regex(
      classicRegex<boost::regex>("/dev[0-9]+/pids/[0-9]+/stream/(error|shift|value)|/dev[0-9]+/boxcars/[0-9]+/sample"));
  return expression;
}

}  // namespace

void RecorderModule::run() {
  processCommands();
  serveClearHistory();
  VQEvent& event = *event_;
  if (finished_.load()) {
    if (triggeredParam_->get() != 0) {
      triggeredSeen_ = false;
      triggeredParam_->set(std::int64_t{0});
    }
    session().poll(event, kIdlePoll);
    std::this_thread::sleep_for(isEventFilled(event) ? kRecorderEventSleep : kRecorderIdleSleep);
  } else {
    session().poll(event, kRecordPoll);
    const bool arrived = event.valueType != VqValueType::None && event.count != 0;
    recordingStep(arrived ? &event : nullptr, clock_());
    if (!arrived) std::this_thread::sleep_for(kRecorderEventSleep);
  }
  publishProgress();
  saveAndHandOver();
}

void RecorderModule::serveClearHistory() {
  if (!clearHistoryRequested_) return;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!historyNodes_.empty()) {
      for (auto& [path, node] : historyNodes_) {
        if (node) node->resize(0);
      }
      historyChunkCount_ = 0;
      gridBuffers_.clear();
    }
    clearHistoryRequested_ = false;
  }
  clearHistoryParam_->set(std::int64_t{0});
}

void RecorderModule::recordingStep(const VQEvent* event, std::int64_t nowNs) {
  if (event != nullptr) intake(*event);
  if (forceTriggerRequested_.exchange(false)) triggerQueue_.push_back(TriggerRecord{lastTimestamp_, 0});
  if (settings_.type == static_cast<std::uint64_t>(TriggerType::Continuous) && settings_.gridMode != 0) {
    synthesiseGridFrames();
  }
  if (!triggeredSeen_ && !triggerQueue_.empty()) {
    triggeredSeen_ = true;
    triggeredParam_->set(std::int64_t{1});
  }
  if (nextCycleTime_ < nowNs) frameCycle(nowNs);
}

// --- intake ---------------------------------------------------------------------

void RecorderModule::intake(const VQEvent& event) {
  const std::string path = lowerCaseEventPath(event);
  bool handled = false;
  auto found = workingNodes_.find(path);
  if (found == workingNodes_.end() || !found->second) {
    // Raw data streams are never recorded.
    if (path.find("raw") == std::string::npos) {
      addRecorderNodes(path, event.valueType, &event);
      handled = true;
    }
  } else {
    VqNode& node = *found->second;
    node.appendData(event);
    applyTimestampRule(node);
    if (!aligned_ && (flags_ & kRecorderFlagAlign) != 0) aligned_ = alignNodes();
    handled = true;
  }
  const std::string& lowpass = lowpassPath_;
  if (!lowpass.empty() && workingNodes_.find(lowpass) == workingNodes_.end()) {
    addRecorderNodes(lowpass, valueTypeCode(VqValueType::DoubleTs), nullptr);
  }
  if (handled && settings_.type != static_cast<std::uint64_t>(TriggerType::Continuous)) evaluateTrigger(event, path);
}

void RecorderModule::evaluateTrigger(const VQEvent& event, const std::string& path) {
  const std::uint64_t maxTriggers =
      utils::saturatingMul(utils::saturatingMul(settings_.gridRepetitions, settings_.count), settings_.gridRows);
  if (auto it = triggers_.find(path); it != triggers_.end()) {
    vqTrigger& trigger = *it->second;
    trigger.evaluate(event, triggerQueue_, maxTriggers, lastTimestamp_);
    if (settings_.findLevel && path == settings_.triggerPath && trigger.levelFound()) {
      settings_.level = trigger.foundLevel();
      settings_.setHysteresis(trigger.foundHysteresis());
      settings_.findLevel = false;
      findLevelParam_->set(std::int64_t{0});
      levelParam_->set(settings_.level);
      hysteresisParam_->set(settings_.hysteresis);
    }
    return;
  }
  const double timebase = session().getTimeBase(path);
  std::shared_ptr<vqTrigger> trigger;
  if (path == settings_.triggerPath) {
    trigger = makeRecorderTrigger(event.valueType, settings_.type, settings_, timebase);
  }
  if (!trigger) trigger = std::make_shared<vqTrigger>(settings_, timebase);
  if (path == settings_.triggerPath) trigger->evaluate(event, triggerQueue_, maxTriggers, lastTimestamp_);
  triggers_.emplace(path, std::move(trigger));
}

void RecorderModule::addRecorderNodes(const std::string& path, std::uint32_t valueType, const VQEvent* append) {
  std::shared_ptr<VqNode> node = makeEmptyNode(valueType, session().apiLevel());
  if (boost::regex_match(path, recorderEquisampledPaths())) node->setEquisampled(true);
  node->setTimeBase(session().getTimeBase(path));
  auto [history, inserted] = historyNodes_.emplace(path, node->cloneEmpty());
  if (!history->second) history->second = node->cloneEmpty();
  history->second->resize(historyChunkCount_);
  history->second->setMarked(true);
  prepareWorkingNode(*node);
  // A node made without data (the low-pass node) has no time of its own yet:
  // taking its empty chunk's timestamp would set the module's time back to 0.
  if (append != nullptr) {
    node->appendData(*append);
    applyTimestampRule(*node);
  }
  workingNodes_.emplace(path, node);
  if ((flags_ & kRecorderFlagAlign) != 0) aligned_ = alignNodes();
}

void RecorderModule::prepareWorkingNode(VqNode& node) const {
  node.resize(2);
  node.setDetectSampleLoss((flags_ & kRecorderFlagDetectLoss) != 0);
  node.setFillSampleLoss((flags_ & kRecorderFlagFill) != 0);
}

void RecorderModule::startRunAfresh() {
  // A trigger of the run before whose frame was not yet cut has no data
  // left to cut it from.
  triggerQueue_.clear();
  for (auto it = workingNodes_.begin(); it != workingNodes_.end();) {
    const std::string& path = it->first;
    const auto entry = signalTable().find(path);
    const bool subscribed = entry != signalTable().end() && entry->second.hasActiveSignal();
    if (!it->second || (!subscribed && path != lowpassPath_)) {
      // No longer subscribed: no entry in the new run's reads, unless the
      // history still holds samples of it for the next read.
      if (const auto history = historyNodes_.find(path);
          history != historyNodes_.end() && (!history->second || history->second->allChunksEmpty())) {
        historyNodes_.erase(history);
      }
      it = workingNodes_.erase(it);
      continue;
    }
    // The samples polled after the last period before the finish go, and so
    // does what the sample-loss handling learnt from them: the new run's
    // first samples would continue them, the pause filled in as lost samples.
    std::shared_ptr<VqNode> fresh = it->second->cloneEmpty();
    prepareWorkingNode(*fresh);
    it->second = std::move(fresh);
    ++it;
  }
}

void RecorderModule::applyTimestampRule(VqNode& node) {
  if (!node.isTimestamped()) {
    node.setLastTimestamp(lastTimestamp_);
    return;
  }
  if (deviceFamily_ == DEVICE_FAMILY_TQ2 && dynamic_cast<vqData<CoreDemodSample>*>(&node) == nullptr &&
      dynamic_cast<vqData<CoreImpedanceSample>*>(&node) == nullptr) {
    return;
  }
  lastTimestamp_ = node.lastChunkTimestamp();
}

bool RecorderModule::alignNodes() {
  std::uint64_t start = 0;
  for (auto& [path, node] : workingNodes_) {
    if (node) node->trimLastChunkBefore(start);
  }
  bool result = true;
  for (auto& [path, node] : workingNodes_) {
    if (node) result = node->trimLastChunkBefore(start) && result;
  }
  return result;
}

void RecorderModule::setTriggerPath(std::string path) {
  settings_.triggerPath = std::move(path);
  lowpassPath_.clear();
  const std::string device = extractDeviceId(settings_.triggerPath);
  if (device.empty()) return;
  PlaceholderMap map("device", device);
  map.set("index", std::to_string(settings_.index));
  lowpassPath_ = map.apply(recorder_texts::kLowpassPath);
}

void RecorderModule::synthesiseGridFrames() {
  if (!gridTimingStarted_) {
    // The timing starts from fresh data only: a timestamp left from before
    // the restart would put the first frames far in the past and flood the
    // queue with frames for data nobody has.
    if (lastTimestamp_ == gridTimingBase_) return;
    const std::int64_t colTicks = gridColumnTicks();
    // No device or no duration: frames without length cannot be timed.
    if (colTicks <= 0) return;
    gridFrameTicks_ = std::min(utils::saturatingMul(settings_.gridCols, static_cast<std::uint64_t>(colTicks)),
                               static_cast<std::uint64_t>(kMaxWindowTicks));
    gridTimingStarted_ = true;
    nextGridFrameStart_ = lastTimestamp_;
    return;
  }
  while (nextGridFrameStart_ + gridFrameTicks_ < lastTimestamp_) {
    if (triggerQueue_.size() > kMaxPendingGridFrames) VQ_THROW(VQException(recorder_texts::kTooManyGridFrames));
    nextGridFrameStart_ += gridFrameTicks_;
    triggerQueue_.push_back(TriggerRecord{nextGridFrameStart_, 0});
  }
}

}  // namespace vantrel
