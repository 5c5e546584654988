// The background save thread of a module: a queue of save requests written
// one after the other by a thread of its own, so that writing files never
// stalls the module's measurement loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "device/types/DeviceType.hpp"
#include "modules/save/SaveSettings.hpp"
#include "threading/Runnable.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"

namespace vantrel {

// One queued request; owns its nodes.
struct SaveRequest {
  std::string fileName;
  SaveSettings settings;
  CoreNodeTree nodes;
  std::string moduleName;
  DeviceType deviceType;
};

namespace detail {

class SaveBackground : public threading::Runnable {
 public:
  // handler receives exceptions that end the thread; must outlive the object.
  SaveBackground(std::string name, threading::ExceptionHandler& handler, std::string subFolder);
  ~SaveBackground() override;

  // Queues a whole result tree: its chunks move into the request, the given
  // nodes are left without chunks. Returns the pending count after queuing.
  // Once a failure ended the thread (until it starts again), this and
  // pushWithDrop queue nothing: the request is counted as a failed save at
  // once, with a text that says so.
  std::int64_t push(CoreNodeTree& nodes, const std::string& fileName, const SaveSettings& settings,
                    const std::string& moduleName, const DeviceType& deviceType);
  // Queues copies of an explicit node map (mode 2: only chunks newer than the
  // last queued of each path). With more than 200 requests waiting, a mode-2
  // request drops the oldest waiting one with a warning. A node without
  // chunks in a mode other than 2 throws before anything is queued.
  std::int64_t pushWithDrop(const CoreNodeTree& nodes, const std::string& fileName, const SaveSettings& settings,
                            const std::string& moduleName, const DeviceType& deviceType);

  // Requests queued or being written; read without the lock.
  std::int64_t pendingCount() const noexcept { return pendingCount_.load(); }
  // Requests whose save failed, counted since construction; any thread.
  std::uint64_t failureCount() const noexcept { return failureCount_.load(); }
  // Text of the last failed save (empty when none failed; a fixed text when
  // no description of the failure could be made); any thread.
  std::string lastError() const;
  // Requests that had nothing to write (an ordinary save of a module without
  // results), counted since construction; any thread.
  std::uint64_t emptyCount() const noexcept { return emptyCount_.load(); }
  // Text of the last such request; any thread.
  std::string lastEmptyNote() const;
  // Waiting requests (not counting the one being written).
  std::size_t waitingCount() const;

  void requestStop() override;
  void stop() override;

 protected:
  // Takes requests again: a module started anew after a stop saves again.
  void prepareStart() override;
  void run() override;
  void teardown() override;
  // Later requests are refused until the thread starts again.
  void threadFailed() override;
  // The module writes no save without this thread: a failure that ends it
  // ends the module's loop too, and the module's restart starts it again.
  bool failureEndsParent() const noexcept override { return true; }

 private:
  void tryRun();
  void saveRequest(SaveRequest& request);
  // Counts one failed save with its text (swapped out of `text`; empty: the
  // fixed text). Takes no memory.
  void recordFailure(std::string& text) noexcept;
  // The same for the failure being handled, described when memory allows.
  void recordFailure(const std::exception_ptr& failure) noexcept;
  // With the lock held: true (and the lock released) when no thread is there
  // to write a request, which is then counted as failed.
  bool refuseWithoutThread(std::unique_lock<std::mutex>& lock, const std::string& fileName);
  void recordNothingWritten(const std::string& fileName);
  void discardWaiting(std::unique_lock<std::mutex>& lock);

  std::deque<SaveRequest> requests_;
  std::atomic<std::int64_t> pendingCount_{0};
  std::atomic<std::uint64_t> failureCount_{0};
  std::atomic<std::uint64_t> emptyCount_{0};
  bool stopRequested_ = false;
  mutable std::mutex lock_;
  std::condition_variable wakeUp_;
  std::map<std::string, std::uint64_t> lastSaved_;
  std::string lastError_;
  // The last failure could not be described (under lock_).
  bool lastErrorUndescribed_ = false;
  // A failure ended the thread; cleared when it starts again (under lock_).
  bool threadEnded_ = false;
  std::string lastEmptyNote_;
  SaveState state_;
};

}  // namespace detail
}  // namespace vantrel
