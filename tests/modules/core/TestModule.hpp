// A small module over BasicCoreModule that exercises the whole base: a few
// parameters of every kind, hooks a test can make fail or reject, internal
// subscriptions driven through parameters (so they run on the module thread
// like a real module's), and a measurement that counts streamed samples.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/common/VQException.hpp"
#include "modules/core/BasicCoreModule.hpp"
#include "threading/SharedMaker.hpp"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"
#include "vqInterface/vqCore/session/CommandProcessor.hpp"

namespace vantrel::testing {

class TestModule : public BasicCoreModule, public SharedMaker<TestModule> {
 public:
  struct UnsubscribeCall {
    std::string signal;
    bool withInfo = false;
    int kind = 0;
  };

  TestModule(threading::ExceptionCarrier& carrier, ClientSession& session, std::string name = "sweep")
      : BasicCoreModule(std::move(name), carrier, session, "/tmp/vq-test-module", "") {
    ModuleParamFactory factory = paramFactory();
    start_ = factory.makeParam<ModuleParamDouble>("start", 1.0);
    factory.makeParam<ModuleParamDouble>("stop", 2.0);
    count_ = factory.makeParam<ModuleParamInt>("count", 0, nullptr, [this] {
      if (countWriteHook) countWriteHook();
    });
    factory.makeParam<ModuleParamString>("save/directory", "");
    factory.makeParam<ModuleParamString>("save/filename", "");
    factory.makeParam<ModuleParamInt>("save/fileformat", 0);
    result_ = factory.makeParam<ModuleParamInt>("result", 0, nullptr, ModuleParam::Callback{},
                                                ModuleParamLimits<std::int64_t>{}, module_param_flags::kReadOnly);
    vector_ = factory.makeParam<ModuleParamVector<double>>("vector", std::vector<double>{});
    factory.makeParam<ModuleParamInt>("samplestofinish", 0, bindTo(samplesToFinish_));
    // Internal subscriptions, applied on the module thread by the set task.
    internalSubscribe_ = factory.makeParam<ModuleParamString>("internal/subscribe", "", nullptr, [this] {
      applySubscribe(internalSubscribe_->get(), kInternalSubscription);
    });
    internalUnsubscribe_ = factory.makeParam<ModuleParamString>("internal/unsubscribe", "", nullptr, [this] {
      applyUnsubscribe(internalUnsubscribe_->get(), kInternalSubscription);
    });
  }

  // --- test controls (set before the thread starts) ---
  std::function<void()> resetStateHook;
  std::function<void()> onFinishHook;
  // Returns false to reject a signal.
  std::function<bool(const ModuleSignal&)> acceptSignal;
  // Run inside the subscription hooks (module thread), as a module that
  // subscribes or releases nodes of its own there (through holdOwn and
  // releaseOwn).
  std::function<void(const ModuleSignal&, int kind)> subscribeHook;
  std::function<void(const ModuleSignal&, int kind)> unsubscribeHook;

  // Run on the module thread by every applied write of "count", inside the
  // batch of queued writes: a write as slow as the test makes it, as one
  // whose handler waits on a stalled server.
  std::function<void()> countWriteHook;
  // The module's steps block (before processCommands) until it is stopped.
  std::atomic<bool> blockUntilStop{false};
  // Run once, on the module thread, at the start of the first step: a step
  // as slow as the test makes it.
  std::function<void()> firstStepHook;
  // The steps after the hook do nothing (no commands taken, nothing served).
  std::atomic<bool> idleSteps{false};
  // Every step sets "vector" itself (module thread), to 10 and 3000
  // elements in turn, each element the vector's length: a module that
  // updates a vector of its own while the caller reads it.
  std::atomic<bool> resizeVectorEachStep{false};
  // Reads are handed to the module thread (requestTransfer), as real modules
  // do, instead of being answered on the caller's thread.
  std::atomic<bool> readsThroughTheThread{false};
  // The limit of a read handed to the module thread.
  static constexpr std::chrono::seconds kReadLimit{8};

  // Run by a save on the caller's thread, with the file name it was given.
  std::function<void(const std::string&)> saveHook;
  // Triggers taken (the caller's thread).
  int triggerCount() const { return triggers_.load(); }

  // The module's own subscription work; module thread only (the hooks above).
  void holdOwn(const std::string& path) { applySubscribe(path, kInternalSubscription); }
  void releaseOwn(const std::string& path) { applyUnsubscribe(path, kInternalSubscription); }

  void markUnfinished() { finished_.store(false); }
  void markFinished() { finished_.store(true); }
  int resetCount() const { return resetCount_.load(); }

  // Signal modes by "path|signal", as of the end of the last step.
  std::map<std::string, int> signalModes() {
    std::lock_guard<std::mutex> lock(recordMutex_);
    return modes_;
  }
  std::vector<UnsubscribeCall> unsubscribeCalls() {
    std::lock_guard<std::mutex> lock(recordMutex_);
    return unsubscribeCalls_;
  }
  // Waits, bounded, until the measurement has finished; true when it has.
  bool waitMeasurementDone(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(recordMutex_);
    return measured_.wait_for(lock, limit, [this] { return measurementDone_; });
  }
  std::uint64_t samplesSeen() const { return samplesSeen_.load(); }
  double doProgress() override { return finished_.load() ? 1.0 : 0.0; }

  using BasicCoreModule::stopRequested;

