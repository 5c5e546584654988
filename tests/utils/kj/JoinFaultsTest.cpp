// The joins of the event loop with memory running out on the loop's thread,
// one allocation at each point in turn: the join of several answers (of
// kernels, of the sets of a transaction) ends with the answers or with a
// failure it carries, and never ends the process (KJ hands the joined
// results on in a frame that is noexcept).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/FailingAllocations.hpp"
#include "utils/kj/ExecutionContext.hpp"
#include "utils/kj/Signals.hpp"

namespace vantrel::kj_asio {
namespace {

using utils::ts::ExceptionOr;

// Answers that arrive on later turns of the loop, as a kernel's do.
kj::Array<Hopefully<std::vector<std::string>>> threeAnswers() {
  auto answers = kj::heapArrayBuilder<Hopefully<std::vector<std::string>>>(3);
  for (int i = 0; i < 3; ++i) {
    answers.add(kj::evalLater([i] { return ExceptionOr<std::vector<std::string>>({"answer " + std::to_string(i)}); }));
  }
  return answers.finish();
}

// One join through its end: true with the three answers, false with a
// failure it carried (a rejected promise or an error in a result).
bool joinEnds(kj::WaitScope& ws) {
  try {
    kj::Array<ExceptionOr<std::vector<std::string>>> results = joinEach(threeAnswers()).wait(ws);
    if (results.size() != 3) return false;
    for (auto& result : results) {
      if (result.hasException()) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

TEST(JoinFaults, EveryAllocationOfAJoinFailedInTurnLeavesTheProcessRunning) {
  kj::Own<ThreadLocalExecutionContext> context = ThreadLocalExecutionContext::current();
  kj::WaitScope& ws = context->waitScope();
  testing::countAllocationsOfThisThread();
  ASSERT_TRUE(joinEnds(ws));
  const std::uint64_t points = testing::allocationsOfThisThread();
  ASSERT_GT(points, 0u);
  for (std::uint64_t point = 0; point < points; ++point) {
    SCOPED_TRACE("allocation " + std::to_string(point) + " of " + std::to_string(points) + " failed");
    testing::failOneAllocationOfThisThread(point);
    (void)joinEnds(ws);
    testing::stopFailingAllocations();
    // The loop serves the next join as ever.
    EXPECT_TRUE(joinEnds(ws));
  }
  EXPECT_GT(testing::failedAllocations(), 0u);
}

}  // namespace
}  // namespace vantrel::kj_asio
