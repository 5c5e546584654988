// Runnable: a named activity with setup, run-loop and teardown hooks that a
// Runner drives on a thread of its own. Runnables form trees: starting a
// parent starts its children, stopping it stops them and joins every thread
// that was ever started below it, each wait bounded by a join time-out
// (after which the stop raises, or reports and waits on up to a stop limit:
// AfterJoinTimeout) and by the deadline of the call that stops it
// (StopDeadlineScope). A child asked to stop (by its own failure or its
// parent's) stays known to its parent until the parent's next stop, which
// stops it for good, so that a parent started again can start it again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <vector>

#include "threading/ExceptionHandler.hpp"
#include "threading/JoinTimeoutException.hpp"

namespace vantrel::threading {

namespace detail {
class Runner;
}

// Scheduling of the calling thread: 0 and 1 normal time-sharing, 2 real-time
// FIFO at priority 50, anything else leaves the thread alone. A refused
// change raises VQException with the system's error text.
void setPriorityOfCurrentThread(int priority);

// What stop() does when a thread of the subtree has not ended within its
// join time-out.
enum class AfterJoinTimeout {
  // Raise JoinTimeoutException; the thread runs on, asked to finish.
  kRaise,
  // Log a warning and wait on until every thread of the subtree has ended,
  // but only until the stop has lasted the stop limit in all (join time-outs
  // included); threads still running then are logged as left running and
  // raised as kRaise does. For runnables whose threads use objects their
  // owners free once stop() returns: an owner that gets the exception must
  // keep those objects alive for as long as the threads may run.
  kWaitUntilEnded,
};

// One bound for a whole call that stops several runnables, one after the
// other or nested. While a scope is open on a thread, every stop made on that
// thread, with the stops of children and descendants it makes in turn, ends
// each of its waits by the scope's deadline as well as by its own bounds (a
// stop past the deadline joins nothing more and raises at once). Scopes nest;
// the earliest deadline holds. Not copyable; closes in reverse order.
class StopDeadlineScope {
 public:
  explicit StopDeadlineScope(std::chrono::steady_clock::time_point deadline) noexcept;
  ~StopDeadlineScope();
  StopDeadlineScope(const StopDeadlineScope&) = delete;
  StopDeadlineScope& operator=(const StopDeadlineScope&) = delete;
  // The deadline in force on the calling thread; time_point::max() when no
  // scope is open.
  static std::chrono::steady_clock::time_point current() noexcept;
  // When the outermost scope open on the calling thread was opened; now when
  // none is open.
  static std::chrono::steady_clock::time_point openedAt() noexcept;
  // Now plus the time, kept finite for times far beyond any real bound.
  static std::chrono::steady_clock::time_point afterMs(std::uint64_t ms) noexcept;

 private:
  std::chrono::steady_clock::time_point previous_;
};

class Runnable : public std::enable_shared_from_this<Runnable> {
 public:
  // stopLimitMs: the bound of a whole stop under kWaitUntilEnded, counted
  // from the start of its joins; unused under kRaise (whose waits are bounded
  // by the join time-out and the caller's StopDeadlineScope only).
  Runnable(std::string name, ExceptionHandler& handler, std::uint64_t joinTimeoutMs,
           AfterJoinTimeout afterTimeout = AfterJoinTimeout::kRaise, std::uint64_t stopLimitMs = 0);
  virtual ~Runnable();
  Runnable(const Runnable&) = delete;
  Runnable& operator=(const Runnable&) = delete;

  // Starts the thread (and those of the children). Requires shared ownership.
  // Does nothing while the runnable is asked to stop: a runnable asked to
  // stop starts again only after its stop() (a restart is stop(), start()).
  // A thread the system refuses raises ThreadStartRefused, naming the
  // runnable (this one or a child) whose thread it was.
  void start();
  // Non-blocking: asks this subtree to finish and detaches it. A child whose
  // request raises is asked all the same, as are the others and this
  // runnable's thread; the first such failure is raised afterwards.
  virtual void requestStop();
  // Blocking: finishes and joins this subtree; raises JoinTimeoutException
  // with the texts of every thread that did not end in time (kRaise), or
  // once they all ended or the stop limit has passed (kWaitUntilEnded; it
  // raises the same in the second case). Never waits for the calling thread
  // itself. While another thread stops this runnable, it waits for that stop
  // to end, but only until the deadline of the open StopDeadlineScope; past
  // it, it raises JoinTimeoutException without joining anything.
  virtual void stop();
  virtual bool hasThrown();
  virtual bool isStopping();
  virtual bool isThreadActive();
  // True while the thread of this runnable runs, or a thread that a stop of
  // it left running (a join that timed out, below it too) has not ended yet.
  virtual bool hasLiveThreads();
  // The stop limit in force (see the constructor).
  std::uint64_t stopLimitMs() const noexcept { return stopLimitMs_.load(); }
  // True when no thread of this subtree runs: not its own, not one a stop
  // left running, not one of a child or any other descendant. A stop()
  // then joins only threads that have ended. For a caller that stops
  // several runnables and serves each as soon as it has ended (its end is
  // signalled through signalActivity). Any thread; a stop of this runnable
  // on another thread holds it for that stop's (bounded) joins.
  bool threadsEnded();

