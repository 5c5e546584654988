// The start of a KJ loop thread while exactly one allocation of the new
// thread fails, for every allocation its launch makes in turn, and a launch
// that never ends: the start always returns within its bound, with a loop
// that serves or with the failure (a failed allocation as 0x8002), never a
// starter left waiting. A program of its own: every allocation goes through
// the failing allocator.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "support/FailingAllocations.hpp"
#include "utils/kj/KjIoContextThread.hpp"

namespace vantrel::kj_asio {
namespace {

constexpr const char* kLoopName = "loop_fault";
// The bound of one start as seen from the test: far beyond the start's own
// (the loop's join time-out, 10 s), so that only a start without one fails.
constexpr auto kStartBound = std::chrono::seconds(30);

struct StartOutcome {
  bool served = false;
  std::int32_t code = 0;  // of a failed start
  std::string text;
};

// Runs `start` on a thread of its own and waits for it at most kStartBound;
// a start that outlives the bound is left to run (its state shared).
template <class Start>
std::optional<StartOutcome> startWithinBound(Start start) {
  auto outcome = std::make_shared<std::promise<StartOutcome>>();
  auto result = outcome->get_future();
  std::thread([outcome, start]() mutable {
    StartOutcome seen;
    try {
      seen.served = start();
    } catch (const std::bad_alloc& e) {
      seen.code = static_cast<std::int32_t>(result_code::kAllocationFailed);
      seen.text = e.what();
    } catch (const VQException& e) {
      seen.code = e.getCode();
      seen.text = e.what();
    } catch (const std::exception& e) {
      seen.code = -1;
      seen.text = e.what();
    }
    outcome->set_value(seen);
  }).detach();
  if (result.wait_for(kStartBound) != std::future_status::ready) return std::nullopt;
  return result.get();
}

bool startServes() {
  auto owner = startIoContextThread(kLoopName, loggingExceptionHandler());
  return owner->get().waitForContext().executor->executeSync([] { return 42; }) == 42;
}

TEST(LoopLaunchFaults, EveryFailedAllocationOfTheLaunchReachesTheStarter) {
  std::uint64_t failedStarts = 0;
  std::uint64_t n = 0;
  for (;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    const std::uint64_t failedBefore = testing::failedAllocations();
    testing::failOneAllocationOfThreadsNamed(kLoopName, n);
    const std::optional<StartOutcome> outcome = startWithinBound(startServes);
    testing::stopFailingAllocations();
    ASSERT_TRUE(outcome.has_value()) << "the start did not return";
    const bool failed = testing::failedAllocations() != failedBefore;
    if (!outcome->served) {
      ++failedStarts;
      EXPECT_TRUE(failed) << "the start failed with no allocation failed: " << outcome->text;
      EXPECT_EQ(outcome->code, static_cast<std::int32_t>(result_code::kAllocationFailed)) << outcome->text;
    }
    // Made again, it serves.
    const std::optional<StartOutcome> again = startWithinBound(startServes);
    ASSERT_TRUE(again.has_value() && again->served) << (again ? again->text : "the start did not return");
    if (!failed) break;
  }
  EXPECT_GT(failedStarts, 0u) << "no allocation of the launch failed it: the loop made none to fail";
  RecordProperty("points", std::to_string(n));
}

// A loop whose launch never ends.
class NeverLaunching : public KjIoContextThread {
 public:
  NeverLaunching() : KjIoContextThread("loop_never", loggingExceptionHandler(), true) {}
  kj::Promise<AnyMovable> launchProcess(IoProvider&) override { return kj::Promise<AnyMovable>(kj::NEVER_DONE); }
};

TEST(LoopLaunchFaults, ALaunchThatNeverEndsFailsTheStartAtItsBound) {
  auto thread = std::make_shared<NeverLaunching>();
  thread->setJoinTimeoutMs(200);
  const std::optional<StartOutcome> outcome = startWithinBound([thread] {
    threading::RunnableOwner<NeverLaunching> owner(thread);
    thread->start();
    thread->waitForContext();
    return true;
  });
  ASSERT_TRUE(outcome.has_value()) << "the wait for the context has no bound";
  EXPECT_FALSE(outcome->served);
  EXPECT_EQ(outcome->code, static_cast<std::int32_t>(result_code::kThreadStart)) << outcome->text;
  // The owner's stop ended the loop that was still launching.
  EXPECT_FALSE(thread->isThreadActive());
}

}  // namespace
}  // namespace vantrel::kj_asio
