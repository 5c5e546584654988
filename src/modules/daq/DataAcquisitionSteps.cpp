// The data work of one module-thread step of the data acquisition module:
// event intake with trigger dispatch, the grid step that turns due triggers
// into resampled frames, and frame assembly into the result grids.
#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include "api/common/NodePath.hpp"
#include "api/common/VQException.hpp"
#include "event/VQEvent.hpp"
#include "event/VqValueType.hpp"
#include "logging/Logging.hpp"
#include "modules/common/math/DemodulatorFilter.hpp"
#include "modules/core/ModuleResults.hpp"
#include "modules/daq/DaqSignals.hpp"
#include "modules/daq/DaqTexts.hpp"
#include "modules/daq/DaqTriggerFactory.hpp"
#include "modules/daq/DataAcquisitionModule.hpp"
#include "modules/daq/DataResampler.hpp"
#include "utils/AsciiText.hpp"
#include "utils/ClassicRegex.hpp"
#include "utils/NumericConversion.hpp"
#include "utils/PlaceholderMap.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"
#include "vqInterface/vqCore/fft/FftWrappers.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/NodeFactory.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"
#include "vqInterface/vqCore/triggers/vqTrigger.hpp"

namespace vantrel {

namespace {

struct DaqSettingsExpressions {
  boost::regex rate = classicRegex<boost::regex>("/(dev[0-9]+)/demods/([0-9]+)/rate");
  boost::regex order = classicRegex<boost::regex>("/(dev[0-9]+)/demods/([0-9]+)/order");
  boost::regex timeConstant = classicRegex<boost::regex>("/(dev[0-9]+)/demods/([0-9]+)/timeconstant");
  boost::regex equisampled = classicRegex<boost::regex>(
      "/dev[0-9]+/pids/[0-9]+/stream/(error|shift|value)|/dev[0-9]+/boxcars/[0-9]+/sample", boost::regex::icase);
};

const DaqSettingsExpressions& daqSettingsExpressions() {
  static const auto& expressions = *new const DaqSettingsExpressions();
  return expressions;
}

std::int64_t daqSteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The last value of a settings event, read through a one-chunk node.
template <class Payload>
Payload daqLastSettingValue(const VQEvent& event) {
  vqData<Payload> node(false);
  node.resize(1);
  node.appendData(event);
  return node.lastValue();
}

std::int64_t daqRowOf(const std::vector<std::int64_t>& indices, std::int64_t index) {
  const auto found = std::find(indices.begin(), indices.end(), index);
  if (found == indices.end()) {
    LogRecord(logging::error) << "Unknown signal index, using first registered signal.";
    return 0;
  }
  return found - indices.begin();
}

// The signals of an entry in the order of their texts, so that every walk
// over them is the same.
std::vector<const std::pair<const std::string, SignalSubscription>*> daqSortedSignals(const SignalEntry& entry) {
  std::vector<const std::pair<const std::string, SignalSubscription>*> sorted;
  for (const auto& signal : entry.signals) sorted.push_back(&signal);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return sorted;
}

}  // namespace

std::int64_t DataAcquisitionModule::ticksOf(double seconds) const {
  const double timebase = timebase_ > 0 ? timebase_ : kDefaultTimeBase;
  return utils::truncateSaturating<std::int64_t>(seconds / timebase);
}

// --- intake -------------------------------------------------------------------------

void DataAcquisitionModule::advanceLastTimestamp(VqNode& node) {
  if (!node.isTimestamped()) {
    node.setLastTimestamp(lastTimestamp_);
    return;
  }
  if (deviceFamily_ == 1) {
    const bool demodOrImpedance = dynamic_cast<const vqData<CoreDemodSample>*>(&node) != nullptr ||
                                  dynamic_cast<const vqData<CoreImpedanceSample>*>(&node) != nullptr;
    if (!demodOrImpedance) return;
  }
  lastTimestamp_ = node.lastChunkTimestamp();
}

void DataAcquisitionModule::makeSignalNode(const std::string& path, std::uint32_t valueType, bool append) {
  std::shared_ptr<VqNode> node = makeEmptyNode(valueType, session().apiLevel());
  if (boost::regex_match(path, daqSettingsExpressions().equisampled)) node->setEquisampled(true);
  node->setTimeBase(session().getTimeBase(path));
  node->resize(static_cast<std::size_t>(buffercount_));
  node->setDetectSampleLoss((flags_ & 8) != 0);
  if (append) node->appendData(*eventBuffer_);
  advanceLastTimestamp(*node);
  recordedNodes_.emplace(path, std::move(node));
}

void DataAcquisitionModule::recordData() {
  VQEvent& event = *eventBuffer_;
  pollTimeout_.reset();
  for (;;) {
    if (!demodVectorSplitter_.emitNext(event)) {
      session().poll(event, kPollTimeout);
      demodVectorSplitter_.feed(event);
      demodVectorSplitter_.emitNext(event);
    }
    if (DemodVectorSplitter::consumeRaw(event) && !pollTimeout_.checkExpired()) continue;
    break;
  }
  if (!isEventFilled(event)) return;
  const std::string path = lowerCaseEventPath(event);
  TriggerSettings& ts = triggerSettings_;

  if (auto recorded = recordedNodes_.find(path); recorded != recordedNodes_.end()) {
    recorded->second->appendData(event);
    advanceLastTimestamp(*recorded->second);
  } else {
    const auto entry = signalTable().find(path);
    const bool user = entry != signalTable().end() && entry->second.user;
    const bool internal = entry != signalTable().end() && entry->second.internal;
    if (!user && !internal) {
      LogRecord(logging::warning) << daq_texts::notSubscribed(path);
    } else {
      if (user) {
        if (recordedNodes_.empty() && !device_.empty()) {
          const std::string lowpass = triggerLowpassPath();
          makeSignalNode(lowpass, valueTypeCode(VqValueType::DoubleTs), false);
        }
        makeSignalNode(path, event.valueType, true);
      }
      if (internal && path != toAsciiLower(ts.triggerPath)) handleSettingsNode(path);
    }
  }

  if (ts.type == static_cast<std::uint64_t>(TriggerType::Continuous)) return;
  const std::uint64_t maxRecords =
      utils::saturatingMul(utils::saturatingMul(ts.count, ts.gridRows), ts.gridRepetitions);
  const bool triggerNode = path == ts.triggerPath;
  auto trigger = triggers_.find(path);
  if (trigger == triggers_.end()) {
    const double timebase = session().getTimeBase(path);
    std::shared_ptr<vqTrigger> made = triggerNode ? makeDaqTrigger(event.valueType, ts.type, ts, timebase)
                                                  : std::make_shared<vqTrigger>(ts, timebase);
    trigger = triggers_.emplace(path, std::move(made)).first;
  }
  if (!triggerNode) return;
  vqTrigger& evaluator = *trigger->second;
  evaluator.evaluate(event, triggerQueue_, maxRecords, lastTimestamp_);
  if (ts.findLevel && evaluator.levelFound()) {
    ts.level = evaluator.foundLevel();
    const double hysteresis = evaluator.foundHysteresis();
    ts.setHysteresis(hysteresis);
    ts.findLevel = false;
    findlevelParam_->set(0);
    levelParam_->set(ts.level);
    hysteresisParam_->set(hysteresis);
  }
}

void DataAcquisitionModule::handleSettingsNode(const std::string& path) {
  const DaqSettingsExpressions& expressions = daqSettingsExpressions();
  const VQEvent& event = *eventBuffer_;
  boost::smatch match;
  if (boost::regex_match(path, match, expressions.rate)) {
    LogRecord(logging::status) << daq_texts::restarting(path);
    const std::string device = match.str(1);
    const auto index = boost::lexical_cast<std::uint64_t>(match.str(2));
    std::vector<DemodInfo>& infos = demodInfos_[device];
    if (index < infos.size() && infos[index].subscribed && spectrumEnable_) {
      const double rate = daqLastSettingValue<CoreDouble>(event).value;
      LogRecord(logging::status) << daq_texts::kRateChangeOnDemod << path << ": " << rate << " Hz";
      if (doubleValueChanged(rate, frequencySpan_)) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        frequencySpan_ = rate;
        frequencySpanParam_->set(rate);
        resetState();
      }
    }
    return;
  }
  const bool order = boost::regex_match(path, expressions.order);
  if (order || boost::regex_match(path, expressions.timeConstant)) {
    const auto index = static_cast<std::uint64_t>(extractIndexFromPathLevel(path, 2));
    std::vector<DemodInfo>& infos = demodInfos_[extractDeviceId(path)];
    if (index < infos.size()) {
      if (order) {
        infos[index].order = daqLastSettingValue<CoreInteger>(event).value;
      } else {
        infos[index].timeConstant = daqLastSettingValue<CoreDouble>(event).value;
      }
    }
    // Entries are determined before the first restart, which may add one.
    std::size_t spectrumEntries = 0;
    for (const auto& [entryPath, entry] : signalTable()) {
      bool frequencyDomain = false;
      for (const auto& [key, subscription] : entry.signals) {
        const DataAcquisitionModuleSigInfo* info = getDaqSigInfo(subscription.info);
        if (info != nullptr && info->frequencyDomain) frequencyDomain = true;
      }
      if (frequencyDomain) ++spectrumEntries;
    }
    if (spectrumEnable_ && autoBandwidth_) {
      LogRecord(logging::status) << daq_texts::restarting(path);
      resetState();
    }
    for (std::size_t i = 0; i < spectrumEntries; ++i) {
      LogRecord(logging::status) << daq_texts::restarting(path);
      resetState();
    }
    return;
  }
  LogRecord(logging::status) << daq_texts::restarting(path);
  resetState();
}

