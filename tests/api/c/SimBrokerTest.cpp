// A C API connection to an orchestrator: the automatic connection falls back
// from binmsg to the broker, which routes every path to the kernel that
// serves its device and polls their streams fairly.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "logging/LogCapture.hpp"
#include "sim/kernel/SimKernel.hpp"
#include "sim/orchestrator/SimOrchestrator.hpp"
#include "vqAPI.h"

namespace vantrel {
namespace {

using sim::OrchestratorAnswer;

class SimBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernelB.setNode("/dev5678/demods/0/rate", 5678.0);
    orchestrator.setSelf(OrchestratorAnswer::kernel(selfKernel.port(), 0x01));
    orchestrator.setDevice("DEV1234", OrchestratorAnswer::kernel(kernelA.port(), 0x0A));
    orchestrator.setDevice("DEV5678", OrchestratorAnswer::kernel(kernelB.port(), 0x0B));
    ASSERT_EQ(vqAPIInit(&handle), 0u);
  }
  void TearDown() override { EXPECT_EQ(vqAPIDestroy(handle), 0u); }

  std::string lastError() {
    char buffer[1024];
    EXPECT_EQ(vqAPIGetLastError(handle, buffer, sizeof buffer), 0u);
    return buffer;
  }

  testing::LogCapture log;
  sim::SimKernel selfKernel{{}};
  sim::SimKernel kernelA{{"dev1234"}};
  sim::SimKernel kernelB{{"dev5678"}};
  sim::SimOrchestrator orchestrator;
  VQConnectionProxy* handle = nullptr;
};

TEST_F(SimBrokerTest, ReadsAreRoutedToTheKernelOfTheirDevice) {
  ASSERT_EQ(vqAPIConnectEx(handle, "127.0.0.1", orchestrator.port(), VQ_API_LEVEL_6, nullptr), 0u) << lastError();
  EXPECT_EQ(log.count("Attempt to connect to 127.0.0.1:" + std::to_string(orchestrator.port()) +
                      " using the binmsg protocol failed. Attempting with the capnp protocol"),
            1u)
      << log.all();
  double value = 0;
  ASSERT_EQ(vqAPIGetValueD(handle, "/dev1234/demods/0/rate", &value), 0u) << lastError();
  EXPECT_EQ(value, 1674.1);
  ASSERT_EQ(vqAPIGetValueD(handle, "/dev5678/demods/0/rate", &value), 0u) << lastError();
  EXPECT_EQ(value, 5678.0);
  EXPECT_EQ(kernelA.record().getPaths.size(), 1u);
  EXPECT_EQ(kernelB.record().getPaths.size(), 1u);

  EXPECT_NE(vqAPIGetValueD(handle, "/foo/bar", &value), 0u);
  EXPECT_NE(lastError().find("No ClientConnection found for path /foo/bar"), std::string::npos) << lastError();
}

