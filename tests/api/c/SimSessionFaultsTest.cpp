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
#include <string>

#include "api/c/SweeperChecks.hpp"
#include "support/FailingAllocations.hpp"

namespace vantrel {
namespace {

using testing::kSweepThread;

class SweeperSessionFaults : public testing::SimSweeper {
 protected:
  void SetUp() override {
    SimSweeper::SetUp();
    connectToNewModelServer();
    createConfiguredSweeper();
  }
};

// Memory runs out on the sweep thread while it sweeps, until the thread has
// ended: wherever that is, in the middle of a reply too, the next execute
// brings the sweeper back. Rounds, since where the thread is when memory
// runs out is up to the machine.
TEST_F(SweeperSessionFaults, ASweepThreadOutOfMemoryIsWholeAgainAtTheNextExecute) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    endSweepThreadForLackOfMemory();
    if (HasFatalFailure()) return;
    sweepsWhole();
    if (HasFatalFailure()) return;
  }
}

// One allocation of the sweep thread fails, the Nth of a sweep, for each of
// the first 16 N and every other N after them over the whole sweep (each a
// sweep and a repair sweep; every N would take about a minute): the sweep
// ends or its failure is reported, and the next one sweeps whole. How many
// allocations a sweep makes depends a little on how its polls fall: counted
// once, the loop goes on past that count until a sweep made fewer.
TEST_F(SweeperSessionFaults, OneFailedAllocationAnywhereInASweepLeavesTheNextSweepWhole) {
  testing::countAllocationsOfThreadsNamed(kSweepThread);
  sweepsWhole();
  const std::uint64_t points = testing::allocationsOfNamedThreads();
  testing::stopFailingAllocations();
  ASSERT_GT(points, 100u);
  for (std::uint64_t n = 0;; n += n < 16 ? 1 : 2) {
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