// --- grid step ------------------------------------------------------------------------

void DataAcquisitionModule::resizeRecordBuffers() {
  for (auto& [path, node] : recordedNodes_) {
    if (node) node->resize(static_cast<std::size_t>(buffercount_));
  }
  const auto newSize = static_cast<std::size_t>(std::max<std::int64_t>(buffercount_ - 1, 1));
  const std::size_t size = bufferEndTimestamps_.size();
  if (size > newSize) {
    // The newSize most recent entries, oldest first: those written just
    // before the ring index, continued from the end of the ring.
    std::vector<std::uint64_t> rotated(newSize);
    for (std::size_t k = 0; k < newSize; ++k) {
      rotated[k] = bufferEndTimestamps_[(bufferRingIndex_ + size - newSize + k) % size];
    }
    bufferEndTimestamps_ = std::move(rotated);
    bufferRingIndex_ = 0;
  }
  bufferEndTimestamps_.resize(newSize, 1);
  if (bufferRingIndex_ >= newSize) bufferRingIndex_ = 0;
  continuousStarted_ = false;
}

void DataAcquisitionModule::resampleTriggerFrames() {
  TriggerSettings& ts = triggerSettings_;
  const double timebase = timebase_ > 0 ? timebase_ : kDefaultTimeBase;
  if (forceTriggerPending_.exchange(false)) triggerQueue_.push_back({lastTimestamp_, 0});
  if (ts.type == static_cast<std::uint64_t>(TriggerType::Continuous)) queueContinuousTriggers(timebase);
  if (!triggeredSeen_ && !triggerQueue_.empty()) {
    triggeredSeen_ = true;
    triggeredParam_->set(1);
  }

  const std::int64_t delayTicks = ticksOf(ts.delay);
  stepStart_ = daqSteadyNowNs();
  if (stepStart_ <= nextStepDue_) return;

  takeTriggerLowpass();
  noteSampleSpacing(timebase);
  std::size_t dueCount = dueTriggerCount(delayTicks);
  const std::size_t limit = frameLimit();
  bool preview = false;
  if (dueCount > limit) {
    triggerQueue_.erase(triggerQueue_.begin(), triggerQueue_.begin() + static_cast<std::ptrdiff_t>(dueCount - limit));
    dueCount = limit;
  } else if (preview_ && dueCount == 0) {
    preview = !triggerQueue_.empty() && gridTriggerCount_.load() == 0 && gridCount_.load() == 0;
  }
  if (dueCount > 0 || preview) {
    for (std::size_t frameIndex = 0; frameIndex < std::max<std::size_t>(dueCount, 1); ++frameIndex) {
      const bool previewFrame = preview && frameIndex == 0;
      queues_.processing->push(resampleFrame(triggerQueue_.front(), timebase, previewFrame), limit);
      if (!previewFrame) triggerQueue_.pop_front();
    }
  }
  finishGridStep();
}

