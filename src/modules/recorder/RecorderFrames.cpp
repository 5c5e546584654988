// The recorder's frame cycle (once per buffer period: frames or grid rows cut
// out of the working buffers into the history, or the whole period moved
// there in continuous recording) and the module side of the read hand-over.
#include <algorithm>
#include <limits>

#include "event/Timestamps.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "modules/core/ModuleResults.hpp"
#include "modules/recorder/RecorderModule.hpp"
#include "utils/NumericConversion.hpp"
#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"
#include "vqInterface/vqCore/session/StringOrder.hpp"
#include "vqInterface/vqCore/triggers/vqTrigger.hpp"

namespace vantrel {

namespace {

// Bit of ChunkHeader::flags: the frame, grid or period is complete.
constexpr std::uint32_t kRecorderChunkFinished = 0x1;

}  // namespace

void RecorderModule::frameCycle(std::int64_t nowNs) {
  takeLowpassOutput();
  // Without a device nothing can be converted into ticks: the records wait.
  if (timebase_ > 0.0) cutFrames();
  workingNodes_.shiftAllBuffers();
  if (settings_.type == static_cast<std::uint64_t>(TriggerType::Continuous) && settings_.gridMode == 0) {
    transferContinuousPeriod();
  }
  cycleStart_ = nextCycleTime_;
  nextCycleTime_ = utils::saturatingAdd(nowNs, cyclePeriodNs());
  processedTimestamp_ = lastTimestamp_;
  triggeredParam_->set(std::int64_t{triggeredSeen_ ? 1 : 0});
  triggeredSeen_ = false;
  if (cycleObserver_) cycleObserver_();
}

void RecorderModule::takeLowpassOutput() {
  const std::string& path = lowpassPath_;
  if (path.empty()) return;
  auto found = workingNodes_.find(path);
  if (found == workingNodes_.end() || !found->second) return;
  VqNode& node = *found->second;
  auto* doubles = dynamic_cast<vqData<CoreDouble>*>(&node);
  for (auto& [triggerPath, trigger] : triggers_) {
    if (doubles != nullptr) trigger->takeLowpass(doubles->lastChunk().samples);
    node.setLastTimestamp(lastTimestamp_);
  }
}

void RecorderModule::cutFrames() {
  const std::int64_t delayTicks = ticksOf(settings_.delay);
  const std::uint64_t tolerance = static_cast<std::uint64_t>(ticksOf(kBufferReserve)) / 2;
  // Due: the frame starts, give or take half the reserve, before the end of
  // the previous cycle's data. Compared as a signed difference, so that a
  // record stamped near 0 (a forced trigger before any data) cannot wrap
  // around into the far future and block the queue for good.
  std::size_t due = 0;
  for (const TriggerRecord& record : triggerQueue_) {
    const std::uint64_t start = record.timestamp + static_cast<std::uint64_t>(delayTicks) - tolerance;
    if (timestampDelta(processedTimestamp_, start) > 0) break;
    ++due;
  }
  std::uint64_t limit = 0;
  if (__builtin_mul_overflow(std::max<std::uint64_t>(settings_.gridRows, 1), historyLength_, &limit)) {
    limit = std::numeric_limits<std::uint64_t>::max();
  }
  if (due > limit) {
    triggerQueue_.erase(triggerQueue_.begin(), triggerQueue_.begin() + static_cast<std::ptrdiff_t>(due - limit));
    due = static_cast<std::size_t>(limit);
  }
  bool first = true;
  for (std::size_t i = 0; i < due; ++i) {
    const TriggerRecord record = triggerQueue_.front();
    const auto [made, complete] = fileRecord(record, delayTicks, first);
    ++recorderRow_;
    triggerQueue_.pop_front();
    first = false;
    if (made) {
      ++historyChunkCount_;
      ++frameCount_;
    }
    resultTimestamp_.store(lastTimestamp_);
    if (complete) {
      if (completedCount_ < frameCount_) ++completedCount_;
      if (!endless_ && settings_.count <= completedCount_) {
        // A caller that sees the module finished sees its whole progress.
        publishProgress();
        finished_.store(true);
        break;
      }
    }
  }
}

VqNode& RecorderModule::historyFor(const std::string& path, const VqNode& working) {
  std::shared_ptr<VqNode>& history = historyNodes_[path];
  if (!history) {
    history = working.cloneEmpty();
    history->resize(historyChunkCount_);
    history->setMarked(true);
    history->setEquisampled(true);
  }
  return *history;
}

std::shared_ptr<ChunkHeader> RecorderModule::frameHeader(std::uint64_t timestamp) {
  auto header = std::make_shared<ChunkHeader>(timestamp, chunkNames()->name(timestamp));
  header->triggernumber = frameCount_;
  header->gridmode = static_cast<std::uint32_t>(settings_.gridMode);
  header->gridrepetitions = 1;
  return header;
}

std::pair<bool, bool> RecorderModule::fileRecord(const TriggerRecord& record, std::int64_t delayTicks, bool first) {
  const std::uint64_t frameStart = record.timestamp + static_cast<std::uint64_t>(delayTicks);
  bool made = false;
  bool complete = false;
  const bool grid = settings_.gridMode != 0;
  const std::int64_t colTicks = grid ? gridColumnTicks() : 0;
  // A grid of zero-length columns (no duration left) cannot be filled.
  if (grid && colTicks <= 0) return {false, false};
  const double offset = grid ? static_cast<double>(settings_.gridCols) * (settings_.delay / settings_.duration) *
                                   static_cast<double>(colTicks)
                             : 0.0;
  const auto maxOffset = static_cast<double>(kMaxWindowTicks);
  const std::uint64_t gridStart =
      record.timestamp + static_cast<std::uint64_t>(doubleToInt64(std::clamp(offset, -maxOffset, maxOffset)));

  for (auto& [path, node] : workingNodes_) {
    if (!node) continue;
    VqNode& history = historyFor(path, *node);
    if (!grid) {
      recorderRow_ = 0;
      const std::uint64_t frameEnd = frameStart + static_cast<std::uint64_t>(ticksOf(settings_.duration));
      const bool ok = settings_.retrigger && !first
                          ? history.appendToDataChunk(node.get(), frameStart, frameEnd, record.timestamp, true)
                          : history.makeDataChunk(node.get(), frameStart, frameEnd, record.timestamp, true);
      if (ok) {
        auto header = frameHeader(frameStart);
        header->setFlag(kRecorderChunkFinished, true);
        history.setLastChunkHeader(std::move(header));
      }
      made = true;
      complete = true;
    } else {
      std::uint64_t row = 0;
      if (awgControl_) {
        row = record.value >> kAwgRowShift;
        recorderRow_ = row;
      } else if (history.empty()) {
        recorderRow_ = 0;
      } else {
        row = recorderRow_;
      }
      if (settings_.gridRows != 0 && row >= settings_.gridRows) {
        row %= settings_.gridRows;
        recorderRow_ = row;
      }
      auto [buffers, newBuffers] = gridBuffers_.try_emplace(path);
      if (row == 0) complete = complete || settings_.gridRepetitions <= buffers->second.maxCount;
      bool file = true;
      if (complete) {
        if (!history.empty()) {
          const auto header = history.lastChunkHeader();
          header->setFlag(kRecorderChunkFinished, true);
          header->changedtimestamp = frameStart;
        }
        // The last grid is complete: nothing more is filed.
        file = endless_ || completedCount_ + 1 < settings_.count;
      }
      if (file) {
        const bool started = history.makeDataChunkResampled(
            node.get(), buffers->second, gridStart, static_cast<std::uint64_t>(colTicks), record.timestamp,
            settings_.gridCols, settings_.gridMode, settings_.gridOperation != 0, newBuffers || complete,
            static_cast<std::size_t>(row), settings_.gridRows, settings_.gridDirection);
        if (started) {
          auto header = frameHeader(frameStart);
          header->gridrows = settings_.gridRows;
          header->gridcols = settings_.gridCols;
          header->gridoperation = settings_.gridOperation;
          header->griddirection = static_cast<std::uint32_t>(settings_.gridDirection);
          header->gridrepetitions = settings_.gridRepetitions;
          header->gridcoldelta = static_cast<double>(colTicks) * timebase_;
          header->gridcoloffset = offset * timebase_;
          header->gridrowdelta = 1.0;
          header->gridrowoffset = 0.0;
          history.setLastChunkHeader(std::move(header));
          made = true;
        }
        const auto header = history.lastChunkHeader();
        header->changedtimestamp = frameStart;
        header->activerow = static_cast<std::uint32_t>(recorderRow_);
      }
    }
    if (!history.empty()) history.setLastChunkTimestamp(processedTimestamp_);
  }
  return {made, complete};
}

void RecorderModule::transferContinuousPeriod() {
  workingNodes_.transferAllTo(historyNodes_, 1);
  workingNodes_.growAllByOne();
  // One header object shared by the period's chunk of every node.
  auto header = frameHeader(lastTimestamp_);
  header->setFlag(kRecorderChunkFinished, true);
  for (auto& [path, node] : historyNodes_) {
    if (node && !node->empty()) node->setLastChunkHeader(header);
  }
  resultTimestamp_.store(lastTimestamp_);
}

// --- module side of the read hand-over ---------------------------------------

void RecorderModule::saveAndHandOver() {
  const auto deviceType = [this] { return deviceType_; };
  save_.saveIfRequested(historyNodes_, deviceType);
  serveTransfer([&](CoreNodeTree& target) {
    save_.saveOnRead(historyNodes_, deviceType);
    target.clear();
    target.swap(historyNodes_);
    for (const auto& [path, node] : target) {
      if (node) historyNodes_.emplace(path, node->cloneLastChunk());
    }
    // A grid in progress keeps its last chunk, so that the following rows
    // continue it; everything else starts afresh.
    if (settings_.gridMode == 0 || finished_.load()) {
      for (auto& [path, node] : historyNodes_) {
        if (node) node->resize(0);
      }
      historyChunkCount_ = 0;
      gridBuffers_.clear();
    }
  });
}

}  // namespace vantrel
