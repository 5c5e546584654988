// A sweeper's calls through the exports against the simulated data server,
// each with one allocation of the calling thread failing, for every
// allocation the call makes in turn: its create, the "device" set that makes
// its implementation and starts the implementation's thread, its execute,
// the execute that starts an ended module thread again, its clear, and the
// destruction of a handle whose sweeper sweeps. Whatever allocation fails,
// the process lives (the loop goes on), the call returns in its bounds, it
// either did its work or reported the failure with a text, and the sweeper
// is brought back whole: a failed step can be repeated, and the next execute
// sweeps and hands over the samples swept.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "api/c/SweeperChecks.hpp"
#include "api/c/ThreadCount.hpp"
#include "support/Eventually.hpp"
#include "support/FailingAllocations.hpp"

namespace vantrel {
namespace {

using testing::kSweepThread;

class SweeperCallFaults;

// One operation of the table: what it needs first (on a connected handle),
// the call made with one allocation failing, and what must hold after it,
// given its result.
struct SweeperCall {
  const char* name;
  void (*prepare)(SweeperCallFaults&);
  VQResult_enum (*call)(SweeperCallFaults&);
  void (*bringBack)(SweeperCallFaults&, VQResult_enum);
  // Whether a failure of the call leaves a last-error text (a destroy has
  // no handle left to hold one, or is refused as for a foreign handle).
  bool failureHasText = true;
  // Whether the call takes memory on the calling thread at all (an execute
  // of a module with no writes queued hands its command over without).
  bool allocates = true;
  // Past the first kDensePoints, every stride-th point only (a full loop of
  // the call would take over a minute).
  std::uint64_t stride = 1;
};
constexpr std::uint64_t kDensePoints = 16;
void PrintTo(const SweeperCall& c, std::ostream* os) { *os << c.name; }

class SweeperCallFaults : public testing::SimSweeper, public ::testing::WithParamInterface<SweeperCall> {
 public:
  using SimSweeper::configureSweep;
  using SimSweeper::createConfiguredSweeper;
  using SimSweeper::endSweepThreadForLackOfMemory;
  using SimSweeper::handle_;
  using SimSweeper::lastError;
  using SimSweeper::server_;
  using SimSweeper::sweepEndsWithSamples;
  using SimSweeper::sweeper_;
  using SimSweeper::sweepsWhole;

  void SetUp() override {
    SimSweeper::SetUp();
    connectToNewModelServer();
  }

  // A failed call says why.
  void expectReported(VQResult_enum result) {
    if (result != VQ_RESULT_SUCCESS) {
      EXPECT_NE(lastError(), "") << "failure " << result << " without a text";
    }
  }

  // The sweeper of the iteration before goes; its threads with it.
  void clearSweeper() {
    if (sweeper_ == 0) return;
    ASSERT_EQ(vqAPIModClear(handle_, sweeper_), 0u) << lastError();
    sweeper_ = 0;
    ASSERT_TRUE(testing::eventually([] { return !testing::threadNamedRuns(kSweepThread); }))
        << "the cleared sweeper's thread went on";
  }

  // A sweeper whose endless sweep runs; the one before is cleared.
  void sweepingSweeper() {
    clearSweeper();
    createConfiguredSweeper();
    if (!HasFatalFailure()) startEndlessSweep();
  }

  // The handle's sweeper was removed: its handle names nothing, its thread
  // has ended, and a new sweeper on the handle sweeps whole.
  void removedAndANewOneSweeps(std::uint64_t removed) {
    std::int64_t value = 0;
    EXPECT_NE(vqAPIModFinished(handle_, removed, &value), 0u) << "the cleared handle still names a module";
    ASSERT_TRUE(testing::eventually([] { return !testing::threadNamedRuns(kSweepThread); }))
        << "the removed sweeper's thread went on";
    sweeper_ = 0;
    createConfiguredSweeper();
    if (!HasFatalFailure()) sweepsWhole();
  }