void DataAcquisitionModule::queueContinuousTriggers(double timebase) {
  const TriggerSettings& ts = triggerSettings_;
  if (!continuousStarted_) {
    const std::int64_t ticksPerColumn =
        utils::truncateSaturating<std::int64_t>(ts.duration / (ts.gridCols * timebase) + 0.5);
    if (spectrumEnable_ && overlapped_) {
      std::int64_t k =
          utils::truncateSaturating<std::int64_t>(buffersize_ / (static_cast<double>(ticksPerColumn) * timebase) + 0.5);
      if (k == 0) k = 1;
      continuousSpacing_ = static_cast<std::uint64_t>(ticksPerColumn) * static_cast<std::uint64_t>(k);
    } else {
      continuousSpacing_ = static_cast<std::uint64_t>(ticksPerColumn) * ts.gridCols;
    }
    continuousStarted_ = true;
    nextContinuousTrigger_ = lastTimestamp_;
    return;
  }
  // A zero spacing (a duration shorter than half a tick per column) would
  // never catch up with the data: no frames then.
  if (continuousSpacing_ == 0) return;
  while (nextContinuousTrigger_ + continuousSpacing_ < lastTimestamp_) {
    const double perBuffer = ts.duration > 0 ? std::trunc(buffersize_ / ts.duration) : 0.0;
    const auto limit = static_cast<std::size_t>(2.0 * std::max(static_cast<double>(buffercount_), perBuffer));
    while (triggerQueue_.size() > limit) triggerQueue_.pop_front();
    nextContinuousTrigger_ += continuousSpacing_;
    triggerQueue_.push_back({nextContinuousTrigger_, 0});
  }
}

