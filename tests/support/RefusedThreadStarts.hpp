// Thread starts refused as the system refuses them at the process's thread
// limit (std::system_error with EAGAIN), while an instance is alive: it
// installs itself as the process's thread starter and puts the system's back
// when it goes. It refuses either every start of the runners of one name, or
// exactly one start (the Nth from its making) of any runner. It can also hold
// one thread at its very beginning, before its runnable's set-up.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "threading/ThreadStarter.hpp"

namespace vantrel::testing {

// Names the one start to refuse, counted from the starter's making: of
// every start, or (onTheMakingThread) only of those asked for on the thread
// that made the starter (the others start and are not counted).
struct OnlyStart {
  int index;
  bool onTheMakingThread = false;
};

class RefusedThreadStarts final : public threading::ThreadStarter {
 public:
  // runnerName: the runnable whose thread starts are refused (its whole name).
  explicit RefusedThreadStarts(std::string runnerName) : runnerName_(std::move(runnerName)) {
    threading::useThreadStarter(this);
  }
  // Refuses only the start numbered only.index (0 is the next one) of any
  // runner; refusedRunner() names the runner it was for.
  explicit RefusedThreadStarts(OnlyStart only)
      : onlyIndex_(only.index),
        countedThread_(only.onTheMakingThread ? std::this_thread::get_id() : std::thread::id()) {
    threading::useThreadStarter(this);
  }
  // A thread it holds goes on.
  ~RefusedThreadStarts() override {
    release();
    threading::useThreadStarter(nullptr);
  }
  RefusedThreadStarts(const RefusedThreadStarts&) = delete;
  RefusedThreadStarts& operator=(const RefusedThreadStarts&) = delete;

