// Hands units of work from caller threads to one worker thread and their
// outcomes (success or the exception raised) back to the callers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>

#include "threading/BoundedWait.hpp"

namespace vantrel::threading {

class Task {
 public:
  virtual ~Task() = default;
  // Marks the task as started, then performs it; exceptions propagate.
  void execute();
  bool hasStarted() const noexcept { return started_.load(); }

 protected:
  virtual void perform() = 0;

 private:
  std::atomic<bool> started_{false};
};

class TaskQueue {
 public:
  // pendingSignal (optional, must outlive the queue) is raised when a task is
  // added and lowered when runPendingTasks takes the queue, both under the
  // queue's lock: a worker polling it never misses a task added while it ran
  // the queue, and never sees one that has already run.
  explicit TaskQueue(std::atomic<bool>* pendingSignal = nullptr) : pendingSignal_(pendingSignal) {}
  void addTask(std::unique_ptr<Task> task);
  // Runs every pending task on the calling thread, in the order added. The
  // queue's lock is held only while the batch is taken out: addTask and the
  // checks below never wait for a task that runs.
  void runPendingTasks();
  // No caller waits for the worker here: none of these takes a lock that is
  // held while a task runs, and a batch that is running counts as not run.
  // True when every task added so far has run to its end. Any thread.
  bool allRun() const noexcept { return notRun_.load() == 0; }
  // The same as allRun() and waitUntilAllRun(): no task pending or running.
  bool isEmpty() const noexcept;
  // True once the pending tasks have run; false when the time limit passed
  // first (a batch that is running is not waited for past it).
  bool waitUntilEmpty(std::uint64_t milliseconds);
  // The same through a wait seam (virtual time in tests).
  bool waitUntilEmpty(std::chrono::nanoseconds limit, BoundedWait& wait);
  // Waits until allRun() (true), the limit has passed or the waiters are
  // released (false unless allRun()). A task added while it waits is waited
  // for too.
  bool waitUntilAllRun(std::chrono::nanoseconds limit, BoundedWait& wait);
  // The worker has ended: wakes every waiter of the waits above, and later
  // waits return at once (false while tasks are pending) until reopen().
  // Takes no memory. Any thread.
  void releaseWaiters() noexcept;
  // Waits wait again (a new worker is about to start).
  void reopen() noexcept;
  // Removes the finished outcomes, oldest first, and rethrows the first
  // failure met; later outcomes stay for the next call.
  void collectFinishedTasks();

 private:
  std::atomic<bool>* pendingSignal_;
  std::deque<std::packaged_task<void()>> pending_;
  std::mutex queueLock_;  // pending_, held only for a moment
  std::atomic<bool> released_{false};
  // Tasks added and not yet run to their end (raised under queueLock_,
  // lowered once a batch has run); a waiter of waitUntilAllRun is woken
  // through allRunChanged_, whose lock is only ever held for a moment.
  std::atomic<std::size_t> notRun_{0};
  std::mutex allRunLock_;
  std::condition_variable allRunChanged_;
  std::deque<std::future<void>> outcomes_;
  std::mutex outcomesLock_;
};

}  // namespace vantrel::threading
