#include "threading/Runnable.hpp"

#include <pthread.h>
#include <sched.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception_ptr.hpp>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "threading/Runner.hpp"

namespace vantrel::threading {

void setPriorityOfCurrentThread(int priority) {
  int policy = 0;
  sched_param param{};
  switch (priority) {
    case 0:
    case 1:
      policy = SCHED_OTHER;
      param.sched_priority = 0;
      break;
    case 2:
      policy = SCHED_FIFO;
      param.sched_priority = 50;
      break;
    default: return;
  }
  const int rc = pthread_setschedparam(pthread_self(), policy, &param);
  if (rc != 0) VQ_THROW(VQException(std::system_category().message(rc)));
}

namespace {

// The deadline of the innermost StopDeadlineScope open on this thread.
thread_local std::chrono::steady_clock::time_point tStopDeadline = std::chrono::steady_clock::time_point::max();
// How many scopes are open on this thread, and when the outermost opened.
thread_local int tStopScopeDepth = 0;
thread_local std::chrono::steady_clock::time_point tStopScopeOpened{};

}  // namespace

StopDeadlineScope::StopDeadlineScope(std::chrono::steady_clock::time_point deadline) noexcept
    : previous_(tStopDeadline) {
  tStopDeadline = std::min(previous_, deadline);
  if (tStopScopeDepth++ == 0) tStopScopeOpened = std::chrono::steady_clock::now();
}

StopDeadlineScope::~StopDeadlineScope() {
  tStopDeadline = previous_;
  --tStopScopeDepth;
}

std::chrono::steady_clock::time_point StopDeadlineScope::openedAt() noexcept {
  return tStopScopeDepth > 0 ? tStopScopeOpened : std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point StopDeadlineScope::current() noexcept { return tStopDeadline; }

std::chrono::steady_clock::time_point StopDeadlineScope::afterMs(std::uint64_t ms) noexcept {
  return detail::deadlineAfterMs(ms);
}

Runnable::Runnable(std::string name, ExceptionHandler& handler, std::uint64_t joinTimeoutMs,
                   AfterJoinTimeout afterTimeout, std::uint64_t stopLimitMs)
    : name_(std::move(name)),
      handler_(handler),
      joinTimeoutMs_(joinTimeoutMs),
      afterTimeout_(afterTimeout),
      stopLimitMs_(stopLimitMs) {}

Runnable::~Runnable() {
  // A view: a copy of the name would take memory outside the try.
  const std::string_view shown = name_.empty() ? std::string_view("Runnable") : std::string_view(name_);
  try {
    try {
      Runnable::stop();
    } catch (const JoinTimeoutException&) {
      LogRecord(logging::debug) << shown << " failed to join its children.";
    }
    LogRecord(logging::trace) << shown << " exiting.";
  } catch (...) {}
  // Children and the Runner are released with the members; the Runner's
  // destructor does not wait for a thread that is still stuck.
}

std::shared_ptr<Runnable> Runnable::parent() {
  std::lock_guard<std::mutex> lock(parentLock_);
  return parent_.lock();
}

std::shared_ptr<detail::Runner> Runnable::currentRunner() {
  std::lock_guard<std::mutex> lock(runnerLock_);
  return runner_;
}

void Runnable::start() {
  if (stopFlag_.load()) return;
  std::lock_guard<std::mutex> lifecycle(lifecycleLock_);
  // A stop request that came while this call waited for the lock wins.
  if (stopFlag_.load()) return;
  startWithLifecycleHeld();
}

void Runnable::startWithLifecycleHeld() {
  // Only start paths start threads, and they hold the lifecycle lock: no
  // thread can start between this test and the start below.
  if (!runnerActive()) prepareStart();
  std::weak_ptr<detail::Runner> started;
  {
    std::lock_guard<std::mutex> runnerLock(runnerLock_);
    if (!runner_) {
      std::shared_ptr<Runnable> self = shared_from_this();  // std::bad_weak_ptr when not shared-owned
      runner_ = std::make_shared<detail::Runner>(self, name_, joinTimeoutMs_.load(), handler_);
    }
    runner_->start();
    started = runner_;
  }
  for (auto& [address, child] : childrenSnapshot()) child->start();
  if (auto owner = parent()) owner->registerDescendantRunner(started);
}

Runnable::Children Runnable::childrenSnapshot() {
  std::lock_guard<std::mutex> membership(membershipLock_);
  std::shared_lock<std::shared_mutex> lock(childrenLock_);
  return children_;
}

std::shared_ptr<Runnable> Runnable::childAfter(Runnable* previous) noexcept {
  std::lock_guard<std::mutex> membership(membershipLock_);
  std::shared_lock<std::shared_mutex> lock(childrenLock_);
  const auto it = previous == nullptr ? children_.begin() : children_.upper_bound(previous);
  return it == children_.end() ? nullptr : it->second;
}

void Runnable::registerDescendantRunner(const std::weak_ptr<detail::Runner>& runner) {
  std::lock_guard<std::mutex> lock(descendantRunnersLock_);
  descendantRunners_.push_back(runner);
  if (auto owner = parent()) owner->registerDescendantRunner(runner);
}

void Runnable::requestStop() {
  if (stopFlag_.load()) return;
  // Keeps this object alive until the locks below are released even when the
  // parent held its last owner.
  std::shared_ptr<Runnable> keepAlive = weak_from_this().lock();
  std::exception_ptr childFailure;
  {
    std::unique_lock<std::timed_mutex> stopLock(stopLock_, std::try_to_lock);
    if (!stopLock.owns_lock()) return;
    std::lock_guard<std::mutex> lifecycle(lifecycleLock_);
    stopFlag_.store(true);
    // A child whose request reports a failure is asked all the same: so are
    // the children after it, and this runnable's own thread. The children
    // are walked one at a time, not from a copy of the map: a request may
    // come from a thread that ended for lack of memory, and a copy that
    // failed would leave every child running, asked by nobody.
    Runnable* previous = nullptr;
    while (std::shared_ptr<Runnable> child = childAfter(previous)) {
      previous = child.get();
      try {
        child->requestStop();
      } catch (...) {
        if (!childFailure) childFailure = std::current_exception();
      }
    }
    if (auto runner = currentRunner()) runner->finish();
    detachFromParent(true);
  }
  if (childFailure) std::rethrow_exception(childFailure);
}

bool Runnable::parentAskedToStop() {
  auto owner = parent();
  return owner && owner->stopFlag_.load();
}

bool Runnable::threadsEnded() {
  if (runnerActive()) return false;
  {
    std::lock_guard<std::mutex> lock(leftRunningLock_);
    for (const auto& runner : leftRunning_) {
      if (runner->isThreadActive()) return false;
    }
  }
  {
    std::lock_guard<std::mutex> lock(descendantRunnersLock_);
    for (const auto& weak : descendantRunners_) {
      if (auto runner = weak.lock(); runner && runner->isThreadActive()) return false;
    }
  }
  Children children = childrenSnapshot();
  {
    std::shared_lock<std::shared_mutex> lock(childrenLock_);
    for (const auto& entry : released_) children.insert(entry);
  }
  // Children that ran before they were added are no registered descendants.
  for (auto& [address, child] : children) {
    if (!child->threadsEnded()) return false;
  }
  return true;
}

void Runnable::detachFromParent(bool released) {
  if (auto owner = parent()) {
    owner->removeChild(this, released);
    std::lock_guard<std::mutex> lock(parentLock_);
    parent_.reset();
  }
  Children dropped;
  {
    std::unique_lock<std::shared_mutex> lock(childrenLock_);
    if (released) {
      // Children that did not detach themselves (another thread stops
      // them) wait for this runnable's stop like the others.
      released_.merge(children_);
      children_.clear();
    } else {
      dropped.swap(children_);
    }
  }
  // Children whose last owner was this map are destroyed here, outside the
  // children lock, since their own stop removes them from this map.
}

void Runnable::removeChild(Runnable* child, bool released) {
  std::shared_ptr<Runnable> dropped;
  std::unique_lock<std::shared_mutex> lock(childrenLock_);
  auto it = children_.find(child);
  if (it != children_.end()) {
    if (released) {
      released_.insert_or_assign(child, it->second);
    } else {
      dropped = std::move(it->second);
    }
    children_.erase(it);
  }
  // A child stopped for good is no longer waiting for this runnable's stop.
  if (!released) {
    if (auto r = released_.find(child); r != released_.end()) {
      if (!dropped) dropped = std::move(r->second);
      released_.erase(r);
    }
  }
  lock.unlock();
}

Runnable::Children Runnable::takeReleased() {
  Children taken;
  std::unique_lock<std::shared_mutex> lock(childrenLock_);
  taken.swap(released_);
  return taken;
}

void Runnable::stop() {
  std::shared_ptr<Runnable> keepAlive = weak_from_this().lock();
  stopFlag_.store(true);
  std::unique_lock<std::timed_mutex> stopLock(stopLock_, std::try_to_lock);
  if (!stopLock.owns_lock()) {
    // Another stopper is waiting for this very thread: do not wait for it.
    auto runner = currentRunner();
    if (runner && runner->isCurrentThread()) return;
    // Another thread stops it (a module that restarts an inner one may wait
    // there for a thread stuck on the server): that stop has bounds of its
    // own, but a call with a deadline waits for it only until then.
    const auto deadline = StopDeadlineScope::current();
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      stopLock.lock();
    } else if (!stopLock.try_lock_until(deadline)) {
      VQ_THROW(JoinTimeoutException("Stopping " + name_ + " timed out: another thread is still stopping it."));
    }
  }
  std::string errors;
  {
    std::lock_guard<std::mutex> lifecycle(lifecycleLock_);
    // The call that stops this runnable began stopping then (this stop may
    // come late in it, after the others of the call).
    const auto start = StopDeadlineScope::openedAt();
    // The caller's deadline, and under kWaitUntilEnded the stop's own limit.
    auto deadline = StopDeadlineScope::current();
    if (afterTimeout_ == AfterJoinTimeout::kWaitUntilEnded) {
      deadline = std::min(deadline, detail::deadlineAfterMs(stopLimitMs_.load()));
    }
    // Every join below, those of the children's stops included, ends by it.
    const StopDeadlineScope scope(deadline);
    RunnerList late;
    joinOwnRunner(errors, late);
    stopChildren(errors, late);
    joinDescendantRunners(errors, late);
    if (afterTimeout_ == AfterJoinTimeout::kWaitUntilEnded) waitUntilEnded(errors, late, start, deadline);
    {
      std::lock_guard<std::mutex> lock(leftRunningLock_);
      leftRunning_.clear();
      for (auto& runner : late) {
        if (runner->isThreadActive()) leftRunning_.push_back(std::move(runner));
      }
    }
    detachFromParent(false);
    stopFlag_.store(false);
  }
  checkTimeoutError(errors);
}

bool Runnable::hasLiveThreads() {
  if (runnerActive()) return true;
  std::lock_guard<std::mutex> lock(leftRunningLock_);
  for (const auto& runner : leftRunning_) {
    if (runner->isThreadActive()) return true;
  }
  return false;
}

void Runnable::joinOwnRunner(std::string& errors, RunnerList& late) {
  auto runner = currentRunner();
  if (!runner) return;
  try {
    runner->finishAndJoin();
  } catch (const JoinTimeoutException& e) {
    errors += e.what();
    late.push_back(std::move(runner));
  }
}

void Runnable::stopChildren(std::string& errors, RunnerList& late) {
  Children children = childrenSnapshot();
  // Children asked to stop are stopped for good too: their threads are
  // joined and their stop marks withdrawn, so a start can take them again.
  children.merge(takeReleased());
  for (auto& [address, child] : children) {
    try {
      child->stop();
    } catch (const JoinTimeoutException& e) {
      errors += e.what();
      // A child that was running before it was added is no registered descendant.
      if (auto runner = child->currentRunner()) late.push_back(std::move(runner));
    }
  }
}

void Runnable::joinDescendantRunners(std::string& errors, RunnerList& late) {
  std::lock_guard<std::mutex> lock(descendantRunnersLock_);
  for (const auto& weak : descendantRunners_) {
    if (auto runner = weak.lock()) {
      try {
        runner->join();
      } catch (const JoinTimeoutException& e) {
        errors += e.what();
        late.push_back(std::move(runner));
      }
    }
  }
  descendantRunners_.clear();
}

void Runnable::waitUntilEnded(std::string& errors, const RunnerList& late, std::chrono::steady_clock::time_point start,
                              std::chrono::steady_clock::time_point deadline) {
  if (errors.empty()) return;
  LogRecord(logging::warning) << errors << " Waiting until the threads of " << name_ << " have ended.";
  // Each was asked to finish; the same runner may be listed twice. A step
  // blocked in a system call may never end: the wait has the stop's bound.
  bool allEnded = true;
  for (const auto& runner : late) allEnded = runner->joinUntil(deadline) && allEnded;
  if (allEnded) {
    errors.clear();
    return;
  }
  // The bound is the stop limit, or less when the call that stops this
  // runnable had less time left.
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(deadline, start) - start);
  LogRecord(logging::error) << "The threads of " << name_ << " did not end within " << bound.count()
                            << " ms of the stop; they are left running.";
}

