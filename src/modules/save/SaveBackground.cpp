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

// The log line and the save/error text of a failed save.
struct FailureTexts {
  std::string log;
  std::string error;
};

// Describes the failure; throws when memory runs out meanwhile.
FailureTexts describeSaveFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const VQException& e) {
    return {formatExceptionMessage(e), e.what()};
  } catch (const boost::exception& e) {
    std::string text = boost::diagnostic_information(e);
    return {"Boost exception: " + text, text};
  } catch (const std::exception& e) {
    return {"std::exception: " + boost::diagnostic_information(e), e.what()};
  } catch (...) {
    return {save_texts::kUnknownSaveFailure, save_texts::kUnknownSaveFailure};
  }
}

// Logs a failure of the thread's own step (not of a save); never throws.
void logStepFailure(const std::exception_ptr& failure) noexcept {
  try {
    LogRecord(logging::error) << describeSaveFailure(failure).log;
  } catch (...) {}
}

// A library, Boost or standard exception (anything else ends the thread).
bool isStandardFailure(const std::exception_ptr& failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception&) {
    return true;
  } catch (const boost::exception&) {
    return true;
  } catch (...) {
    return false;
  }
}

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

bool SaveBackground::refuseWithoutThread(std::unique_lock<std::mutex>& lock, const std::string& fileName) {
  if (!threadEnded_) return false;
  std::string text = save_texts::requestIgnoredAfterStop(fileName);
  lock.unlock();
  LogRecord(logging::error) << text;
  recordFailure(text);
  return true;
}

std::int64_t SaveBackground::push(CoreNodeTree& nodes, const std::string& fileName, const SaveSettings& settings,
                                  const std::string& moduleName, const DeviceType& deviceType) {
  std::unique_lock<std::mutex> lock(lock_);
  if (refuseWithoutThread(lock, fileName)) return pendingCount_.load();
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
  if (refuseWithoutThread(lock, fileName)) return pendingCount_.load();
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
  if (lastErrorUndescribed_) return save_texts::kUndescribedSaveFailure;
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

void SaveBackground::recordFailure(std::string& text) noexcept {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Swapped in, not copied: nothing here needs memory.
    lastError_.swap(text);
    lastErrorUndescribed_ = lastError_.empty();
  }
  // Counted after its text, before the pending count drops: whoever sees
  // the count sees the text.
  failureCount_.fetch_add(1);
}

void SaveBackground::recordFailure(const std::exception_ptr& failure) noexcept {
  std::string error;
  try {
    FailureTexts texts = describeSaveFailure(failure);
    error.swap(texts.error);
    LogRecord(logging::error) << texts.log;
  } catch (...) {
    // Memory ran out while the failure was described or logged: it is
    // recorded all the same, with the fixed text when it has no other.
  }
  recordFailure(error);
}

void SaveBackground::discardWaiting(std::unique_lock<std::mutex>& lock) {
  if (requests_.empty()) return;
  std::deque<SaveRequest> dropped;
  dropped.swap(requests_);
  // Counted whether or not their texts can be made (memory may have run
  // out): a count that never drops would keep save/save at 1.
  std::string text;
  try {
    text = save_texts::requestDiscarded(dropped.back().fileName);
  } catch (...) {}
  lastError_.swap(text);
  lastErrorUndescribed_ = lastError_.empty();
  failureCount_.fetch_add(dropped.size());
  pendingCount_.fetch_sub(static_cast<std::int64_t>(dropped.size()));
  lock.unlock();
  try {
    for (const auto& request : dropped) LogRecord(logging::warning) << save_texts::requestDiscarded(request.fileName);
  } catch (...) {}
  lock.lock();
}

void SaveBackground::requestStop() {
  // Woken before the base's request, which may fail on the way (it takes
  // memory to hand this child over to its parent, and the request may come
  // from a thread that ended for lack of it): a save thread left waiting
  // would hold every later stop of its module until the stop limit.
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopRequested_ = true;
  }
  wakeUp_.notify_all();
  Runnable::requestStop();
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
  threadEnded_ = false;
}

void SaveBackground::teardown() {
  std::lock_guard<std::mutex> lock(lock_);
  stopRequested_ = false;
}

void SaveBackground::run() {
  try {
    tryRun();
  } catch (...) {
    // Logged, and the thread takes the next request; the log line may fail
    // for lack of memory, the thread goes on all the same. Anything that is
    // no library or standard exception ends the thread (the runner has it).
    const std::exception_ptr failure = std::current_exception();
    if (!isStandardFailure(failure)) throw;
    logStepFailure(failure);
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
  } catch (...) {
    // A save is a success only once its file is written: whatever failed, it
    // is recorded (without needing memory) before the count drops.
    const std::exception_ptr failure = std::current_exception();
    recordFailure(failure);
    if (!isStandardFailure(failure)) throw;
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
  SaveResult result = save(state_, kept, request.settings.directory, request.fileName, request.settings,
                           request.moduleName, request.deviceType);
  if (!result.ok) recordFailure(result.error);
}

void SaveBackground::threadFailed() {
  // Requests queued from now on have no thread to write them until the
  // module starts this one again; those already waiting stay for it.
  std::lock_guard<std::mutex> lock(lock_);
  threadEnded_ = true;
}

}  // namespace vantrel::detail