 protected:
  // Called on the starting thread, with no thread of this runnable running,
  // before a new one starts (the first start too): puts back what a stop
  // left behind (stop marks, a closed queue), so that a runnable started
  // again begins as a fresh one would. Must not start or stop runnables.
  virtual void prepareStart() {}
  virtual void setup() {}
  virtual void run() {}
  virtual void teardown() {}
  // Called last on the runnable's own thread when a failure ended it, once
  // the exception handler has the failure and the subtree was asked to stop
  // (teardown() does not run then): releases whoever waits on this thread.
  // Memory may be exhausted: it should not allocate; what it throws is
  // swallowed.
  virtual void threadFailed() {}
  // True for a worker its parent cannot do without: a failure that ends the
  // worker's thread ends the parent's loop too (without joining), so that
  // the parent reads as stopping and its restart brings both back.
  virtual bool failureEndsParent() const noexcept { return false; }
  // Called inside a handler: rethrows the exception, an I/O failure turned
  // into a device failure that carries the original as nested exception.
  virtual void translateRethrow(std::exception_ptr exception);
  // True while the parent of this runnable is asked to stop, as when this
  // child's requestStop() is made by the parent's.
  bool parentAskedToStop();

 public:
  virtual void dump(std::ostream& os);

  // Ends the loop after the current run() without joining.
  void finishLoop();
  void addChild(std::shared_ptr<Runnable> child);
  void setThisAsParentOf(Runnable& child);
  const std::string& name() const noexcept { return name_; }
  // Changes the priority of the calling thread (call it from setup()); never raises.
  void setPriority(int priority);
  // The join time-out; takes effect only before the first start (a test
  // seam: a short bound instead of waiting out the real one).
  void setJoinTimeoutMs(std::uint64_t joinTimeoutMs) noexcept { joinTimeoutMs_.store(joinTimeoutMs); }
  std::uint64_t joinTimeoutMs() const noexcept { return joinTimeoutMs_.load(); }
  // The stop limit; takes effect at the next stop (a test seam, like the join
  // time-out above).
  void setStopLimitMs(std::uint64_t stopLimitMs) noexcept { stopLimitMs_.store(stopLimitMs); }

 private:
  friend class detail::Runner;
  using Children = std::map<Runnable*, std::shared_ptr<Runnable>>;

  void startWithLifecycleHeld();
  bool runnerActive();
  Children childrenSnapshot();
  // The child after `previous` in address order (the first for null), or
  // null; takes no memory.
  std::shared_ptr<Runnable> childAfter(Runnable* previous) noexcept;
  void registerDescendantRunner(const std::weak_ptr<detail::Runner>& runner);
  // released: the runnable was only asked to stop, and its parent keeps it
  // (and this runnable keeps its own children) until the parent's next stop.
  void detachFromParent(bool released);
  void removeChild(Runnable* child, bool released);
  // Takes the children asked to stop since the last stop.
  Children takeReleased();
  std::shared_ptr<detail::Runner> currentRunner();
  using RunnerList = std::vector<std::shared_ptr<detail::Runner>>;
  // Each adds the text of a join that timed out to errors and its runner to late.
  void joinOwnRunner(std::string& errors, RunnerList& late);
  void stopChildren(std::string& errors, RunnerList& late);
  void joinDescendantRunners(std::string& errors, RunnerList& late);
  // kWaitUntilEnded: waits for every runner whose bounded join timed out,
  // until the deadline; clears errors when they all ended.
  void waitUntilEnded(std::string& errors, const RunnerList& late, std::chrono::steady_clock::time_point start,
                      std::chrono::steady_clock::time_point deadline);
  std::shared_ptr<Runnable> parent();

  std::string name_;
  ExceptionHandler& handler_;
  std::atomic<std::uint64_t> joinTimeoutMs_;
  const AfterJoinTimeout afterTimeout_;
  std::atomic<std::uint64_t> stopLimitMs_;
  std::shared_ptr<detail::Runner> runner_;
  std::mutex runnerLock_;
  Children children_;
  // Children asked to stop (detached from children_) that no stop of this
  // runnable has stopped yet; under childrenLock_.
  Children released_;
  std::shared_mutex childrenLock_;
  // Serialises adding a child (insert, link, start) with the snapshots that
  // start and stop walk, without holding the children lock across calls
  // into the child (which would invert the lock order of a child's stop).
  std::mutex membershipLock_;
  std::weak_ptr<Runnable> parent_;
  std::mutex parentLock_;  // leaf lock: only copies or replaces parent_
  std::vector<std::weak_ptr<detail::Runner>> descendantRunners_;
  std::mutex descendantRunnersLock_;
  // The runners that the last stop left running, for hasLiveThreads().
  RunnerList leftRunning_;
  std::mutex leftRunningLock_;  // leaf lock
  std::atomic<bool> stopFlag_{false};
  // Held by a stop throughout; a second stopper waits for it, bounded by its
  // own StopDeadlineScope, and requestStop() does not wait for it at all.
  std::timed_mutex stopLock_;
  std::mutex lifecycleLock_;
};

}  // namespace vantrel::threading