 protected:
  void run() override {
    if (firstStepHook) std::exchange(firstStepHook, nullptr)();
    if (idleSteps.load()) return;
    if (resizeVectorEachStep.load()) {
      const std::size_t n = ++ownVectorSets_ % 2 == 0 ? 10 : 3000;
      vector_->set(std::vector<double>(n, static_cast<double>(n)), false);
    }
    if (blockUntilStop.load()) {
      std::unique_lock<std::mutex> lock(recordMutex_);
      while (!stopRequested()) measured_.wait_for(lock, std::chrono::milliseconds(1));
      return;
    }
    processCommands();
    serveTransfer([this](CoreNodeTree& target) {
      std::lock_guard<std::mutex> state(stateMutex_);
      for (const auto& [path, node] : data_) target[path] = node;
    });
    snapshotSignals();
    if (!signalTable().empty() && session().isConnected()) {
      CoreNodeTree polled;
      session().pollAndAppend(2, polled, static_cast<std::int32_t>(poll_flags::kDetect), 0.002);
      std::uint64_t samples = 0;
      for (const auto& [path, node] : polled) {
        if (node) samples += node->chunkCount() > 0 ? 1 : 0;
      }
      if (!polled.empty()) {
        std::lock_guard<std::mutex> state(stateMutex_);
        for (auto& [path, node] : polled) data_[path] = node;
      }
      samplesSeen_ += samples;
      measure(samples);
      return;
    }
    // Idle pacing of the module loop (not of the test).
    std::unique_lock<std::mutex> lock(recordMutex_);
    measured_.wait_for(lock, std::chrono::milliseconds(1));
  }

  void readSpecifics(CoreNodeTree& nodes) override {
    if (readsThroughTheThread.load()) {
      if (stopRequested() || isStopping()) return;
      const bool served = requestTransfer(nodes, kReadLimit);
      if (!served && !stopRequested() && !isStopping()) VQ_THROW(VQAPIException("Timeout during read."));
      return;
    }
    std::lock_guard<std::mutex> state(stateMutex_);
    for (const auto& [path, node] : data_) nodes[path] = node;
  }

  void doTrigger() override { ++triggers_; }
  void saveSpecifics(const std::string& fileName) override {
    if (saveHook) saveHook(fileName);
  }

  void resetState() override {
    ++resetCount_;
    measuredSamples_ = 0;
    if (resetStateHook) resetStateHook();
  }

  void onFinish() override {
    if (onFinishHook) onFinishHook();
  }

  std::optional<std::shared_ptr<ModuleSigInfo>> onSubscribe(const ModuleSignal& signal, int kind) override {
    if (subscribeHook) subscribeHook(signal, kind);
    if (acceptSignal && !acceptSignal(signal)) return std::nullopt;
    return BasicCoreModule::onSubscribe(signal, kind);
  }

  void onUnsubscribe(const ModuleSignal& signal, const std::shared_ptr<ModuleSigInfo>& info, int kind) override {
    {
      std::lock_guard<std::mutex> lock(recordMutex_);
      unsubscribeCalls_.push_back({signal.toString(), info != nullptr, kind});
    }
    if (unsubscribeHook) unsubscribeHook(signal, kind);
  }

 private:
  void snapshotSignals() {
    std::map<std::string, int> modes;
    for (const auto& [path, entry] : signalTable()) {
      modes[path] = -1;  // the entry itself
      for (const auto& [signal, subscription] : entry.signals) modes[path + "|" + signal] = subscription.mode;
    }
    std::lock_guard<std::mutex> lock(recordMutex_);
    modes_ = std::move(modes);
  }

  // Counts polls that brought data while a measurement runs; finishes after
  // samplestofinish of them and publishes the count as the result.
  void measure(std::uint64_t samples) {
    if (finished_.load() || samplesToFinish_ <= 0) return;
    measuredSamples_ += static_cast<std::int64_t>(samples);
    if (measuredSamples_ < samplesToFinish_) return;
    result_->assign(measuredSamples_);
    finished_.store(true);
    std::lock_guard<std::mutex> lock(recordMutex_);
    measurementDone_ = true;
    measured_.notify_all();
  }

  std::shared_ptr<ModuleParamDouble> start_;
  std::shared_ptr<ModuleParamInt> count_;
  std::shared_ptr<ModuleParamInt> result_;
  std::shared_ptr<ModuleParamVector<double>> vector_;
  std::uint64_t ownVectorSets_ = 0;  // module thread
  std::shared_ptr<ModuleParamString> internalSubscribe_;
  std::shared_ptr<ModuleParamString> internalUnsubscribe_;
  std::int64_t samplesToFinish_ = 0;
  std::int64_t measuredSamples_ = 0;
  std::atomic<int> resetCount_{0};
  std::atomic<int> triggers_{0};
  std::atomic<std::uint64_t> samplesSeen_{0};
  CoreNodeTree data_;  // guarded by stateMutex_
  std::mutex recordMutex_;
  std::condition_variable measured_;
  bool measurementDone_ = false;
  std::map<std::string, int> modes_;
  std::vector<UnsubscribeCall> unsubscribeCalls_;
};

// Passes every time limit at once: the condition is checked, and when it does
// not hold the limit counts as passed. Records the limits asked for.
class VirtualTimeWait final : public threading::BoundedWait {
 public:
  bool waitFor(std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::nanoseconds limit,
               const std::function<bool()>& done) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      limits_.push_back(limit);
    }
    return done();
  }
  std::vector<std::chrono::nanoseconds> limits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return limits_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> limits_;
};

}  // namespace vantrel::testing