TEST_F(SimBrokerTest, PollAlternatesBetweenSubscribedPaths) {
  ASSERT_EQ(vqAPIConnectEx(handle, "127.0.0.1", orchestrator.port(), VQ_API_LEVEL_6, nullptr), 0u) << lastError();
  ASSERT_EQ(vqAPISubscribe(handle, "/dev1234/demods/0/rate"), 0u) << lastError();
  ASSERT_EQ(vqAPISubscribe(handle, "/dev5678/demods/0/rate"), 0u) << lastError();
  ASSERT_EQ(kernelA.stream("/dev1234/demods/0/rate", 3), 3u);
  ASSERT_EQ(kernelB.stream("/dev5678/demods/0/rate", 3), 3u);
  // Streamed calls are acknowledged by flow control, not by the client: a
  // read from each kernel, answered after the values it sent before, makes
  // sure they have all arrived.
  double value = 0;
  ASSERT_EQ(vqAPIGetValueD(handle, "/dev1234/demods/0/rate", &value), 0u);
  ASSERT_EQ(vqAPIGetValueD(handle, "/dev5678/demods/0/rate", &value), 0u);

  ::VQEvent* event = vqAPIAllocateEventEx();
  ASSERT_NE(event, nullptr);
  std::vector<std::string> paths;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(vqAPIPollDataEx(handle, event, 1000), 0u) << lastError();
    ASSERT_EQ(event->valueType, 32u);
    EXPECT_EQ(event->count, 3u);  // the three values of one path in one event
    paths.emplace_back(event->path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/DEV1234/DEMODS/0/RATE", "/DEV5678/DEMODS/0/RATE"}));
  ASSERT_EQ(vqAPIPollDataEx(handle, event, 0), 0u);
  EXPECT_EQ(event->count, 0u);
  vqAPIDeallocateEventEx(event);
}

// One kernel flooding the session with a huge batch does not stall the
// answers of another kernel, and every value of the flood is delivered.
TEST_F(SimBrokerTest, AFloodOnOneKernelDoesNotStallAnother) {
  ASSERT_EQ(vqAPIConnectEx(handle, "127.0.0.1", orchestrator.port(), VQ_API_LEVEL_6, nullptr), 0u) << lastError();
  ASSERT_EQ(vqAPISubscribe(handle, "/dev1234/demods/0/rate"), 0u) << lastError();
  constexpr std::uint32_t kFlood = 300000;
  std::size_t accepted = 0;
  std::thread flood([&] { accepted = kernelA.stream("/dev1234/demods/0/rate", kFlood, kFlood); });  // one call
  double value = 0;
  EXPECT_EQ(vqAPIGetValueD(handle, "/dev5678/demods/0/rate", &value), 0u) << lastError();
  EXPECT_EQ(value, 5678.0);
  flood.join();
  EXPECT_EQ(accepted, kFlood);

  ::VQEvent* event = vqAPIAllocateEventEx();
  ASSERT_NE(event, nullptr);
  std::uint64_t delivered = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (delivered < kFlood && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(vqAPIPollDataEx(handle, event, 1000), 0u) << lastError();
    if (event->count == 0) continue;
    EXPECT_STREQ(event->path, "/DEV1234/DEMODS/0/RATE");
    delivered += event->count;
  }
  EXPECT_EQ(delivered, kFlood);
  vqAPIDeallocateEventEx(event);
}

// A batch far larger than the slices the client files it in arrives whole
// and in the kernel's order: reading the batch once per slice would spend the
// message's traversal limit after about thirty slices.
TEST_F(SimBrokerTest, AHugeBatchArrivesWholeAndInOrder) {
  ASSERT_EQ(vqAPIConnectEx(handle, "127.0.0.1", orchestrator.port(), VQ_API_LEVEL_6, nullptr), 0u) << lastError();
  ASSERT_EQ(vqAPISubscribe(handle, "/dev1234/demods/0/rate"), 0u) << lastError();
  constexpr std::uint32_t kBatch = 2000000;
  // One call, whose return tells that the client took all of it. Two
  // million values take the client tens of seconds under the sanitizers on a
  // loaded machine: the bound only keeps a client that never answers from
  // hanging the test.
  constexpr std::chrono::minutes kAnswerBound{5};
  const auto outcome = kernelA.sendBatch("/dev1234/demods/0/rate", kBatch, kAnswerBound);
  EXPECT_EQ(outcome.accepted, 1u);
  for (const auto& refusal : outcome.refusals) ADD_FAILURE() << "the client failed the batch: " << refusal;

  ::VQEvent* event = vqAPIAllocateEventEx();
  ASSERT_NE(event, nullptr);
  struct Entry {
    std::uint64_t timestamp;
    double value;
  };
  std::uint64_t delivered = 0;
  std::uint64_t lastTimestamp = 0;
  std::uint64_t outOfOrder = 0;
  // The poll's own time-out ends the loop once nothing more comes.
  for (int idle = 0; delivered < kBatch && idle < 30;) {
    ASSERT_EQ(vqAPIPollDataEx(handle, event, 1000), 0u) << lastError();
    if (event->count == 0) {
      ++idle;
      continue;
    }
    ASSERT_EQ(event->valueType, 32u);
    ASSERT_STREQ(event->path, "/DEV1234/DEMODS/0/RATE");
    const auto* entries = static_cast<const Entry*>(event->value);
    for (std::uint32_t i = 0; i < event->count; ++i) {
      // The kernel stamps its values one tick apart: no gap, no reordering.
      if (delivered + i > 0 && entries[i].timestamp != lastTimestamp + 1) ++outOfOrder;
      lastTimestamp = entries[i].timestamp;
      if (entries[i].value != 1674.1) ++outOfOrder;
    }
    delivered += event->count;
  }
  EXPECT_EQ(delivered, kBatch);
  EXPECT_EQ(outOfOrder, 0u);
  EXPECT_EQ(log.count("streamed values"), 0u) << log.all();  // nothing dropped
  vqAPIDeallocateEventEx(event);
}

}  // namespace
}  // namespace vantrel