void DataAcquisitionModule::takeTriggerLowpass() {
  if (device_.empty()) return;
  const std::string lowpass = triggerLowpassPath();
  auto found = recordedNodes_.find(lowpass);
  auto* node = found != recordedNodes_.end() ? dynamic_cast<vqData<CoreDouble>*>(found->second.get()) : nullptr;
  if (node == nullptr) return;
  for (auto& [path, trigger] : triggers_) {
    if (node->chunks().empty()) throwLastDataChunkNotFound();
    trigger->takeLowpass(node->lastChunk().samples);
  }
}

void DataAcquisitionModule::noteSampleSpacing(double timebase) {
  TriggerSettings& ts = triggerSettings_;
  bool haveSpacing = false;
  std::uint64_t spacing = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [path, node] : recordedNodes_) {
    if (!node || (path.size() >= 7 && toAsciiLower(path.substr(path.size() - 7)) == "lowpass")) continue;
    spacing = std::min(spacing, node->lastChunkMinDelta());
    haveSpacing = true;
  }
  if (!haveSpacing) return;
  if (spacing == 0) {
    LogRecord(logging::status) << "Rate change detected.";
    return;
  }
  if (spacingKnown_ && spacing == knownSpacing_) return;
  spacingKnown_ = true;
  knownSpacing_ = spacing;
  if (ts.gridMode != kTriggerGridModeExact) return;
  ts.duration = static_cast<double>(spacing) * ts.gridCols * timebase;
  durationParam_->set(ts.duration);
  LogRecord(logging::status) << daq_texts::kUpdatingDuration << ts.duration << "s (" << spacing << ")"
                             << daq_texts::kOnGridTail;
  clearGridState();
  updateBufferSize();
}

std::size_t DataAcquisitionModule::dueTriggerCount(std::int64_t delayTicks) const {
  const std::int64_t marginTicks = ticksOf(kBufferMargin);
  std::size_t dueCount = 0;
  if (triggerQueue_.empty()) return dueCount;
  const std::uint64_t oldestEnd = bufferEndTimestamps_.at(bufferRingIndex_);
  // A record is due once the oldest end reaches timestamp + lead (lead is
  // negative unless the delay exceeds half the margin). A trigger within
  // that distance of tick 0 (a device just started, or its timestamps just
  // reset) has its point before tick 0: wrapped, the point was never
  // reached, and the record and every trigger queued behind it waited for
  // ever. Such a point is reached by every recorded end, though not by the
  // ring's initial entries of 1, against which nothing is due.
  const std::int64_t lead = utils::saturatingAdd(delayTicks, -(marginTicks / 2));
  const std::uint64_t back = lead < 0 ? static_cast<std::uint64_t>(-(lead + 1)) + 1 : 0;
  for (const TriggerRecord& record : triggerQueue_) {
    bool due = false;
    if (lead >= 0) {
      due = record.timestamp + static_cast<std::uint64_t>(lead) <= oldestEnd;
    } else if (record.timestamp >= back) {
      due = record.timestamp - back <= oldestEnd;
    } else {
      due = oldestEnd > 1;
    }
    if (!due) break;
    ++dueCount;
  }
  return dueCount;
}

std::size_t DataAcquisitionModule::frameLimit() const {
  const TriggerSettings& ts = triggerSettings_;
  const double budget = static_cast<double>(std::max<std::uint32_t>(ts.gridRows, 1)) *
                        static_cast<double>(historyLength_) *
                        static_cast<double>(std::max<std::uint32_t>(ts.gridRepetitions, 1)) * frameBudgetFactor_;
  return std::max<std::size_t>(5, budget >= 1e18 ? std::size_t{1} << 60 : static_cast<std::size_t>(budget));
}

