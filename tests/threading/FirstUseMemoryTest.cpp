// The process-wide state that noexcept calls and a thread's failure path make
// on their first use, met with memory already exhausted (a thread that ends
// because its allocations fail may be the first to get there): each is made
// without the heap and the process goes on. The faults come from this
// program's own allocator (FailingAllocations).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <vector>

#include "modules/sync/SyncClock.hpp"
#include "support/FailingAllocations.hpp"
#include "threading/BoundedWait.hpp"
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

}  // namespace
}  // namespace vantrel::threading