// The queries read the runner through its own lock only: the thread itself
// asks them while stop() holds the lifecycle lock and joins it, and taking
// that lock here would hold the join until its time-out.
bool Runnable::hasThrown() {
  auto runner = currentRunner();
  return runner && runner->hasThrown();
}

bool Runnable::isStopping() {
  auto runner = currentRunner();
  return runner ? runner->isFinishing() : stopFlag_.load();
}

bool Runnable::isThreadActive() { return runnerActive(); }

bool Runnable::runnerActive() {
  auto runner = currentRunner();
  return runner && runner->isThreadActive();
}

void Runnable::finishLoop() {
  std::lock_guard<std::mutex> lock(runnerLock_);
  if (runner_) runner_->finish();
}

void Runnable::addChild(std::shared_ptr<Runnable> child) {
  if (!child || child.get() == this || stopFlag_.load()) return;
  // The children lock is held only for the insertion: a child that is being
  // stopped holds its lifecycle lock while it removes itself from this map,
  // so linking and starting it happen outside that lock. The membership lock
  // keeps start and stop of this Runnable from walking the children between
  // the insertion and the start of the new child.
  std::lock_guard<std::mutex> membership(membershipLock_);
  if (stopFlag_.load()) return;
  std::shared_ptr<Runnable> entry;
  {
    std::unique_lock<std::shared_mutex> lock(childrenLock_);
    auto [it, inserted] = children_.try_emplace(child.get(), child);
    entry = it->second;
  }
  setThisAsParentOf(*entry);
  // Same order as the child's own stop (its lifecycle lock, then this map):
  // a stop that removed the child meanwhile wins, and the child stays stopped.
  std::lock_guard<std::mutex> childLifecycle(entry->lifecycleLock_);
  bool stillChild = false;
  {
    std::shared_lock<std::shared_mutex> lock(childrenLock_);
    auto it = children_.find(entry.get());
    stillChild = it != children_.end() && it->second == entry;
  }
  if (stillChild && !entry->runnerActive() && !entry->stopFlag_.load()) entry->startWithLifecycleHeld();
}