detail::TriggerMetaDataPtr DataAcquisitionModule::resampleFrame(const TriggerRecord& record, double timebase,
                                                                bool previewFrame) {
  const TriggerSettings& ts = triggerSettings_;
  const std::uint64_t cols = ts.gridCols;
  const std::int64_t m = utils::truncateSaturating<std::int64_t>(ts.duration / (static_cast<double>(cols) * timebase));
  const double o = ts.duration > 0 ? static_cast<double>(cols) * ts.delay / ts.duration : 0.0;
  const std::int64_t startOffset = ts.gridMode == kTriggerGridModeExact
                                       ? m * static_cast<std::int64_t>(std::llround(o))
                                       : utils::truncateSaturating<std::int64_t>(static_cast<double>(m) * o);
  const std::uint64_t gridStart = record.timestamp + static_cast<std::uint64_t>(startOffset);
  const std::uint64_t step = static_cast<std::uint64_t>(std::max<std::int64_t>(m, 0));
  detail::TriggerMetaDataPtr frame = framePool_.take(record, step, o);
  for (const auto& [path, node] : recordedNodes_) {
    const auto entry = signalTable().find(path);
    if (entry == signalTable().end() || !node) continue;
    const std::vector<std::int64_t> indices = entrySignalIndices(entry->second);
    const std::vector<std::uint64_t> signals(indices.begin(), indices.end());
    detail::NodeTrigMetaData& nodeRecord = frame->nodeData(path, indices.size(), cols);
    double frequency = 0.0;
    DataResampler resampler(nodeRecord, signals, gridStart, step, cols, static_cast<std::uint32_t>(ts.gridMode),
                            &frequency, previewFrame);
    node->accept(resampler);
    requestSpectra(nodeRecord, path, entry->second, indices, node->timeBase(), step, frequency);
  }
  return frame;
}

void DataAcquisitionModule::requestSpectra(detail::NodeTrigMetaData& nodeRecord, const std::string& path,
                                           const SignalEntry& entry, const std::vector<std::int64_t>& indices,
                                           double nodeTimebase, std::uint64_t step, double frequency) {
  for (const auto* signal : daqSortedSignals(entry)) {
    const DataAcquisitionModuleSigInfo* info = getDaqSigInfo(signal->second.info);
    if (info == nullptr || !info->frequencyDomain) continue;
    FftMetaData request;
    request.timeConstant = std::numeric_limits<double>::quiet_NaN();
    if (const std::optional<std::uint64_t> demod = demodIndexFromPath(path)) {
      const std::vector<DemodInfo>& infos = demodInfos_[extractDeviceId(path)];
      if (*demod < infos.size()) {
        request.timeConstant = infos[*demod].timeConstant;
        request.order = static_cast<std::uint64_t>(std::max<std::int64_t>(infos[*demod].order, 0));
      }
    }
    request.timebase = nodeTimebase;
    request.gridStep = step;
    request.realRow = static_cast<std::uint64_t>(daqRowOf(indices, info->signalIndex));
    request.imagRow = info->valueKind == daq_value_kind::kComplex
                          ? static_cast<std::uint64_t>(daqRowOf(indices, info->secondIndex))
                          : 0;
    request.valueKind = info->valueKind;
    request.window = fftWindow_;
    request.centerFrequency = frequency;
    nodeRecord.addSpectrum(info->signalName, request);
  }
}

void DataAcquisitionModule::finishGridStep() {
  recordedNodes_.shiftAllBuffers();
  previousStepDue_ = nextStepDue_;
  nextStepDue_ = stepStart_ + static_cast<std::int64_t>(buffersize_ * 1e6) * 1000;
  bufferEndTimestamps_.at(bufferRingIndex_) = lastTimestamp_;
  bufferRingIndex_ = (bufferRingIndex_ + 1) % bufferEndTimestamps_.size();
  triggeredParam_->set(triggeredSeen_ ? 1 : 0);
  triggeredSeen_ = false;
  const std::int64_t elapsed = daqSteadyNowNs() - stepStart_;
  if (elapsed < 50000000) {
    frameBudgetFactor_ = std::min(1.0, frameBudgetFactor_ * 1.1);
  } else if (elapsed >= 101000000) {
    frameBudgetFactor_ = std::max(0.001, 50.0 / static_cast<double>(elapsed / 1000000) * frameBudgetFactor_);
  }
}

// --- frame assembly ---------------------------------------------------------------------

bool DataAcquisitionModule::markGridsFinished(std::uint64_t frameStart, bool finished) {
  bool allMarked = !gridResults_.empty();
  for (auto& [path, node] : gridResults_) {
    if (!node || node->chunkCount() == 0 || node->lastChunkHeader()->isFinished()) {
      allMarked = false;
      break;
    }
    const std::shared_ptr<ChunkHeader> header = node->lastChunkHeader();
    header->setFlag(1, finished);
    header->changedtimestamp = frameStart;
  }
  if (allMarked) {
    gridTriggerCount_.store(0);
    gridCount_.fetch_add(1);
    if (finishedGridCount_.load() < gridCount_.load()) finishedGridCount_.fetch_add(1);
  }
  return finishedGridCount_.load() >= triggerSettings_.count && !endless_;
}

