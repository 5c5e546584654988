// Small synchronisation helpers for the threading tests. Every wait is
// bounded so that a fault shows up as a failure, never as a hang.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "threading/ExceptionHandler.hpp"
#include "threading/Runnable.hpp"

namespace vantrel::threading::test {

constexpr auto kBoundedWait = std::chrono::seconds(20);

// A one-way signal with a count of how often it was raised.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  // True once opened at least `times` times; false after the time limit.
  bool waitFor(int times = 1, std::chrono::milliseconds limit = kBoundedWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return count_ >= times; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Keeps every exception handed to it and signals each arrival.
class RecordingHandler : public ExceptionHandler {
 public:
  void handle(std::exception_ptr exception) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      exceptions_.push_back(exception);
    }
    arrived.open();
  }
  std::vector<std::exception_ptr> exceptions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return exceptions_;
  }
  Gate arrived;

 private:
  std::mutex mutex_;
  std::vector<std::exception_ptr> exceptions_;
};

// A Runnable whose hooks are given as functions. Without a run function the
// loop idles in a short bounded wait, as a real worker waiting for work does.
class HookRunnable : public Runnable {
 public:
  HookRunnable(std::string name, ExceptionHandler& handler, std::uint64_t joinTimeoutMs = 5000,
               AfterJoinTimeout afterTimeout = AfterJoinTimeout::kRaise, std::uint64_t stopLimitMs = 0)
      : Runnable(std::move(name), handler, joinTimeoutMs, afterTimeout, stopLimitMs) {}

  std::function<void(HookRunnable&)> onSetup;
  std::function<void(HookRunnable&)> onRun;
  std::function<void(HookRunnable&)> onTeardown;
  // Run on the thread when a failure ended it (threadFailed).
  std::function<void(HookRunnable&)> onThreadFailed;
  // A worker whose failure ends its parent's loop (failureEndsParent).
  std::atomic<bool> endsParentOnFailure{false};
  Gate setupCalls;
  Gate runCalls;
  Gate teardownCalls;
  Gate prepareCalls;  // starts of a new thread (prepareStart)

  using Runnable::setPriority;

 protected:
  void prepareStart() override { prepareCalls.open(); }
  void setup() override {
    if (onSetup) onSetup(*this);
    setupCalls.open();
  }
  void run() override {
    runCalls.open();
    if (onRun) {
      onRun(*this);
    } else {
      idle_.waitFor(1, std::chrono::milliseconds(1));
    }
  }
  void teardown() override {
    if (onTeardown) onTeardown(*this);
    teardownCalls.open();
  }
  void threadFailed() override {
    if (onThreadFailed) onThreadFailed(*this);
  }
  bool failureEndsParent() const noexcept override { return endsParentOnFailure.load(); }

 private:
  Gate idle_;
};

// Runs both functions on threads of their own; false when they did not both
// end within the limit (the threads are then left behind, detached).
inline bool runConcurrently(std::function<void()> first, std::function<void()> second,
                            std::chrono::milliseconds limit = kBoundedWait) {
  auto done = std::make_shared<Gate>();
  std::thread a([first, done] {
    first();
    done->open();
  });
  std::thread b([second, done] {
    second();
    done->open();
  });
  const bool finished = done->waitFor(2, limit);
  if (finished) {
    a.join();
    b.join();
  } else {
    a.detach();
    b.detach();
  }
  return finished;
}

}  // namespace vantrel::threading::test
