#include "modules/save/SaveBackground.hpp"

#include <exception>
#include <utility>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include "api/common/ErrorCodes.hpp"
#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "modules/save/SaveDispatch.hpp"
#include "modules/save/SaveTexts.hpp"

namespace vantrel::detail {

namespace {

// Lowers the pending count when a step ends, whichever way it ends.
class PendingRelease {
 public:
  explicit PendingRelease(std::atomic<std::int64_t>& count) noexcept : count_(count) {}
  ~PendingRelease() { count_.fetch_sub(1); }
  PendingRelease(const PendingRelease&) = delete;
  PendingRelease& operator=(const PendingRelease&) = delete;

 private:
  std::atomic<std::int64_t>& count_;
};

}  // namespace

SaveBackground::SaveBackground(std::string name, threading::ExceptionHandler& handler, std::string subFolder)
    : Runnable(std::move(name), handler, save_texts::kBackgroundJoinTimeoutMs) {
  state_.subFolder = std::move(subFolder);
}

SaveBackground::~SaveBackground() {
  // Requests that were never written are named in the log, not lost silently.
  std::unique_lock<std::mutex> lock(lock_);
  discardWaiting(lock);
}

std::int64_t SaveBackground::push(CoreNodeTree& nodes, const std::string& fileName, const SaveSettings& settings,
                                  const std::string& moduleName, const DeviceType& deviceType) {
  std::unique_lock<std::mutex> lock(lock_);
  SaveRequest request{fileName, settings, {}, moduleName, deviceType};
  for (auto& [path, node] : nodes) {
    if (!node) continue;
    auto copy = node->cloneEmpty();
    node->transfer(copy, node->chunkCount());
    request.nodes[path] = std::move(copy);
  }
  requests_.push_back(std::move(request));
  const std::int64_t pending = pendingCount_.fetch_add(1) + 1;
  lock.unlock();
  wakeUp_.notify_one();
  return pending;
}

std::int64_t SaveBackground::pushWithDrop(const CoreNodeTree& nodes, const std::string& fileName,
                                          const SaveSettings& settings, const std::string& moduleName,
                                          const DeviceType& deviceType) {
  std::unique_lock<std::mutex> lock(lock_);
  const bool continuing = settings.mode == save_mode::kAutosaveContinue;
  SaveRequest request{fileName, settings, {}, moduleName, deviceType};
  // Built completely before anything changes, so that a failure leaves the
  // queue and the chunk bookkeeping as they were.
  std::map<std::string, std::uint64_t> newest;
  for (const auto& [path, node] : nodes) {
    if (!node) continue;
    if (continuing) {
      auto seen = lastSaved_.find(path);
      auto piece = node->cloneChunksNewerThan(seen == lastSaved_.end() ? 0 : seen->second);
      if (!piece || piece->empty()) continue;
      newest[path] = piece->lastChunkHeader()->createdtimestamp;
      request.nodes[path] = std::move(piece);
    } else {
      auto copy = node->cloneEmpty();
      if (settings.mode == save_mode::kSelectedChunks) {
        node->copySelectedTo(copy, node->chunkCount());
      } else {
        node->copyTo(copy, node->chunkCount());
      }
      newest[path] = node->lastChunkHeader()->createdtimestamp;
      request.nodes[path] = std::move(copy);
    }
  }
  if (continuing && requests_.size() > save_texts::kMaxWaitingAutosaves) {
    requests_.pop_front();
    pendingCount_.fetch_sub(1);
    LogRecord(logging::warning) << save_texts::kDropWarning;
  }
  for (const auto& [path, created] : newest) lastSaved_[path] = created;
  requests_.push_back(std::move(request));
  const std::int64_t pending = pendingCount_.fetch_add(1) + 1;
  lock.unlock();
  wakeUp_.notify_one();
  return pending;
}

std::string SaveBackground::lastError() const {
  std::lock_guard<std::mutex> lock(lock_);
  return lastError_;
}

std::string SaveBackground::lastEmptyNote() const {
  std::lock_guard<std::mutex> lock(lock_);
  return lastEmptyNote_;
}

void SaveBackground::recordNothingWritten(const std::string& fileName) {
  const std::string text = save_texts::nothingToSave(fileName);
  LogRecord(logging::warning) << text;
  {
    std::lock_guard<std::mutex> lock(lock_);
    lastEmptyNote_ = text;
  }
  emptyCount_.fetch_add(1);
}

std::size_t SaveBackground::waitingCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  return requests_.size();
}

