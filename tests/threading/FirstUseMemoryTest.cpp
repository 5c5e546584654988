// The process-wide state that noexcept calls and a thread's failure path make
// on their first use, met with memory already exhausted (a thread that ends
// because its allocations fail may be the first to get there): each is made
// without the heap and the process goes on. And the carrier that takes such
// a thread's failure, when it has no memory left to keep it. The faults come
// from this program's own allocator (FailingAllocations).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/common/ErrorCodes.hpp"
#include "api/common/ResultCode.hpp"
#include "modules/sync/SyncClock.hpp"
#include "support/FailingAllocations.hpp"
#include "threading/BoundedWait.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "threading/ThreadActivity.hpp"
#include "threading/ThreadStarter.hpp"
#include "vqInterface/vqCore/node/CopyOnWriteVector.hpp"

namespace vantrel::threading {
namespace {

struct FirstUse {
  const char* name;
  void (*use)();
};
void PrintTo(const FirstUse& f, std::ostream* os) { *os << f.name; }

const FirstUse kFirstUses[] = {
    {"SignalActivity", [] { signalActivity(); }},
    {"ActivityCount", [] { (void)activityCount(); }},
    {"WaitForActivity", [] { (void)waitForActivity(activityCount() + 1, std::chrono::steady_clock::now()); }},
    {"ThreadStarter", [] { (void)currentThreadStarter(); }},
    {"BoundedWait", [] { (void)steadyBoundedWait(); }},
    {"SyncClock", [] { (void)steadySyncClock(); }},
    {"EmptyCopyOnWriteVector", [] { (void)CopyOnWriteVector<std::vector<float>>().view().size(); }},
};

class FirstUseWithoutMemory : public ::testing::TestWithParam<FirstUse> {};

// In a process of its own, where nothing has used it yet.
TEST_P(FirstUseWithoutMemory, GoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::failAllocationsOfThisThread(testing::kEveryAllocation);
        GetParam().use();
        testing::stopFailingAllocations();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(FirstUse, FirstUseWithoutMemory, ::testing::ValuesIn(kFirstUses),
                         [](const ::testing::TestParamInfo<FirstUse>& info) { return info.param.name; });

// Hands `count` failures to the carrier with every allocation of this
// thread failing, as on a thread that ends for lack of memory; how many
// calls threw.
int handOverWithoutMemory(ExceptionCarrier& carrier, int count) {
  const std::exception_ptr failure = std::make_exception_ptr(std::runtime_error("failed"));
  int threw = 0;
  testing::failAllocationsOfThisThread(testing::kEveryAllocation);
  for (int i = 0; i < count; ++i) {
    try {
      carrier.handle(failure);
    } catch (...) {
      ++threw;
    }
  }
  testing::stopFailingAllocations();
  return threw;
}

// Failures handed over while every allocation of the failed thread fails:
// none is lost. Those the queue had no room for come out after the others,
// as memory that ran out (a local failure that says so, taken out without
// memory); the capacity counts them too.
TEST(ExceptionCarrierWithoutMemory, LosesNoFailure) {
  constexpr int kFailures = 300;  // several of the queue's blocks
  ExceptionCarrier carrier(1024);
  const std::uint64_t failedBefore = testing::failedAllocations();
  EXPECT_EQ(handOverWithoutMemory(carrier, kFailures), 0);
  ASSERT_GT(testing::failedAllocations(), failedBefore) << "the queue never needed memory";
  int kept = 0;
  int unkept = 0;
  for (;;) {
    // Taking one out needs no memory either.
    testing::failAllocationsOfThisThread(testing::kEveryAllocation);
    const std::exception_ptr next = carrier.pop();
    testing::stopFailingAllocations();
    if (!next) break;
    try {
      std::rethrow_exception(next);
    } catch (const std::runtime_error&) {
      EXPECT_EQ(unkept, 0) << "a kept failure after an unkept one";
      ++kept;
    } catch (...) {
      // What the caller reads of one that was not kept: a failure of this
      // process, in words that say what was lost and why.
      std::string text;
      EXPECT_EQ(exceptionBarrier([&next] { std::rethrow_exception(next); }, &text),
                static_cast<std::int32_t>(result_code::kAllocationFailed));
      EXPECT_EQ(text, "A failure of a module thread could not be kept because memory ran out.");
      ++unkept;
    }
  }
  EXPECT_EQ(kept + unkept, kFailures);
  EXPECT_GT(unkept, 0);

  ExceptionCarrier small(100);
  EXPECT_EQ(handOverWithoutMemory(small, kFailures), 0);
  int popped = 0;
  while (small.pop()) ++popped;
  EXPECT_EQ(popped, 100);
}

}  // namespace
}  // namespace vantrel::threading