// What one frame's assembly carries from signal to signal.
struct DataAcquisitionModule::FrameAssembly {
  const detail::TriggerMetaData& frame;
  std::uint64_t frameStart;
  // Chunks of the first result grid before the frame: a grid made now starts
  // level with it.
  std::size_t firstChunks;
  // A new grid starts (also once a result grid is made during the frame).
  bool newGrid;
  bool previewSeen = false;
};

void DataAcquisitionModule::assembleFrames() {
  while (!finished_.load()) {
    detail::TriggerMetaDataPtr frame = queues_.ready->tryPop();
    if (!frame) return;
    const bool assembled = assembleFrame(*frame);
    framePool_.give(std::move(frame));
    if (!assembled) return;
  }
}

bool DataAcquisitionModule::assembleFrame(const detail::TriggerMetaData& frame) {
  FrameAssembly assembly = startFrameRow(frame);
  for (const auto& [path, nodeRecord] : frame.nodes) {
    const auto entry = signalTable().find(path);
    if (entry == signalTable().end()) return false;  // the record is dropped
    if (!nodeRecord) continue;
    const std::vector<std::int64_t> indices = entrySignalIndices(entry->second);
    for (const auto* signal : daqSortedSignals(entry->second)) {
      if ((signal->second.mode & signal_mode::kUser) == 0) continue;
      fileGridSignal(assembly, path, *nodeRecord, indices, signal->first, signal->second);
    }
  }
  transferredTimestamp_.store(lastTimestamp_);
  if (advanceGridRow(assembly.previewSeen) && markGridsFinished(assembly.frameStart, true)) {
    finished_.store(true);
    return false;
  }
  return true;
}

DataAcquisitionModule::FrameAssembly DataAcquisitionModule::startFrameRow(const detail::TriggerMetaData& frame) {
  const TriggerSettings& ts = triggerSettings_;
  const std::uint64_t frameStart = frame.trigger.timestamp + static_cast<std::uint64_t>(ticksOf(ts.delay));
  if (awgcontrol_) currentRow_ = frame.trigger.value >> 18;
  const std::uint64_t rows = ts.gridRows;
  if (rows != 0 && currentRow_ >= rows) currentRow_ %= rows;
  bool newGrid = false;
  if (currentRow_ == 0 && repetitionsComplete_) {
    gridTriggerCount_.store(0);
    newGrid = !(endless_ && overwrite_);
  }
  repetitionsComplete_ = false;
  return FrameAssembly{frame, frameStart, gridResults_.firstNodeChunkCount(), newGrid};
}

VqNode& DataAcquisitionModule::gridResultNode(FrameAssembly& assembly, const std::string& resultPath) {
  auto result = gridResults_.find(resultPath);
  if (result == gridResults_.end()) {
    auto made = std::make_shared<vqData<CoreDouble>>(true);
    made->setMarked(true);
    made->setEquisampled(true);
    made->setTimeBase(timebase_);
    if (assembly.firstChunks > 0) made->resize(assembly.firstChunks - 1);
    result = gridResults_.emplace(resultPath, std::move(made)).first;
    assembly.newGrid = true;
  }
  return *result->second;
}

namespace {

// Whether the grid node starts a chunk for this frame (a new grid, or none
// yet); the history keeps at most historyLength chunks (from 2 on).
bool daqStartGridChunk(VqNode& node, bool newGrid, std::uint64_t historyLength) {
  if (!newGrid && node.chunkCount() != 0) return false;
  if (historyLength >= 2 && node.chunkCount() >= historyLength) {
    node.resize(static_cast<std::size_t>(historyLength - 1));
  }
  node.growBy(1);
  return true;
}

// Before row r takes a frame: a row whose repetitions are complete starts
// over (its cells emptied unless in a waterfall), and a waterfall moves its
// rows down by one when the row's last repetition begins.
void daqPrepareGridRow(GridAccumulator& accumulator, vqDataChunk<CoreDouble>& chunk, std::uint64_t r,
                       std::uint64_t repetitions, bool waterfall, bool preview, bool writeThrough) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (r >= accumulator.rows) return;
  const std::uint64_t base = r * accumulator.cols;
  const std::uint64_t rowCount = base < accumulator.cellCount ? accumulator.cellStatistics[base].count() : 0;
  if (base < accumulator.cellCount && rowCount == repetitions) {
    for (std::uint64_t c = 0; c < accumulator.cols; ++c) {
      accumulator.cellStatistics[base + c].reset();
      accumulator.cellTimestamps[base + c] = 0;
      if (!waterfall && base + c < chunk.samples.size()) chunk.samples[base + c] = CoreDouble(0, nan);
    }
  }
  if (waterfall && accumulator.rows >= 2 && !preview && !writeThrough && base < accumulator.cellCount &&
      accumulator.cellStatistics[base].count() + 1 == repetitions) {
    const std::size_t rowSize = static_cast<std::size_t>(accumulator.cols);
    auto& samples = chunk.samples;
    std::move_backward(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(rowSize), samples.end());
    std::fill(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rowSize), CoreDouble(0, nan));
  }
}

