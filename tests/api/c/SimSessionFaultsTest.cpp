// A sweeper, used through the exports against the simulated data server,
// whose module thread runs out of memory while it talks to the server, at
// any point of its step (in the middle of a reply too). The failure is
// reported, never as a lost connection, and the next execute brings the
// sweeper back with a working session: its sweep ends and hands over the
// subscribed samples. A session that the failure left out of step with the
// server's messages is closed by it and opened again by that execute, with
// the module's subscriptions made again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/c/SimFixture.hpp"
#include "api/c/ThreadCount.hpp"
#include "support/Eventually.hpp"
#include "support/FailingAllocations.hpp"

namespace vantrel {
namespace {

constexpr const char* kSample = "/dev1234/demods/0/sample";
// The thread of the implementation behind the sweeper facade (the facade's
// own thread ends after its setup).
constexpr const char* kSweepThread = "sweep";
constexpr const char* kSaveThread = "SaveBackgroundS";
constexpr const char* kConnectionLost = "lost its connection";

class SweeperSessionFaults : public testing::SimHandle {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToNewModelServer();
    ASSERT_EQ(vqAPIModCreate(handle_, &sweeper_, "sweep"), 0u) << lastError();
    ASSERT_EQ(vqAPIModSubscribe(handle_, sweeper_, kSample), 0u) << lastError();
    for (const auto& [path, value] :
         std::vector<std::pair<const char*, double>>{{"/start", 1000.0}, {"/stop", 10000.0}})
      ASSERT_EQ(vqAPIModSetDoubleData(handle_, sweeper_, path, value), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetIntegerData(handle_, sweeper_, "/samplecount", 5), 0u) << lastError();
  }
  void TearDown() override {
    testing::stopFailingAllocations();
    SimHandle::TearDown();
  }

  // A call's failure must never say that the connection was lost.
  void expectNoLostConnection(VQResult_enum result) {
    if (result == VQ_RESULT_SUCCESS) return;
    const std::string text = lastError();
    EXPECT_EQ(text.find(kConnectionLost), std::string::npos) << text;
  }

  bool finished() {
    std::int64_t value = 0;
    const VQResult_enum result = vqAPIModFinished(handle_, sweeper_, &value);
    expectNoLostConnection(result);
    return result == VQ_RESULT_SUCCESS && value == 1;
  }

  // Finished, or its thread ended (the failure is reported by a later call).
  bool sweepEnded() {
    return testing::eventually([&] { return finished() || !testing::threadNamedRuns(kSweepThread); });
  }

  // Executes, once more after a call that reported the failure, and waits
  // for the sweep to end; then a read hands over the samples swept.
  void sweepsWhole() {
    VQResult_enum result = vqAPIModExecute(handle_, sweeper_);
    expectNoLostConnection(result);
    if (result != VQ_RESULT_SUCCESS) result = vqAPIModExecute(handle_, sweeper_);
    ASSERT_EQ(result, VQ_RESULT_SUCCESS) << lastError();
    ASSERT_TRUE(testing::eventually([&] { return finished(); })) << "the sweep did not end";
    ASSERT_EQ(vqAPIModRead(handle_, sweeper_, ""), 0u) << lastError();
    char path[256];
    std::uint32_t valueType = 0;
    std::uint64_t chunks = 0;
    bool samples = false;
    while (vqAPIModNextNode(handle_, sweeper_, path, sizeof path, &valueType, &chunks) == 0) {
      samples = samples || (chunks > 0 && std::strstr(path, "sample") != nullptr);
    }
    EXPECT_TRUE(samples) << "the read brought no samples";
  }

  std::uint64_t sweeper_ = 0;
};

// Memory runs out on the sweep thread while it sweeps, until the thread has
// ended: wherever that is, in the middle of a reply too, the next execute
// brings the sweeper back. Rounds, since where the thread is when memory
// runs out is up to the machine.
TEST_F(SweeperSessionFaults, ASweepThreadOutOfMemoryIsWholeAgainAtTheNextExecute) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(vqAPIModSetIntegerData(handle_, sweeper_, "/endless", 1), 0u) << lastError();
    ASSERT_EQ(vqAPIModExecute(handle_, sweeper_), 0u) << lastError();
    double progress = 0.0;
    ASSERT_TRUE(testing::eventually([&] {
      return vqAPIModProgress(handle_, sweeper_, &progress) == 0 && progress > 0.0;
    })) << "the sweep did not start";
    testing::failAllocationsOfThreadsNamed(kSweepThread, testing::kEveryAllocation);
    ASSERT_TRUE(testing::eventually([] { return !testing::threadNamedRuns(kSweepThread); }))
        << "the sweep thread went on";
    testing::stopFailingAllocations();
    // The failure asked the whole module to stop: its save thread too, which
    // would otherwise hold the next stop of the module until its limit.
    EXPECT_TRUE(testing::eventually([] { return !testing::threadNamedRuns(kSaveThread); }))
        << "the save thread went on waiting";
    // The failure is reported once, by this call or the next.
    VQResult_enum result = vqAPIModSetIntegerData(handle_, sweeper_, "/endless", 0);
    expectNoLostConnection(result);
    if (result != VQ_RESULT_SUCCESS) result = vqAPIModSetIntegerData(handle_, sweeper_, "/endless", 0);
    ASSERT_EQ(result, VQ_RESULT_SUCCESS) << lastError();
    sweepsWhole();
    if (HasFatalFailure()) return;
  }
}

// One allocation of the sweep thread fails, the Nth of a sweep, for every N
// of the sweep (each a sweep and a repair sweep): the sweep ends or its
// failure is reported, and the next one sweeps whole. How many allocations a
// sweep makes depends a little on how its polls fall: counted once, the
// loop goes on past that count until a sweep made fewer.
TEST_F(SweeperSessionFaults, OneFailedAllocationAnywhereInASweepLeavesTheNextSweepWhole) {
  testing::countAllocationsOfThreadsNamed(kSweepThread);
  sweepsWhole();
  const std::uint64_t points = testing::allocationsOfNamedThreads();
  testing::stopFailingAllocations();
  ASSERT_GT(points, 100u);
  for (std::uint64_t n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of about " + std::to_string(points));
    const std::uint64_t failedBefore = testing::failedAllocations();
    testing::failOneAllocationOfThreadsNamed(kSweepThread, n);
    expectNoLostConnection(vqAPIModExecute(handle_, sweeper_));
    ASSERT_TRUE(sweepEnded()) << "the sweep neither ended nor failed";
    testing::stopFailingAllocations();
    const bool failed = testing::failedAllocations() != failedBefore;
    sweepsWhole();
    if (HasFatalFailure() || (!failed && n >= points)) return;
  }
}

}  // namespace
}  // namespace vantrel