  std::thread start(const std::string& runnerName, std::packaged_task<void()> body) override {
    const bool countedHere = countedThread_ == std::thread::id() || countedThread_ == std::this_thread::get_id();
    const int number = countedHere ? starts_.fetch_add(1) : -1;
    const bool refuse = onlyIndex_ >= 0 ? number == onlyIndex_ : runnerName == runnerName_;
    if (refusing_.load() && refuse) {
      // Orders events, no oracle: a caller's command made meanwhile is
      // posted before the refusal ends the thread that asked for the start.
      std::this_thread::sleep_for(refusalDelay_.load());
      if (onlyIndex_ >= 0) {
        const std::lock_guard<std::mutex> lock(mutex_);
        refusedRunner_ = runnerName;
      }
      if (std::this_thread::get_id() != makingThread_) {
        const std::lock_guard<std::mutex> lock(mutex_);
        refusedOnOtherThreads_.fetch_add(1);
        refusedElsewhere_.notify_all();
      }
      refused_.fetch_add(1);
      throw std::system_error(EAGAIN, std::generic_category());
    }
    // The thread may outlive this starter: it counts its start and end in
    // the shared state, in a slot made here (its end allocates nothing).
    Counts* slot = nullptr;
    bool held = false;
    {
      const std::lock_guard<std::mutex> lock(threads_->mutex);
      slot = &threads_->byRunner[runnerName];
      ++slot->started;
      held = threads_->holding && runnerName == threads_->heldRunner;
      if (held) threads_->holding = false;
    }
    std::packaged_task<void()> counted([shared = threads_, slot, held, body = std::move(body)]() mutable {
      if (held) {
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->heldWaits = true;
        shared->changed.notify_all();
        shared->changed.wait_for(lock, kHoldLimit, [&] { return shared->released; });
      }
      body();
      const std::lock_guard<std::mutex> lock(shared->mutex);
      ++slot->ended;
    });
    std::thread started;
    try {
      started = threading::systemThreadStarter().start(runnerName, std::move(counted));
    } catch (...) {
      const std::lock_guard<std::mutex> lock(threads_->mutex);
      --slot->started;
      throw;
    }
    if (std::this_thread::get_id() == makingThread_) {
      // Orders events, no oracle (see waitAfterStarting).
      std::unique_lock<std::mutex> lock(mutex_);
      if (!waitAfter_.empty() && runnerName == waitAfter_) {
        refusedElsewhere_.wait_for(lock, kHoldLimit, [&] { return refusedOnOtherThreads_.load() > 0; });
      }
    }
    return started;
  }
  // Threads of the runners of this name started since the making whose
  // body has returned.
  int ended(const std::string& runnerName) const { return countsOf(runnerName).ended; }
  // Threads of the runners of this name started since the making whose
  // body has not returned yet.
  int running(const std::string& runnerName) const {
    const Counts counts = countsOf(runnerName);
    return counts.started - counts.ended;
  }
  // Starts asked for since the making (refused ones included; only those
  // of the making thread where OnlyStart says so).
  int starts() const noexcept { return starts_.load(); }
  // The runner whose start was refused in the only-start form (empty before).
  std::string refusedRunner() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return refusedRunner_;
  }
  // Each refusal comes `delay` after its start was asked for.
  void delayRefusals(std::chrono::milliseconds delay) noexcept { refusalDelay_.store(delay); }
  // From now on a start of a runner of this name asked for on the thread
  // that made the starter returns only once a start was refused on another
  // thread (waiting for it up to 30 s): the thread started, which asks for
  // a refused start, meets the refusal before the test's call goes on.
  void waitAfterStarting(std::string runnerName) {
    const std::lock_guard<std::mutex> lock(mutex_);
    waitAfter_ = std::move(runnerName);
  }
  // Threads start again (the refusals are counted still).
  void allow() noexcept { refusing_.store(false); }
  // The starts this starter refuses are refused again (after allow()).
  void refuse() noexcept { refusing_.store(true); }
  // The next thread that starts for a runner of this name waits at its very
  // beginning (before its runnable's set-up) until release(), or for 30 s.
  void holdNext(std::string runnerName) {
    const std::lock_guard<std::mutex> lock(threads_->mutex);
    threads_->heldRunner = std::move(runnerName);
    threads_->holding = true;
  }
  // Whether the held thread has started and waits (up to 30 s for it).
  bool threadIsHeld() const {
    std::unique_lock<std::mutex> lock(threads_->mutex);
    return threads_->changed.wait_for(lock, kHoldLimit, [&] { return threads_->heldWaits; });
  }
  // The held thread goes on (also one that has not started yet).
  void release() {
    const std::lock_guard<std::mutex> lock(threads_->mutex);
    threads_->released = true;
    threads_->changed.notify_all();
  }
  int refused() const noexcept { return refused_.load(); }
  // The refusals met on threads other than the one that made the starter:
  // for a test that makes its calls there, those its own calls did not meet
  // (each ended the thread that asked instead).
  int refusedOnOtherThreads() const noexcept { return refusedOnOtherThreads_.load(); }

 private:
  const std::string runnerName_;
  const int onlyIndex_ = -1;
  // The thread whose starts alone are counted; none: every thread's.
  const std::thread::id countedThread_;
  const std::thread::id makingThread_ = std::this_thread::get_id();
  std::atomic<bool> refusing_{true};
  std::atomic<std::chrono::milliseconds> refusalDelay_{std::chrono::milliseconds(0)};
  std::atomic<int> refused_{0};
  std::atomic<int> refusedOnOtherThreads_{0};  // changed under mutex_
  std::condition_variable refusedElsewhere_;
  std::string waitAfter_;  // under mutex_; empty: no wait
  std::atomic<int> starts_{0};
  mutable std::mutex mutex_;
  std::string refusedRunner_;
  static constexpr std::chrono::seconds kHoldLimit{30};
  struct Counts {
    int started = 0;
    int ended = 0;
  };
  // What the threads started through it share with it (they may outlive it).
  struct Threads {
    std::mutex mutex;
    std::map<std::string, Counts> byRunner;
    // The hold of one thread (holdNext); under mutex.
    std::condition_variable changed;
    std::string heldRunner;
    bool holding = false;
    bool heldWaits = false;
    bool released = false;
  };
  const std::shared_ptr<Threads> threads_ = std::make_shared<Threads>();

  Counts countsOf(const std::string& runnerName) const {
    const std::lock_guard<std::mutex> lock(threads_->mutex);
    const auto it = threads_->byRunner.find(runnerName);
    return it == threads_->byRunner.end() ? Counts{} : it->second;
  }
};

}  // namespace vantrel::testing
