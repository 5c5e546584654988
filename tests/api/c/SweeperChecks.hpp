// A sweeper used through the exports against the simulated data server, for
// the programs that make its calls or its threads run out of memory
// (FailingAllocations): a short sweep of one demodulator's samples, and the
// checks that the sweeper is whole again after a failure (its sweep ends and
// a read hands over the samples swept).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "api/c/ModuleReads.hpp"
#include "api/c/SimFixture.hpp"
#include "api/c/ThreadCount.hpp"
#include "support/Eventually.hpp"
#include "support/FailingAllocations.hpp"

namespace vantrel::testing {

inline constexpr const char* kSweptDevice = "dev1234";
inline constexpr const char* kSweptSample = "/dev1234/demods/0/sample";
// The thread of the implementation behind the sweeper facade (the facade's
// own thread ends after its setup), and its save thread.
inline constexpr const char* kSweepThread = "sweep";
inline constexpr const char* kSweepSaveThread = "SaveBackgroundS";
inline constexpr const char* kConnectionLost = "lost its connection";

class SimSweeper : public SimHandle {
 protected:
  void TearDown() override {
    stopFailingAllocations();
    SimHandle::TearDown();
  }

  // Subscribes the sample (which chooses the device when no device is set
  // yet) and sets a short sweep.
  void configureSweep() {
    ASSERT_EQ(vqAPIModSubscribe(handle_, sweeper_, kSweptSample), 0u) << lastError();
    for (const auto& [path, value] :
         std::vector<std::pair<const char*, double>>{{"/start", 1000.0}, {"/stop", 10000.0}})
      ASSERT_EQ(vqAPIModSetDoubleData(handle_, sweeper_, path, value), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetIntegerData(handle_, sweeper_, "/samplecount", 5), 0u) << lastError();
  }

  // A sweeper made and configured; a fatal failure when any step fails.
  void createConfiguredSweeper() {
    ASSERT_EQ(vqAPIModCreate(handle_, &sweeper_, "sweep"), 0u) << lastError();
    configureSweep();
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
    return eventually([&] { return finished() || !threadNamedRuns(kSweepThread); });
  }

  // Waits for the sweep that runs to end; then a read hands over the
  // samples swept.
  void sweepEndsWithSamples() {
    ASSERT_TRUE(eventually([&] { return finished(); })) << "the sweep did not end";
    EXPECT_TRUE(readBringsChunksOf(handle_, sweeper_, "sample")) << "the read brought no samples: " << lastError();
  }

  // Executes, once more after a call that reported the failure, and waits
  // for the sweep to end with its samples.
  void sweepsWhole() {
    VQResult_enum result = vqAPIModExecute(handle_, sweeper_);
    expectNoLostConnection(result);
    if (result != VQ_RESULT_SUCCESS) result = vqAPIModExecute(handle_, sweeper_);
    ASSERT_EQ(result, VQ_RESULT_SUCCESS) << lastError();
    sweepEndsWithSamples();
  }

  // An endless sweep, executed and under way.
  void startEndlessSweep() {
    ASSERT_EQ(vqAPIModSetIntegerData(handle_, sweeper_, "/endless", 1), 0u) << lastError();
    ASSERT_EQ(vqAPIModExecute(handle_, sweeper_), 0u) << lastError();
    double progress = 0.0;
    ASSERT_TRUE(eventually([&] { return vqAPIModProgress(handle_, sweeper_, &progress) == 0 && progress > 0.0; }))
        << "the sweep did not start";
  }

  // Memory runs out on the sweep thread of an endless sweep until the thread
  // has ended; the failure is then reported (once, by the first of two sets
  // that end the endless sweeping), and the next execute starts the thread
  // again.
  void endSweepThreadForLackOfMemory() {
    startEndlessSweep();
    if (HasFatalFailure()) return;
    failAllocationsOfThreadsNamed(kSweepThread, kEveryAllocation);
    ASSERT_TRUE(eventually([] { return !threadNamedRuns(kSweepThread); })) << "the sweep thread went on";
    stopFailingAllocations();
    // The failure asked the whole module to stop: its save thread too, which
    // would otherwise hold the next stop of the module until its limit.
    EXPECT_TRUE(eventually([] { return !threadNamedRuns(kSweepSaveThread); })) << "the save thread went on waiting";
    VQResult_enum result = vqAPIModSetIntegerData(handle_, sweeper_, "/endless", 0);
    expectNoLostConnection(result);
    if (result != VQ_RESULT_SUCCESS) result = vqAPIModSetIntegerData(handle_, sweeper_, "/endless", 0);
    ASSERT_EQ(result, VQ_RESULT_SUCCESS) << lastError();
  }

  std::uint64_t sweeper_ = 0;
};

}  // namespace vantrel::testing