void Runnable::setThisAsParentOf(Runnable& child) {
  std::shared_ptr<Runnable> self = weak_from_this().lock();
  if (!self) VQ_THROW(VQException("Attempt to add a child Runnable from parent's ctor"));
  std::lock_guard<std::mutex> lock(child.parentLock_);
  child.parent_ = self;
}

void Runnable::setPriority(int priority) {
  try {
    if (currentRunner()) setPriorityOfCurrentThread(priority);
  } catch (const std::exception& e) {
    LogRecord(logging::debug) << "Failed to change priority of runnable " << name_ << ": " << e.what();
  } catch (...) {
    LogRecord(logging::debug) << "Failed to change priority of runnable " << name_ << ".";
  }
}

void Runnable::translateRethrow(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const VQIOException& io) {
    VQ_THROW(VQDeviceException(io.what()) << boost::errinfo_nested_exception(boost::current_exception()));
  }
}

void Runnable::dump(std::ostream& os) {
  const std::ios_base::fmtflags saved = os.flags();
  os << std::boolalpha;
  os << "-- Runnable Log Data Start --------------------------"
     << "\nRunnable:       " << name_ << "\nChildren:       ";
  {
    std::shared_lock<std::shared_mutex> lock(childrenLock_);
    os << children_.size();
  }
  os << "\nStatus:  Threw: " << hasThrown() << "\n       Stopped: " << isStopping()
     << "\n       Running: " << isThreadActive() << "\n-- Runnable Log Data End   --------------------------";
  os.flags(saved);
}

}  // namespace vantrel::threading