void SaveBackground::recordFailure(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    lastError_ = text;
  }
  failureCount_.fetch_add(1);
}

void SaveBackground::discardWaiting(std::unique_lock<std::mutex>& lock) {
  if (requests_.empty()) return;
  std::deque<SaveRequest> dropped;
  dropped.swap(requests_);
  lastError_ = save_texts::requestDiscarded(dropped.back().fileName);
  failureCount_.fetch_add(dropped.size());
  pendingCount_.fetch_sub(static_cast<std::int64_t>(dropped.size()));
  lock.unlock();
  for (const auto& request : dropped) LogRecord(logging::warning) << save_texts::requestDiscarded(request.fileName);
  lock.lock();
}

void SaveBackground::requestStop() {
  Runnable::requestStop();
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopRequested_ = true;
  }
  wakeUp_.notify_all();
}

void SaveBackground::stop() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopRequested_ = true;
  }
  wakeUp_.notify_all();
  Runnable::stop();
}

void SaveBackground::prepareStart() {
  std::lock_guard<std::mutex> lock(lock_);
  stopRequested_ = false;
}

void SaveBackground::teardown() {
  std::lock_guard<std::mutex> lock(lock_);
  stopRequested_ = false;
}

void SaveBackground::run() {
  try {
    tryRun();
  } catch (const VQException& e) {
    LogRecord(logging::error) << formatExceptionMessage(e);
  } catch (const boost::exception& e) {
    LogRecord(logging::error) << "Boost exception: " << boost::diagnostic_information(e);
  } catch (const std::exception& e) {
    LogRecord(logging::error) << "std::exception: " << boost::diagnostic_information(e);
  }
}

void SaveBackground::tryRun() {
  std::unique_lock<std::mutex> lock(lock_);
  wakeUp_.wait(lock, [this] { return !requests_.empty() || stopRequested_; });
  if (stopRequested_) {
    // Waiting requests will not be written by this thread: say so.
    discardWaiting(lock);
    return;
  }
  SaveRequest request = std::move(requests_.front());
  requests_.pop_front();
  lock.unlock();
  // Declared first, released last: a failure is logged and recorded before
  // the pending count can reach 0, so whoever sees 0 also sees the failure.
  PendingRelease release(pendingCount_);
  try {
    saveRequest(request);
  } catch (const VQException& e) {
    LogRecord(logging::error) << formatExceptionMessage(e);
    recordFailure(e.what());
  } catch (const boost::exception& e) {
    const std::string text = boost::diagnostic_information(e);
    LogRecord(logging::error) << "Boost exception: " << text;
    recordFailure(text);
  } catch (const std::exception& e) {
    LogRecord(logging::error) << "std::exception: " << boost::diagnostic_information(e);
    recordFailure(e.what());
  } catch (...) {
    recordFailure("unknown error");
    throw;
  }
}

void SaveBackground::saveRequest(SaveRequest& request) {
  const bool autosave = request.settings.isAutosave();
  CoreNodeTree kept;
  for (auto& [path, node] : request.nodes) {
    // A node without chunks (results handed to a reader a moment ago) has
    // nothing to write in an ordinary save.
    if (node && isDeviceNodePath(path) && (autosave || !node->empty())) kept[path] = std::move(node);
  }
  request.nodes.clear();
  // An autosave step without new chunks is normal; an ordinary save that
  // finds nothing is a save the caller believes happened: say it did not.
  if (!autosave && kept.empty()) {
    recordNothingWritten(request.fileName);
    return;
  }
  const SaveResult result = save(state_, kept, request.settings.directory, request.fileName, request.settings,
                                 request.moduleName, request.deviceType);
  if (!result.ok) recordFailure(result.error);
}

}  // namespace vantrel::detail
