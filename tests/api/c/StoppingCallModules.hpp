// Modules for tests of the calls that stop modules (clear, disconnect,
// reconnect, destroy), registered on a handle as the factory registers a
// module, whatever the session runs over: held ones that keep a call waiting
// until the test lets them go (one of them busy inside a queued write), and
// ones whose step or child thread failed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "api/c/RegisteredTestModule.hpp"
#include "api/common/VQException.hpp"
#include "modules/core/TestModule.hpp"
#include "support/Eventually.hpp"
#include "threading/BoundedWait.hpp"
#include "threading/Runnable.hpp"
#include "vqAPI.h"

namespace vantrel::testing {

// A wait for queued writes that takes its whole limit, stretched until the
// test opens it: a caller that waits for this module's queue waits as long
// as the test likes. A wait of no time passes at once, as any wait does.
class HeldQueueWait final : public threading::BoundedWait {
 public:
  bool waitFor(std::condition_variable&, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds limit,
               const std::function<bool()>& done) override {
    if (limit <= std::chrono::nanoseconds::zero() || done()) return done();
    lock.unlock();
    {
      std::unique_lock<std::mutex> gate(mutex_);
      opened_.wait_for(gate, 2 * kEventBound, [this] { return open_; });
    }
    lock.lock();
    return done();
  }
  void open() {
    {
      std::lock_guard<std::mutex> gate(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// A child thread that does not end when asked, as a save thread blocked in
// a write to a stalled share, until the test releases it.
class HeldThread final : public threading::Runnable {
 public:
  explicit HeldThread(threading::ExceptionHandler& handler) : Runnable("held save", handler, 1) {}
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};

 protected:
  void run() override {
    entered.store(true);
    (void)eventually([this] { return release.load(); }, 2 * kEventBound);
    finishLoop();
  }
};

// A child thread whose first step fails, as a worker that met a failure.
class FailingThread final : public threading::Runnable {
 public:
  explicit FailingThread(threading::ExceptionHandler& handler) : Runnable("failing worker", handler, 1) {}

 protected:
  void run() override { VQ_THROW(VQException("worker failure")); }
};

// The modules of one handle: call add() with ASSERT_NO_FATAL_FAILURE. The
// held ones are let go by release() (also at destruction); the failed ones
// are handed to the test's list of modules that must go at once.
class StoppingCallModules {
 public:
  static constexpr std::uint64_t kHeldQueueHandle = 0xFFFF000000000011ull;
  static constexpr std::uint64_t kHeldChildHandle = 0xFFFF000000000012ull;
  static constexpr std::uint64_t kFailedOnceHandle = 0xFFFF000000000013ull;
  static constexpr std::uint64_t kFailedChildHandle = 0xFFFF000000000014ull;
  static constexpr std::uint64_t kBusyWriteHandle = 0xFFFF000000000015ull;

  ~StoppingCallModules() { release(); }

  // A module whose step is blocked (it never applies its queue) with a
  // queued write, and whose callers' wait for that write lasts until the
  // test opens it; and a healthy module with a child thread that does not
  // end.
  void addHeld(VQConnectionProxy& proxy, std::uint16_t port) {
    heldQueue_ = registerTestModule(proxy, port, kHeldQueueHandle,
                                    [this](TestModule& m, threading::ExceptionCarrier&, ClientSession&) {
                                      m.useBoundedWait(queueWait_);
                                      m.firstStepHook = [this] {
                                        stepEntered_.store(true);
                                        (void)eventually([this] { return stepRelease_.load(); }, 2 * kEventBound);
                                      };
                                    });
    ASSERT_TRUE(eventually([this] { return stepEntered_.load(); }));
    heldQueue_->setDouble("/start", 3.0);
    registerTestModule(proxy, port, kHeldChildHandle,
                       [this](TestModule& m, threading::ExceptionCarrier& carrier, ClientSession&) {
                         heldThread_ = std::make_shared<HeldThread>(carrier);
                         m.addChild(heldThread_);
                       });
    ASSERT_TRUE(eventually([this] { return heldThread_->entered.load(); }));
  }

  // A module whose thread is inside a queued write whose handler waits, as
  // one that asks a stalled server, until the test releases it. Its stop
  // limit is stopLimitMs when that is not 0.
  void addBusy(VQConnectionProxy& proxy, std::uint16_t port, std::uint64_t stopLimitMs = 0) {
    auto busy =
        registerTestModule(proxy, port, kBusyWriteHandle,
                           [write = write_, stopLimitMs](TestModule& m, threading::ExceptionCarrier&, ClientSession&) {
                             if (stopLimitMs != 0) m.setStopLimitMs(stopLimitMs);
                             // The state is shared: a module given up may outlive this object.
                             m.countWriteHook = [write] {
                               write->entered.store(true);
                               (void)eventually([&] { return write->release.load(); }, 2 * kEventBound);
                               write->left.store(true);
                             };
                           });
    busy_ = busy;
    busy->setInt("/count", 1);
    ASSERT_TRUE(eventually([this] { return write_->entered.load(); }));
  }

  // A module whose step failed (not started again since) and a module whose
  // child thread failed: their threads ended, or some of them did. Their
  // failures wait in the connection's carrier for the next module call.
  void addFailed(VQConnectionProxy& proxy, std::uint16_t port, std::vector<std::weak_ptr<threading::Runnable>>& into) {
    auto failedOnce = registerTestModule(proxy, port, kFailedOnceHandle,
                                         [](TestModule& m, threading::ExceptionCarrier&, ClientSession&) {
                                           m.firstStepHook = [] { VQ_THROW(VQException("step failure")); };
                                         });
    ASSERT_TRUE(eventually([&] { return !failedOnce->isThreadActive(); }));
    std::shared_ptr<FailingThread> worker;
    auto failedChild =
        registerTestModule(proxy, port, kFailedChildHandle,
                           [&worker](TestModule& m, threading::ExceptionCarrier& carrier, ClientSession&) {
                             worker = std::make_shared<FailingThread>(carrier);
                             m.addChild(worker);
                           });
    ASSERT_TRUE(eventually([&] { return !worker->isThreadActive(); }));
    into.push_back(failedOnce);
    into.push_back(failedChild);
  }

  // The held-queue module has been asked to stop (its writes never applied).
  bool queueModuleAsked() const { return heldQueue_ && heldQueue_->stopRequested(); }

  // The busy module's thread is still inside its write: only release() lets
  // it out.
  bool busyInsideWrite() const { return write_->entered.load() && !write_->left.load(); }
  // The busy module has been asked to stop.
  bool busyModuleAsked() const {
    const auto busy = busy_.lock();
    return busy && busy->stopRequested();
  }
  // Not kept alive here: it goes once the registry (or, given up, the list
  // of given-up modules) lets it go.
  std::weak_ptr<threading::Runnable> busyModule() const { return busy_; }

  void release() {
    write_->release.store(true);
    queueWait_.open();
    stepRelease_.store(true);
    if (heldThread_) heldThread_->release.store(true);
  }

 private:
  HeldQueueWait queueWait_;
  std::atomic<bool> stepEntered_{false};
  std::atomic<bool> stepRelease_{false};
  std::shared_ptr<TestModule> heldQueue_;
  std::shared_ptr<HeldThread> heldThread_;
  struct BusyWrite {
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
    std::atomic<bool> release{false};
  };
  std::shared_ptr<BusyWrite> write_ = std::make_shared<BusyWrite>();
  std::weak_ptr<TestModule> busy_;
};

// True once every module of the list has been freed.
inline bool allGone(const std::vector<std::weak_ptr<threading::Runnable>>& modules) {
  for (const auto& module : modules) {
    if (!module.expired()) return false;
  }
  return true;
}

}  // namespace vantrel::testing