// The header of a grid chunk started at frameStart.
std::shared_ptr<ChunkHeader> daqGridHeader(std::uint64_t frameStart, const std::string& name,
                                           std::uint64_t triggerNumber, const TriggerSettings& ts,
                                           const DataAcquisitionModuleSigInfo& info, const FftMetaData* fft,
                                           std::uint64_t cols, bool spectrumEnable, bool overlapped) {
  auto header = std::make_shared<ChunkHeader>(frameStart, name);
  header->triggernumber = triggerNumber;
  header->setFlag(0x1, false);
  header->setFlag(0x40, info.frequencyDomain);
  header->setFlag(0x80, spectrumEnable);
  header->setFlag(0x100, overlapped);
  header->setFlag(0x800, ts.gridRowRepetition);
  header->moduleFlags = info.frequencyDomain && fft != nullptr && !std::isnan(fft->timeConstant)
                            ? static_cast<std::uint32_t>(fft->window & 3)
                            : 0;
  header->gridrows = ts.gridRows;
  header->gridcols = static_cast<std::uint32_t>(cols);
  header->gridmode = static_cast<std::uint32_t>(ts.gridMode);
  header->gridoperation = ts.gridOperation;
  header->griddirection = static_cast<std::uint32_t>(ts.gridDirection);
  header->gridrepetitions = ts.gridRepetitions;
  header->gridrowdelta = 1.0;
  header->gridrowoffset = 0.0;
  return header;
}

// The column axis of a grid header: frequency bins, or the frame's time grid.
void daqSetColumnAxis(ChunkHeader& header, const DataAcquisitionModuleSigInfo& info, const FftMetaData* fft,
                      const SpectrumFiling& axis, const detail::TriggerMetaData& frame, double timebase) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (info.frequencyDomain) {
    header.gridcoldelta = fft != nullptr ? axis.gridBinWidth : 0.0;
    header.gridcoloffset = fft != nullptr ? axis.firstFrequency : 0.0;
    header.bandwidth = fft != nullptr && !std::isnan(fft->timeConstant)
                           ? DemodulatorFilter(fft->order).tcToBandwidthNep(fft->timeConstant)
                           : nan;
    header.center = fft != nullptr ? fft->centerFrequency : 0.0;
    header.nenbw = fft != nullptr ? fft->enbw : nan;
  } else {
    const double step = static_cast<double>(frame.gridStep) * timebase;
    header.gridcoldelta = step;
    header.gridcoloffset = step * frame.delayColumns;
    header.bandwidth = nan;
    header.center = 0.0;
    header.nenbw = nan;
  }
}

}  // namespace

void DataAcquisitionModule::fileGridSignal(FrameAssembly& assembly, const std::string& path,
                                           const detail::NodeTrigMetaData& nodeRecord,
                                           const std::vector<std::int64_t>& indices, const std::string& key,
                                           const SignalSubscription& subscription) {
  const TriggerSettings& ts = triggerSettings_;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::uint64_t rows = ts.gridRows;
  const std::string resultPath = key.empty() ? path : path + "." + key;
  VqNode& node = gridResultNode(assembly, resultPath);
  const DataAcquisitionModuleSigInfo* info = getDaqSigInfo(subscription.info);
  if (info == nullptr) return;
  std::uint64_t cols = ts.gridCols;
  const FftMetaData* fft = nullptr;
  if (info->frequencyDomain) {
    const auto found = nodeRecord.spectra.find(info->signalName);
    if (found != nodeRecord.spectra.end()) {
      fft = &found->second;
      cols = static_cast<std::uint64_t>(std::max<std::int64_t>(fft->binCount, 0));
    } else {
      LogRecord(logging::error) << "No fft result found for frequency domain signal";
    }
  }
  GridAccumulator& accumulator =
      getOrCreateGridAccumulator(gridAccumulators_, resultPath, rows, cols, assembly.newGrid);
  const bool chunkStarted = daqStartGridChunk(node, assembly.newGrid, historyLength_);
  auto& data = dynamic_cast<vqData<CoreDouble>&>(node);
  if (data.chunks().empty()) throwLastDataChunkNotFound();
  auto& chunk = data.lastChunk();
  chunk.samples.resize(accumulator.cellCount, CoreDouble(0, nan));
  const bool writeThrough = !ts.gridRowRepetition || (currentRow_ == 0 && !node.lastChunkHeader()->isFinished());
  daqPrepareGridRow(accumulator, chunk, currentRow_, ts.gridRepetitions, waterfall_, nodeRecord.preview, writeThrough);
  const SpectrumFiling axis = fileGridRow(accumulator, chunk.samples, nodeRecord, indices, *info, fft, writeThrough);

  chunk.time.trigger = assembly.frame.trigger.timestamp;
  if (std::uint64_t{ts.gridRows} * cols != accumulator.cellCount) {
    LogRecord(logging::error) << "Illegal size in data acquisition (" << ts.gridRows << " * " << cols
                              << " != " << accumulator.cellCount << ").";
  }
  if (assembly.newGrid || chunkStarted) {
    node.setLastChunkHeader(daqGridHeader(assembly.frameStart, chunkNames()->name(assembly.frameStart),
                                          gridCount_.load(), ts, *info, fft, cols, spectrumEnable_, overlapped_));
  }
  const std::shared_ptr<ChunkHeader> header = node.lastChunkHeader();
  daqSetColumnAxis(*header, *info, fft, axis, assembly.frame, timebase_);
  updateGridProgress(*header, assembly, nodeRecord, writeThrough);
  if (!node.empty()) node.setLastChunkTimestamp(lastTimestamp_);
  previewFraction_.store(assembly.previewSeen && header->gridcols != 0
                             ? static_cast<double>(nodeRecord.sampleCount) / header->gridcols
                             : 0.0);
}

