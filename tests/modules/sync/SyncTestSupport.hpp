// The multi-device sync module against the simulated data server: a clock
// that passes the module's pauses in virtual time, and a fixture that starts
// a server with a group of devices and the module on group 0.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modules/core/ModuleSimSession.hpp"
#include "modules/sync/MultiDeviceSyncModule.hpp"
#include "modules/sync/SyncSession.hpp"
#include "sim/SimServer.hpp"
#include "support/Eventually.hpp"
#include "threading/ExceptionCarrier.hpp"

namespace vantrel::testing {

// Pauses take no real time. Tracks the virtual time a pass spends outside
// the pause that ends every pass (the 10 ms polls of a claim count as ends
// too), and can hold one chosen pause until the module is asked to stop.
class VirtualSyncClock final : public SyncClock {
 public:
  bool pause(std::chrono::milliseconds duration, const std::function<bool()>& interrupted) override {
    // The pause at the end of a pass, busy or idle.
    if (duration == MultiDeviceSyncModule::kPassPause || duration == MultiDeviceSyncModule::kIdlePause) {
      inPassMs_ = 0;
    } else {
      inPassMs_ += duration.count();
      longestPassMs_.store(std::max(longestPassMs_.load(), inPassMs_));
    }
    if (shouldHold(duration)) {
      held_.store(true);
      // Bounded: a module that never stops fails the test instead of hanging it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!(interrupted && interrupted()) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    std::this_thread::yield();
    return !(interrupted && interrupted());
  }

  // Holds the first pause of that duration taken while when() is true, until
  // the module is asked to stop (when() runs on the module thread).
  void holdWhen(std::chrono::milliseconds duration, std::function<bool()> when) {
    std::lock_guard lock(mutex_);
    holdDuration_ = duration;
    holdWhen_ = std::move(when);
  }
  bool held() const { return held_.load(); }
  // The longest virtual time one pass spent in pauses of its own.
  std::int64_t longestPassMs() const { return longestPassMs_.load(); }

 private:
  bool shouldHold(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    if (held_.load() || !holdWhen_ || duration != holdDuration_ || !holdWhen_()) return false;
    return true;
  }

  std::int64_t inPassMs_ = 0;  // module thread only
  std::atomic<std::int64_t> longestPassMs_{0};
  std::mutex mutex_;
  std::chrono::milliseconds holdDuration_{-1};
  std::function<bool()> holdWhen_;
  std::atomic<bool> held_{false};
};

struct SyncDevice {
  std::string serial;
  std::string type;
  std::int64_t timeOffset = 0;
};

inline sim::SimConfig syncConfig(const std::vector<SyncDevice>& devices, double clockbase = 60e6) {
  sim::SimConfig config;
  config.manualClock = true;
  config.clockbase = clockbase;
  config.mds.enabled = true;
  for (const SyncDevice& d : devices) {
    sim::DeviceSetup setup;
    setup.serial = d.serial;
    setup.type = d.type;
    setup.timeOffsetTicks = d.timeOffset;
    config.devices.push_back(setup);
  }
  return config;
}

class SyncModuleTest : public ::testing::Test {
 protected:
  ~SyncModuleTest() override {
    if (module_) module_->stop();
    module_.reset();
    session_.reset();
    if (server_) server_->stop();
  }

  // Starts the server and the module (not yet executed).
  void startWith(const sim::SimConfig& config) {
    server_ = std::make_unique<sim::SimServer>(config);
    server_->start();
    session_ = makeSyncSession(server_->port(), config.tq2Mode ? 1 : 5);
    session_->connect();
    module_ = MultiDeviceSyncModule::create(carrier_, *session_, std::string(), std::string());
    module_->useClock(clock_);
    module_->start();
  }

  // A fresh server and module, for tables of cases.
  void restartWith(const sim::SimConfig& config) {
    module_->stop();
    module_.reset();
    session_.reset();
    server_->stop();
    startWith(config);
  }

  // Group 0, the devices text and start 1, then execute.
  void startSync(const std::string& devices, std::int64_t group = 0) {
    module_->setInt("/group", group);
    module_->setString("/devices", devices);
    module_->setInt("/start", 1);
    module_->execute();
  }

  bool waitFor(const std::function<bool()>& condition) { return testing::eventually(condition); }
  bool waitForStatus(std::int64_t status) {
    return waitFor([&] { return module_->getInt("/status") == status; });
  }
  // The failure path has run: status -1, "start" back to 0, the group released.
  bool waitForFailure() {
    return waitFor(
        [&] { return module_->getInt("/status") == -1 && module_->getInt("/start") == 0 && groupInt("locked") == 0; });
  }

  std::string message() { return module_->getString("/message"); }
  std::int64_t groupInt(const std::string& leaf) {
    return server_->integerValue("/vq/mds/groups/0/" + leaf).value_or(-99);
  }
  std::int64_t deviceInt(const std::string& path) { return server_->integerValue(path).value_or(-99); }

  // Integer (or double) values written by clients to one path, in order.
  std::vector<std::int64_t> writes(const std::string& path) {
    std::vector<std::int64_t> values;
    for (const auto& w : server_->writeLog().entries()) {
      if (w.path == path && w.session != 0) values.push_back(w.integer);
    }
    return values;
  }
  std::vector<double> doubleWrites(const std::string& path) {
    std::vector<double> values;
    for (const auto& w : server_->writeLog().entries()) {
      if (w.path == path && w.session != 0) values.push_back(w.real);
    }
    return values;
  }
  // Paths of the client writes of the value to paths that end with the leaf, in order.
  std::vector<std::string> writtenPaths(const std::string& leaf, std::int64_t value) {
    std::vector<std::string> paths;
    for (const auto& w : server_->writeLog().entries()) {
      if (w.session != 0 && w.integer == value && w.path.size() >= leaf.size() &&
          w.path.compare(w.path.size() - leaf.size(), leaf.size(), leaf) == 0) {
        paths.push_back(w.path);
      }
    }
    return paths;
  }

  VirtualSyncClock clock_;
  threading::ExceptionCarrier carrier_{1024};
  std::unique_ptr<sim::SimServer> server_;
  std::unique_ptr<ClientSession> session_;
  std::shared_ptr<MultiDeviceSyncModule> module_;
};

}  // namespace vantrel::testing
