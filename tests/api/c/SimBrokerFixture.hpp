// A handle and a simulated orchestrator with the session's own kernel and two
// device kernels, dev1234 on kernel A and dev5678 on kernel B, used through
// the exported C calls only. A kernel can be killed: its process is gone and
// its connections close. Once started, a feeder streams the sampled nodes of
// every device of the kernels still alive, on the device clock, as devices
// do.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/LogCapture.hpp"
#include "sim/kernel/SimKernel.hpp"
#include "sim/orchestrator/SimOrchestrator.hpp"
#include "vqAPI.h"

namespace vantrel::testing {

class SimBrokerHandle : public ::testing::Test {
 protected:
  // The sampled nodes every simulated device streams.
  static constexpr const char* kAuxIn = "/auxins/0/values/0";
  static constexpr const char* kPidValue = "/pids/0/stream/value";

  void SetUp() override {
    kernelB->setNode("/dev5678/demods/0/rate", 5678.0);
    orchestrator->setSelf(sim::OrchestratorAnswer::kernel(selfKernel->port(), 0x01));
    orchestrator->setDevice("DEV1234", sim::OrchestratorAnswer::kernel(kernelA->port(), 0x0A));
    orchestrator->setDevice("DEV5678", sim::OrchestratorAnswer::kernel(kernelB->port(), 0x0B));
    ASSERT_EQ(vqAPIInit(&handle), 0u);
  }
  void TearDown() override {
    stopFeeding();
    if (handle != nullptr) {
      EXPECT_EQ(vqAPIDestroy(handle), 0u);
    }
  }

  VQResult_enum connect() { return vqAPIConnectEx(handle, "127.0.0.1", orchestrator->port(), VQ_API_LEVEL_6, nullptr); }

  std::string lastError() {
    char buffer[1024];
    EXPECT_EQ(vqAPIGetLastError(handle, buffer, sizeof buffer), 0u);
    return buffer;
  }

  // The address under which the session knows the kernel.
  static std::string address(const sim::SimKernel& kernel) { return "127.0.0.1:" + std::to_string(kernel.port()); }

  // The kernel's process ends: nothing of it is left, its connections close.
  void kill(std::unique_ptr<sim::SimKernel>& kernel) {
    std::lock_guard<std::mutex> lock(feedMutex_);
    kernel.reset();
  }
  void killEverything() {
    std::lock_guard<std::mutex> lock(feedMutex_);
    orchestrator.reset();
    kernelA.reset();
    kernelB.reset();
    selfKernel.reset();
  }

  // Streams both sampled nodes of every device at `rate` values per second,
  // gathered into a call every 10 ms, until the test ends or the kernel is
  // killed.
  void startFeeding(double rate) {
    const auto perTurn = static_cast<std::size_t>(std::max(1.0, rate / 100.0));
    const auto spacing = static_cast<std::uint64_t>(sim::SimKernel::kClockHz / rate);
    feeder_ = std::thread([this, perTurn, spacing] {
      auto next = std::chrono::steady_clock::now();
      for (std::uint64_t turn = 0; !stopFeeding_.load(); ++turn) {
        {
          std::lock_guard<std::mutex> lock(feedMutex_);
          for (auto* kernel : {kernelA.get(), kernelB.get()}) {
            if (kernel == nullptr) continue;
            for (const auto& device : kernel->devices()) {
              for (const char* node : {kAuxIn, kPidValue}) {
                const std::string path = "/" + device + node;
                kernel->setNode(path, std::sin(0.1 * static_cast<double>(turn)));
                kernel->stream(path, perTurn, sim::SimKernel::kValuesPerCall, spacing);
              }
            }
          }
        }
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stopFeeding() {
    stopFeeding_.store(true);
    if (feeder_.joinable()) feeder_.join();
  }

  LogCapture log;
  std::unique_ptr<sim::SimKernel> selfKernel = std::make_unique<sim::SimKernel>(std::vector<std::string>{});
  std::unique_ptr<sim::SimKernel> kernelA = std::make_unique<sim::SimKernel>(std::vector<std::string>{"dev1234"});
  std::unique_ptr<sim::SimKernel> kernelB = std::make_unique<sim::SimKernel>(std::vector<std::string>{"dev5678"});
  std::unique_ptr<sim::SimOrchestrator> orchestrator = std::make_unique<sim::SimOrchestrator>();
  VQConnectionProxy* handle = nullptr;

 private:
  std::mutex feedMutex_;  // the feeder streams only to kernels that are alive
  std::atomic<bool> stopFeeding_{false};
  std::thread feeder_;
};

}  // namespace vantrel::testing