SpectrumFiling DataAcquisitionModule::fileGridRow(GridAccumulator& accumulator, std::vector<CoreDouble>& cells,
                                                  const detail::NodeTrigMetaData& nodeRecord,
                                                  const std::vector<std::int64_t>& indices,
                                                  const DataAcquisitionModuleSigInfo& info, const FftMetaData* fft,
                                                  bool writeThrough) {
  const TriggerSettings& ts = triggerSettings_;
  const std::uint64_t r = currentRow_;
  GridCellTarget target;
  target.outRow = waterfall_ ? 0 : r;
  target.statRow = r;
  target.cols = accumulator.cols;
  target.direction = static_cast<std::uint32_t>(ts.gridDirection);
  target.repetitions = ts.gridRepetitions;
  target.writeThrough = writeThrough;
  SpectrumFiling axis;
  if (!info.frequencyDomain && r < accumulator.rows) {
    const std::int64_t p = daqRowOf(indices, info.signalIndex);
    const std::vector<double>* row = static_cast<std::size_t>(p) < nodeRecord.values.size()
                                         ? &nodeRecord.values[static_cast<std::size_t>(p)]
                                         : nullptr;
    if (fileTimeRow(target, row != nullptr ? row->data() : nullptr, row != nullptr ? row->size() : 0, cells,
                    accumulator, nodeRecord, info)) {
      repetitionsComplete_ = true;
    }
  } else if (fft != nullptr) {
    axis = fileSpectrum(*fft, info, target, accumulator, cells, nodeRecord, filterResponses_, fftAbsolute_);
    if (axis.complete) repetitionsComplete_ = true;
  }
  return axis;
}

void DataAcquisitionModule::updateGridProgress(ChunkHeader& header, FrameAssembly& assembly,
                                               const detail::NodeTrigMetaData& nodeRecord, bool writeThrough) {
  header.changedtimestamp = lastTimestamp_;
  if (waterfall_) {
    header.activerow = 0;
  } else if (writeThrough || repetitionsComplete_) {
    header.activerow = static_cast<std::uint32_t>(currentRow_);
  } else {
    header.activerow = static_cast<std::uint32_t>(currentRow_ == 0 ? header.gridrows - 1 : currentRow_ - 1);
  }
  header.setFlag(0x200, repetitionsComplete_);
  header.setFlag(0x400, nodeRecord.onGrid);
  assembly.previewSeen = assembly.previewSeen || nodeRecord.preview;
  header.setFlag(0x1000, assembly.previewSeen);
}

bool DataAcquisitionModule::advanceGridRow(bool previewSeen) {
  const std::uint64_t rows = triggerSettings_.gridRows;
  if (!triggerSettings_.gridRowRepetition) {
    if (!previewSeen) {
      gridTriggerCount_.fetch_add(1);
      ++currentRow_;
    }
    if (currentRow_ >= rows) {
      currentRow_ = 0;
      return repetitionsComplete_;
    }
    return false;
  }
  if (!previewSeen) gridTriggerCount_.fetch_add(1);
  if (!repetitionsComplete_) return false;
  ++currentRow_;
  if (currentRow_ >= rows) {
    currentRow_ = 0;
    return true;
  }
  repetitionsComplete_ = false;
  return false;
}

}  // namespace vantrel
