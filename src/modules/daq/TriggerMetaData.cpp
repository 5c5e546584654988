#include "modules/daq/TriggerMetaData.hpp"

#include <limits>

#include "logging/Logging.hpp"
#include "logging/ThrottledLog.hpp"
#include "utils/SharedOwnership.hpp"

namespace vantrel::detail {

namespace {
constexpr std::uint64_t kDroppedFramesLogInterval = 5;  // seconds
constexpr const char* kTooManyTriggers =
    "Too many triggers accumulated on processing queue. Excessive triggers dropped.";
}  // namespace

NodeTrigMetaData::NodeTrigMetaData(std::uint64_t rows, std::uint64_t cols)
    : timestamps(cols, 0), values(rows, std::vector<double>(cols, std::numeric_limits<double>::quiet_NaN())) {}

void NodeTrigMetaData::reset(std::uint64_t rows, std::uint64_t cols) {
  // Storage larger than the new shape (the grid shrank) is let go first, so
  // that the assignments below allocate no more than the grid.
  if (timestamps.capacity() > cols) std::vector<std::uint64_t>().swap(timestamps);
  timestamps.assign(cols, 0);
  values.resize(rows);
  if (values.capacity() > rows) values.shrink_to_fit();
  for (std::vector<double>& row : values) {
    if (row.capacity() > cols) std::vector<double>().swap(row);
    row.assign(cols, std::numeric_limits<double>::quiet_NaN());
  }
  spectra.clear();
  onGrid = true;
  preview = false;
  sampleCount = 0;
}

void NodeTrigMetaData::addSpectrum(const std::string& name, const FftMetaData& request) {
  spectra.try_emplace(name, request);
}

NodeTrigMetaData& TriggerMetaData::nodeData(const std::string& path, std::uint64_t rows, std::uint64_t cols) {
  if (const auto found = nodes.find(path); found != nodes.end() && found->second) return *found->second;
  if (auto spare = spareNodes.extract(path); spare && spare.mapped() && soleOwner(spare.mapped())) {
    spare.mapped()->reset(rows, cols);
    nodes.erase(path);
    return *nodes.insert(std::move(spare)).position->second;
  }
  std::shared_ptr<NodeTrigMetaData>& record = nodes[path];
  record = std::make_shared<NodeTrigMetaData>(rows, cols);
  return *record;
}

TriggerMetaDataPtr TriggerFramePool::take(const TriggerRecord& record, std::uint64_t step, double delay) {
  if (frames_.empty()) return std::make_shared<TriggerMetaData>(record, step, delay);
  TriggerMetaDataPtr frame = std::move(frames_.back());
  frames_.pop_back();
  frame->trigger = record;
  frame->gridStep = step;
  frame->delayColumns = delay;
  // The records of the last use become the spares; older spares, of paths
  // that use did not record, are let go.
  frame->spareNodes.clear();
  frame->spareNodes.swap(frame->nodes);
  return frame;
}

void TriggerFramePool::give(TriggerMetaDataPtr frame) {
  if (!frame || !soleOwner(frame) || frames_.size() >= kCapacity) return;
  frames_.push_back(std::move(frame));
}

void MetaDataProcessingQueue::push(TriggerMetaDataPtr frame, std::uint64_t limit) {
  std::size_t before = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    before = frames_.size();
  }
  // One frame at a time, the lock taken anew each time: the worker may pop in between.
  for (;;) {
    TriggerMetaDataPtr dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    if (frames_.size() < limit || frames_.empty()) break;
    dropped = std::move(frames_.front());
    frames_.pop_front();
  }
  if (before >= limit) {
    logging::ThrottledLogStream(logging::warning, kDroppedFramesLogInterval) << kTooManyTriggers;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(std::move(frame));
  }
  condition_.notify_one();
}

bool MetaDataProcessingQueue::pop(TriggerMetaDataPtr& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  condition_.wait(lock, [this] { return stopped_ || !frames_.empty(); });
  if (stopped_) return true;
  out = std::move(frames_.front());
  frames_.pop_front();
  return false;
}

void MetaDataProcessingQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    // Emptied in place: a second queue to release the frames in would take
    // memory, and a stop may come from a thread that ended for lack of it.
    frames_.clear();
  }
  condition_.notify_all();
}

void MetaDataProcessingQueue::reopen() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = false;
}

void MetaDataProcessingQueue::clear() {
  std::deque<TriggerMetaDataPtr> released;
  std::lock_guard<std::mutex> lock(mutex_);
  released.swap(frames_);
}

std::size_t MetaDataProcessingQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.size();
}

bool MetaDataProcessingQueue::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

void MetaDataReadyQueue::push(TriggerMetaDataPtr frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.push_back(std::move(frame));
}

TriggerMetaDataPtr MetaDataReadyQueue::tryPop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (frames_.empty()) return nullptr;
  TriggerMetaDataPtr frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

void MetaDataReadyQueue::clear() {
  std::deque<TriggerMetaDataPtr> released;
  std::lock_guard<std::mutex> lock(mutex_);
  released.swap(frames_);
}

std::size_t MetaDataReadyQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.size();
}

MetaDataQueues makeMetaDataQueues() {
  return {std::make_shared<MetaDataProcessingQueue>(), std::make_shared<MetaDataReadyQueue>()};
}

void clearMetaDataQueues(const MetaDataQueues& queues) {
  queues.processing->clear();
  queues.ready->clear();
}

}  // namespace vantrel::detail