  // Threads of the process before the call under test.
  std::size_t threadsBefore = 0;
  // The module handle the call under test was made on.
  std::uint64_t calledOn = 0;
};

const SweeperCall kSweeperCalls[] = {
    {"Create",
     [](SweeperCallFaults& t) {
       t.clearSweeper();
       t.threadsBefore = testing::processThreadCount();
     },
     [](SweeperCallFaults& t) { return vqAPIModCreate(t.handle_, &t.sweeper_, "sweep"); },
     [](SweeperCallFaults& t, VQResult_enum result) {
       if (result != VQ_RESULT_SUCCESS) {
         // A local allocation failure, in its own words, never a server
         // that is not running (the module's session connects inside).
         const std::string text = t.lastError();
         EXPECT_EQ(result, VQ_RESULT_ALLOCATION_FAILED) << text;
         EXPECT_EQ(text.find("server is running"), std::string::npos) << text;
         EXPECT_EQ(t.sweeper_, 0u) << "a failed create wrote a handle";
         // Nothing of the failed module is left running.
         EXPECT_TRUE(testing::waitForThreadCountAtMost(t.threadsBefore)) << testing::processThreadCount();
         ASSERT_EQ(vqAPIModCreate(t.handle_, &t.sweeper_, "sweep"), 0u) << t.lastError();
       }
       t.configureSweep();
       if (!t.HasFatalFailure()) t.sweepsWhole();
     }},
    {"Execute",
     [](SweeperCallFaults& t) {
       if (t.sweeper_ == 0) t.createConfiguredSweeper();
     },
     [](SweeperCallFaults& t) { return vqAPIModExecute(t.handle_, t.sweeper_); },
     [](SweeperCallFaults& t, VQResult_enum result) {
       // A success is one with its sweep.
       if (result == VQ_RESULT_SUCCESS) t.sweepEndsWithSamples();
       if (!t.HasFatalFailure()) t.sweepsWhole();
     },
     true, false},
    {"Clear",
     [](SweeperCallFaults& t) {
       t.sweepingSweeper();
       t.calledOn = t.sweeper_;
     },
     [](SweeperCallFaults& t) { return vqAPIModClear(t.handle_, t.sweeper_); },
     [](SweeperCallFaults& t, VQResult_enum result) {
       // A failed clear is repeated; it removes the module then.
       if (result != VQ_RESULT_SUCCESS) {
         ASSERT_EQ(vqAPIModClear(t.handle_, t.calledOn), 0u) << t.lastError();
       }
       t.removedAndANewOneSweeps(t.calledOn);
     }},
    {"Destroy",
     [](SweeperCallFaults& t) {
       if (t.handle_ == nullptr) {
         ASSERT_EQ(vqAPIInit(&t.handle_), 0u);
         ASSERT_EQ(vqAPIConnect(t.handle_, "127.0.0.1", t.server_->port()), 0u) << t.lastError();
         t.sweeper_ = 0;
       }
       t.sweepingSweeper();
     },
     [](SweeperCallFaults& t) { return vqAPIDestroy(t.handle_); },
     [](SweeperCallFaults& t, VQResult_enum result) {
       // A failed destroy leaves the handle as it was, to be destroyed again.
       if (result != VQ_RESULT_SUCCESS) {
         t.expectReported(result);
         ASSERT_EQ(vqAPIDestroy(t.handle_), 0u);
       }
       t.handle_ = nullptr;
       EXPECT_TRUE(testing::eventually([] { return !testing::threadNamedRuns(kSweepThread); }))
           << "the destroyed handle's sweeper went on";
     },
     false},
    {"SetDevice",
     [](SweeperCallFaults& t) {
       t.clearSweeper();
       if (!t.HasFatalFailure()) {
         ASSERT_EQ(vqAPIModCreate(t.handle_, &t.sweeper_, "sweep"), 0u) << t.lastError();
       }
     },
     [](SweeperCallFaults& t) { return vqAPIModSetString(t.handle_, t.sweeper_, "/device", testing::kSweptDevice); },
     [](SweeperCallFaults& t, VQResult_enum result) {
       if (result != VQ_RESULT_SUCCESS) {
         ASSERT_EQ(vqAPIModSetString(t.handle_, t.sweeper_, "/device", testing::kSweptDevice), 0u) << t.lastError();
       }
       t.configureSweep();
       if (!t.HasFatalFailure()) t.sweepsWhole();
       // An implementation whose thread did not start takes the value when
       // its thread runs: read once the sweep has run.
       char device[64] = {};
       std::int32_t length = 0;
       ASSERT_EQ(vqAPIModGetString(t.handle_, t.sweeper_, "/device", device, &length, sizeof device), 0u)
           << t.lastError();
       EXPECT_STREQ(device, testing::kSweptDevice);
     },
     true, true, 3},
    {"Restart",
     [](SweeperCallFaults& t) {
       if (t.sweeper_ == 0) t.createConfiguredSweeper();
       if (!t.HasFatalFailure()) t.endSweepThreadForLackOfMemory();
     },
     [](SweeperCallFaults& t) { return vqAPIModExecute(t.handle_, t.sweeper_); },
     [](SweeperCallFaults& t, VQResult_enum result) {
       if (result == VQ_RESULT_SUCCESS) t.sweepEndsWithSamples();
       if (!t.HasFatalFailure()) t.sweepsWhole();
     }},
};

// Fails the Nth allocation of the calling thread within the call, for N from
// 0 until the call makes fewer than N + 1 allocations (each N, or past the
// first ones each stride-th); after each, the operation's checks.
TEST_P(SweeperCallFaults, EachAllocationOfTheCallFailedInTurn) {
  const SweeperCall& op = GetParam();
  std::uint64_t n = 0;
  for (;; n += n < kDensePoints ? 1 : op.stride) {
    SCOPED_TRACE(std::string(op.name) + ", allocation " + std::to_string(n));
    op.prepare(*this);
    if (HasFatalFailure()) return;
    const std::uint64_t failedBefore = testing::failedAllocations();
    testing::failOneAllocationOfThisThread(n);
    const VQResult_enum result = op.call(*this);
    testing::stopFailingAllocations();
    const bool failed = testing::failedAllocations() != failedBefore;
    if (op.failureHasText) {
      expectReported(result);
      expectNoLostConnection(result);
    }
    op.bringBack(*this, result);
    if (HasFatalFailure() || !failed) break;
  }
  RecordProperty("points", std::to_string(n));
  if (op.allocates) {
    EXPECT_GT(n, 0u) << "the call made no allocation to fail";
  }
}

INSTANTIATE_TEST_SUITE_P(Sweeper, SweeperCallFaults, ::testing::ValuesIn(kSweeperCalls),
                         [](const ::testing::TestParamInfo<SweeperCall>& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel
