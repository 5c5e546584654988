#include "threading/TaskQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "threading/TestSupport.hpp"

namespace vantrel::threading {
namespace {

using test::Gate;

class FunctionTask : public Task {
 public:
  explicit FunctionTask(std::function<void()> work) : work_(std::move(work)) {}

 protected:
  void perform() override { work_(); }

 private:
  std::function<void()> work_;
};

std::unique_ptr<Task> task(std::function<void()> work) { return std::make_unique<FunctionTask>(std::move(work)); }

TEST(TaskQueue, RunsTasksInOrderAndKeepsGoingAfterAFailure) {
  TaskQueue queue;
  std::vector<int> order;
  queue.addTask(task([&] { order.push_back(1); }));
  queue.addTask(task([&] { throw std::runtime_error("second failed"); }));
  queue.addTask(task([&] { order.push_back(3); }));
  EXPECT_FALSE(queue.isEmpty());
  EXPECT_NO_THROW(queue.collectFinishedTasks());  // nothing has run yet

  queue.runPendingTasks();
  EXPECT_TRUE(queue.isEmpty());
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

// The pending signal follows the queue under its lock: a task added while the
// worker runs the queue leaves it raised, and a task that has run does not.
TEST(TaskQueue, PendingSignalIsRaisedByAddsAndLoweredWhenTheQueueIsTaken) {
  std::atomic<bool> pending{false};
  TaskQueue queue(&pending);
  std::thread adder;
  bool seenWhileRunning = true;
  queue.addTask(task([&] {
    seenWhileRunning = pending.load();
    // Blocks on the queue until this run is over, whatever the scheduling.
    adder = std::thread([&] { queue.addTask(task([] {})); });
  }));
  queue.addTask(task([] {}));
  EXPECT_TRUE(pending.load());
  queue.runPendingTasks();
  adder.join();
  EXPECT_FALSE(seenWhileRunning);
  EXPECT_TRUE(pending.load());
  EXPECT_FALSE(queue.isEmpty());
  queue.runPendingTasks();
  EXPECT_FALSE(pending.load());
  EXPECT_TRUE(queue.isEmpty());
}

TEST(TaskQueue, CollectRethrowsTheFirstFailureAndKeepsLaterOutcomes) {
  TaskQueue queue;
  queue.addTask(task([] {}));
  queue.addTask(task([] { throw std::runtime_error("failed"); }));
  queue.addTask(task([] {}));
  queue.addTask(task([] { throw std::logic_error("also failed"); }));
  queue.runPendingTasks();
  EXPECT_THROW(queue.collectFinishedTasks(), std::runtime_error);
  EXPECT_THROW(queue.collectFinishedTasks(), std::logic_error);
  EXPECT_NO_THROW(queue.collectFinishedTasks());
}

TEST(TaskQueue, ExecuteMarksATaskStarted) {
  FunctionTask t([] {});
  EXPECT_FALSE(t.hasStarted());
  t.execute();
  EXPECT_TRUE(t.hasStarted());
  FunctionTask failing([] { throw std::runtime_error("x"); });
  EXPECT_THROW(failing.execute(), std::runtime_error);
  EXPECT_TRUE(failing.hasStarted());
}

TEST(TaskQueue, WaitUntilEmptyOnAnEmptyQueueReturnsAtOnce) {
  TaskQueue queue;
  EXPECT_TRUE(queue.waitUntilEmpty(0));
  queue.addTask(task([] {}));
  EXPECT_FALSE(queue.waitUntilEmpty(0));
  EXPECT_FALSE(queue.waitUntilEmpty(5));
}

// A wait seam that passes its limit at once and records it.
class ImmediateWait final : public BoundedWait {
 public:
  bool waitFor(std::condition_variable&, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds limit,
               const std::function<bool()>& done) override {
    EXPECT_TRUE(lock.owns_lock());
    limits.push_back(limit);
    const bool over = done();
    this->done.push_back(over);
    return over;
  }
  std::vector<std::chrono::nanoseconds> limits;
  std::vector<bool> done;  // what done() said, per wait
};

TEST(TaskQueue, WaitUntilEmptyThroughASeamPassesItsLimitInVirtualTime) {
  TaskQueue queue;
  ImmediateWait wait;
  queue.addTask(task([] {}));
  EXPECT_FALSE(queue.waitUntilEmpty(std::chrono::hours(1), wait));
  queue.runPendingTasks();
  EXPECT_TRUE(queue.waitUntilEmpty(std::chrono::hours(1), wait));
  EXPECT_EQ(wait.limits, (std::vector<std::chrono::nanoseconds>{std::chrono::hours(1), std::chrono::hours(1)}));
}

TEST(TaskQueue, EveryWaiterSeesTheQueueDrainedByOneBatch) {
  TaskQueue queue;
  queue.addTask(task([] {}));
  std::atomic<int> drained{0};
  Gate returned;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (queue.waitUntilEmpty(120000)) ++drained;
      returned.open();
    });
  }
  std::thread worker([&] { queue.runPendingTasks(); });
  // Waiters must not sit out their two-minute limit once the batch has run.
  EXPECT_TRUE(returned.waitFor(3, std::chrono::seconds(20)));
  worker.join();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(drained.load(), 3);
}

