#include "modules/daq/TriggerMetaData.hpp"

#include <limits>

#include "logging/Logging.hpp"
#include "logging/ThrottledLog.hpp"

namespace vantrel::detail {

namespace {
constexpr std::uint64_t kDroppedFramesLogInterval = 5;  // seconds
constexpr const char* kTooManyTriggers =
    "Too many triggers accumulated on processing queue. Excessive triggers dropped.";
}  // namespace

NodeTrigMetaData::NodeTrigMetaData(std::uint64_t rows, std::uint64_t cols)
    : timestamps(cols, 0), values(rows, std::vector<double>(cols, std::numeric_limits<double>::quiet_NaN())) {}

void NodeTrigMetaData::addSpectrum(const std::string& name, const FftMetaData& request) {
  spectra.try_emplace(name, request);
}

NodeTrigMetaData& TriggerMetaData::nodeData(const std::string& path, std::uint64_t rows, std::uint64_t cols) {
  std::shared_ptr<NodeTrigMetaData>& record = nodes[path];
  if (!record) record = std::make_shared<NodeTrigMetaData>(rows, cols);
  return *record;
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
  std::deque<TriggerMetaDataPtr> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released.swap(frames_);
    stopped_ = true;
  }
  condition_.notify_all();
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
