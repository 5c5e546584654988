#include "threading/TaskQueue.hpp"

#include <algorithm>
#include <chrono>

#include "threading/ThreadActivity.hpp"

namespace vantrel::threading {

void Task::execute() {
  started_.store(true);
  perform();
}

void TaskQueue::addTask(std::unique_ptr<Task> task) {
  if (!task) return;
  std::shared_ptr<Task> shared(std::move(task));
  std::packaged_task<void()> packaged([shared] { shared->execute(); });
  std::future<void> outcome = packaged.get_future();
  std::scoped_lock lock(queueLock_, outcomesLock_);
  pending_.push_back(std::move(packaged));
  outcomes_.push_back(std::move(outcome));
  notRun_.fetch_add(1);
  if (pendingSignal_ != nullptr) pendingSignal_->store(true);
}

void TaskQueue::runPendingTasks() {
  std::deque<std::packaged_task<void()>> batch;
  {
    // The batch is taken out under the lock and run without it: a caller
    // that adds a task or looks at the queue never waits for a task that
    // runs (one that waits on a stalled server).
    std::lock_guard<std::mutex> lock(queueLock_);
    if (pendingSignal_ != nullptr) pendingSignal_->store(false);
    batch.swap(pending_);
  }
  if (batch.empty()) return;
  for (auto& task : batch) task();  // a failure is stored in the task's future
  // Lowered before anyone is woken: a waiter that checks after its wake-up
  // (or after the activity count moved) sees the batch as run. Every waiter
  // sees the same state, so all of them are woken; so is a caller that
  // waits for the queues of several workers at once.
  notRun_.fetch_sub(batch.size());
  { std::lock_guard<std::mutex> lock(allRunLock_); }
  allRunChanged_.notify_all();
  signalActivity();
}

bool TaskQueue::isEmpty() const noexcept { return allRun(); }

bool TaskQueue::waitUntilEmpty(std::uint64_t milliseconds) {
  constexpr std::uint64_t kLongest = 10ULL * 365 * 24 * 3600 * 1000;  // keeps the deadline finite
  return waitUntilEmpty(std::chrono::milliseconds(std::min(milliseconds, kLongest)), steadyBoundedWait());
}

bool TaskQueue::waitUntilEmpty(std::chrono::nanoseconds limit, BoundedWait& wait) {
  return waitUntilAllRun(limit, wait);
}

bool TaskQueue::waitUntilAllRun(std::chrono::nanoseconds limit, BoundedWait& wait) {
  std::unique_lock<std::mutex> lock(allRunLock_);
  wait.waitFor(allRunChanged_, lock, limit, [this] { return allRun() || released_.load(); });
  return allRun();
}

void TaskQueue::releaseWaiters() noexcept {
  released_.store(true);
  // Taking the lock orders the flag before a waiter's next check; it is only
  // ever held for a moment, also by a task that ends its own worker.
  { std::lock_guard<std::mutex> lock(allRunLock_); }
  allRunChanged_.notify_all();
}

void TaskQueue::reopen() noexcept { released_.store(false); }

void TaskQueue::collectFinishedTasks() {
  std::lock_guard<std::mutex> lock(outcomesLock_);
  while (!outcomes_.empty()) {
    if (outcomes_.front().wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    std::future<void> oldest = std::move(outcomes_.front());
    outcomes_.pop_front();
    oldest.get();
  }
}

}  // namespace vantrel::threading