// Once the worker has ended, a waiter for queued tasks that no worker will
// run is released at once, and later waits end at once, until the queue is
// reopened for a new worker; the answer is still whether the queue is empty.
TEST(TaskQueue, ReleasedWaitersReturnAtOnceUntilTheQueueIsReopened) {
  TaskQueue queue;
  queue.addTask(task([] {}));
  std::atomic<int> result{-1};
  Gate waiting;
  std::thread waiter([&] {
    waiting.open();
    result = queue.waitUntilEmpty(std::chrono::seconds(30), steadyBoundedWait()) ? 1 : 0;
  });
  ASSERT_TRUE(waiting.waitFor());
  queue.releaseWaiters();
  waiter.join();  // without the release: after the whole 30 s
  EXPECT_EQ(result.load(), 0);

  // The seam sees whether the wait is over before it would wait.
  ImmediateWait wait;
  EXPECT_FALSE(queue.waitUntilEmpty(std::chrono::seconds(30), wait));
  queue.reopen();
  EXPECT_FALSE(queue.waitUntilEmpty(std::chrono::seconds(30), wait));
  EXPECT_EQ(wait.done, (std::vector<bool>{true, false})) << "released: over at once; reopened: waits";
  queue.runPendingTasks();
  EXPECT_TRUE(queue.waitUntilEmpty(std::chrono::seconds(30), wait));
}

TEST(TaskQueue, TaskAddedDuringABatchRunsInTheNextOne) {
  TaskQueue queue;
  Gate running;
  Gate proceed;
  std::vector<std::string> ran;
  queue.addTask(task([&] {
    running.open();
    proceed.waitFor();
    ran.push_back("first");
  }));
  std::thread worker([&] { queue.runPendingTasks(); });
  ASSERT_TRUE(running.waitFor());
  std::thread adder([&] { queue.addTask(task([&] { ran.push_back("second"); })); });
  proceed.open();
  worker.join();
  adder.join();
  ASSERT_EQ(ran, (std::vector<std::string>{"first"}));
  EXPECT_FALSE(queue.isEmpty());
  queue.runPendingTasks();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_NO_THROW(queue.collectFinishedTasks());
}

// A stop must learn whether writes are still to be applied without waiting
// for the batch that applies them (a write may wait on a stalled server):
// a running batch counts as not run, and the wait for it keeps its limit.
TEST(TaskQueue, TheChecksOfAStopDoNotWaitForARunningBatch) {
  TaskQueue queue;
  EXPECT_TRUE(queue.allRun());
  Gate running;
  Gate proceed;
  queue.addTask(task([&] {
    running.open();
    proceed.waitFor();
  }));
  EXPECT_FALSE(queue.allRun());
  std::thread worker([&] { queue.runPendingTasks(); });
  ASSERT_TRUE(running.waitFor());
  EXPECT_FALSE(queue.allRun()) << "a running batch read as run";
  Gate returned;
  std::atomic<bool> ranOut{false};
  std::thread waiter([&] {
    ranOut = !queue.waitUntilAllRun(std::chrono::milliseconds(1), steadyBoundedWait());
    returned.open();
  });
  const bool waiterReturned = returned.waitFor();
  proceed.open();  // whatever happened, the batch ends
  worker.join();
  waiter.join();
  EXPECT_TRUE(waiterReturned) << "the wait outlasted its limit for the running batch";
  EXPECT_TRUE(ranOut.load());
  EXPECT_TRUE(queue.allRun());
  ImmediateWait wait;
  EXPECT_TRUE(queue.waitUntilAllRun(std::chrono::hours(1), wait));
}

// The waiter of a stop is woken by the end of the batch, by a task added
// meanwhile only once that one has run too, and by the end of the worker.
TEST(TaskQueue, AStopsWaitEndsWhenEveryTaskAddedHasRunOrTheWorkerHasEnded) {
  TaskQueue queue;
  queue.addTask(task([] {}));
  std::atomic<int> result{-1};
  Gate waiting;
  std::thread waiter([&] {
    waiting.open();
    result = queue.waitUntilAllRun(std::chrono::seconds(120), steadyBoundedWait()) ? 1 : 0;
  });
  ASSERT_TRUE(waiting.waitFor());
  queue.addTask(task([] {}));
  queue.runPendingTasks();
  waiter.join();  // without the wake-up: after two minutes
  EXPECT_EQ(result.load(), 1);
  EXPECT_TRUE(queue.allRun());

  queue.addTask(task([] {}));
  result = -1;
  std::thread released([&] { result = queue.waitUntilAllRun(std::chrono::seconds(120), steadyBoundedWait()) ? 1 : 0; });
  queue.releaseWaiters();
  released.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(queue.allRun());
}

}  // namespace
}  // namespace vantrel::threading
