#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

#include "utils/kj/Executor.hpp"
#include "utils/kj/KjIoContextThread.hpp"

namespace vantrel::kj_asio {
namespace {

std::string currentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(LoopThreadTest, NamedThreadServesWorkFromOtherThreads) {
  auto owner = startIoContextThread("capnp_conn", loggingExceptionHandler());
  auto& loop = owner->get();
  EXPECT_TRUE(loop.isServing());
  std::string name;
  std::thread::id loopId;
  loop.waitForContext().executor->executeSync([&] {
    name = currentThreadName();
    loopId = std::this_thread::get_id();
  });
  EXPECT_EQ(name, "capnp_conn");
  EXPECT_NE(loopId, std::this_thread::get_id());

  // The caller's own loop receives the result of work sent asynchronously.
  auto context = ThreadLocalExecutionContext::current();
  auto id = loop.executeAsync([] { return std::this_thread::get_id(); }).wait(context->waitScope());
  EXPECT_EQ(id, loopId);
}

TEST(LoopThreadTest, FailureThrownOutOfALoopTurnDoesNotEndTheLoop) {
  auto owner = startIoContextThread("capnp_conn", loggingExceptionHandler());
  auto& executor = *owner->get().waitForContext().executor;
  // A detached promise whose error handler throws: the exception leaves the
  // loop turn. The loop must log it and keep serving.
  executor.executeSync([] {
    kj::evalLater([] { kj::throwFatalException(KJ_EXCEPTION(FAILED, "escaping")); }).detach([](kj::Exception&& e) {
      kj::throwFatalException(kj::mv(e));
    });
  });
  int answer = executor.executeSync([] { return kj::evalLater([] { return 42; }); });
  EXPECT_EQ(answer, 42);
}

TEST(LoopThreadTest, DroppingTheLastOwnerStopsTheThread) {
  std::weak_ptr<threading::RunnableOwner<KjIoContextThread>> weak;
  kj::Own<const kj::Executor> executor;
  {
    auto owner = startIoContextThread("capnp_conn", loggingExceptionHandler());
    weak = owner;
    executor = owner->get().waitForContext().executor->addRef();
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(executor->isLive());
  EXPECT_THROW(executor->executeSync([] {}), kj::Exception);
}

// Keeps the loop's queue from running dry: every turn queues the next one,
// until stopped or until `bound` turns ran.
struct BusyChain {
  static constexpr std::uint64_t kBound = 1000000;
  bool stop = false;
  std::uint64_t turns = 0;
  kj::Promise<void> spin() {
    return kj::evalLater([this]() -> kj::Promise<void> {
      if (stop || ++turns >= kBound) return kj::READY_NOW;
      return spin();
    });
  }
};

// A stream that always has bytes to read keeps the loop busy like the chain
// does; work from other threads and timers must still be served within a
// bounded number of turns, not when the busy work ends.
TEST(LoopThreadTest, BusyLoopStillServesOtherThreadsAndTimers) {
  auto owner = startIoContextThread("capnp_conn", loggingExceptionHandler());
  auto& loop = owner->get();
  auto& executor = *loop.waitForContext().executor;
  BusyChain busy;  // touched on the loop thread only

  // Work sent while the chain runs.
  executor.executeSync([&] { busy.spin().detach([](kj::Exception&&) {}); });
  std::uint64_t seenByWork = 0;
  executor.executeSync([&] {
    seenByWork = busy.turns;
    busy.stop = true;
  });
  EXPECT_LT(seenByWork, BusyChain::kBound);

  // A timer that is due while the chain runs.
  std::uint64_t seenByTimer = 0;
  executor.executeSync([&] {
    busy.stop = false;
    busy.turns = 0;
    busy.spin().detach([](kj::Exception&&) {});
    return loop.timer().afterDelay(0 * kj::MILLISECONDS).then([&] {
      seenByTimer = busy.turns;
      busy.stop = true;
    });
  });
  EXPECT_LT(seenByTimer, BusyChain::kBound);
}

// The same holds for a loop that a caller's thread runs while it waits.
TEST(LoopThreadTest, BusyCallerLoopStillFiresTimers) {
  auto context = ThreadLocalExecutionContext::current();
  BusyChain busy;
  auto spinning = busy.spin();
  std::uint64_t seenByTimer = 0;
  context->timer()
      .afterDelay(0 * kj::MILLISECONDS)
      .then([&] {
        seenByTimer = busy.turns;
        busy.stop = true;
      })
      .wait(context->waitScope());
  EXPECT_LT(seenByTimer, BusyChain::kBound);
}

TEST(CrossThreadValueTest, StatesAndWaiters) {
  auto context = ThreadLocalExecutionContext::current();
  auto& ws = context->waitScope();
  {
    CrossThreadValue<int> value;
    auto early = value.getPromise();
    value.set(1);
    EXPECT_EQ(kj::mv(early).wait(ws), 1);
    value.set(2);  // a second set replaces the first
    EXPECT_EQ(value.getPromise().wait(ws), 2);
    value.setException(KJ_EXCEPTION(FAILED, "gone"));
    value.set(3);  // the failure stays
    EXPECT_THROW(value.getPromise().wait(ws), kj::Exception);
  }
  auto value = std::make_unique<CrossThreadValue<int>>();
  auto a = value->getPromise();
  auto b = value->getPromise();
  auto c = value->getPromise();
  value.reset();
  for (auto* p : {&a, &b, &c}) {
    try {
      kj::mv(*p).wait(ws);
      FAIL();
    } catch (const kj::Exception& e) {
      EXPECT_STREQ(e.getDescription().cStr(), "Awaited value will not be produced.");
    }
  }
}

}  // namespace
}  // namespace vantrel::kj_asio
