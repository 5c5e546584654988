/*
 * Checks how an executor runs work and hands back its value or failure, both on the calling
 * thread's event loop and on a loop thread of its own. A promise from executeAsync is waited on
 * with the calling thread's wait scope and yields a result whose get() gives the value or raises
 * the failure. execute blocks instead, and returns or throws directly.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "utils/kj/Executor.hpp"

namespace vantrel::kj_asio {
namespace {

TEST(ExecutorTest, ImmediateRunsAtOnceDeferRunsOnTheNextTurn) {
  auto immediate = makeExecutor(AsyncBehavior::immediate);
  auto defer = makeExecutor(AsyncBehavior::defer);
  EXPECT_EQ(immediate.asyncBehavior(), AsyncBehavior::immediate);
  EXPECT_EQ(defer.asyncBehavior(), AsyncBehavior::defer);
  auto context = ThreadLocalExecutionContext::current();
  auto& ws = context->waitScope();

  bool ranNow = false;
  auto now = immediate.executeAsync([&] { ranNow = true; });
  // Checked before the wait: the wait turns the loop, so afterwards this could not tell immediate
  // from defer.
  EXPECT_TRUE(ranNow);
  EXPECT_FALSE(now.wait(ws).hasException());

  bool ranLater = false;
  auto later = defer.executeAsync([&] { ranLater = true; });
  EXPECT_FALSE(ranLater);
  EXPECT_FALSE(later.wait(ws).hasException());
  EXPECT_TRUE(ranLater);

  auto value = immediate.executeAsync([] { return 7; }).wait(ws);
  EXPECT_EQ(value.get(), 7);
}

TEST(ExecutorTest, WorkFailuresAreValuesAsyncAndRaisedSync) {
  auto context = ThreadLocalExecutionContext::current();
  for (auto behavior : {AsyncBehavior::immediate, AsyncBehavior::defer}) {
    auto executor = makeExecutor(behavior);
    auto result = executor.executeAsync([]() -> int { throw std::runtime_error("work"); }).wait(context->waitScope());
    EXPECT_THROW(result.get(), std::runtime_error);
    EXPECT_THROW(executor.execute([] { throw std::runtime_error("sync"); }), std::runtime_error);
    auto copy = executor;
    EXPECT_EQ(&copy.ioProvider(), &executor.ioProvider());
  }
}

TEST(ExecutorTest, UnknownBehaviourIsRefused) {
  try {
    // 2 is neither immediate nor defer; without FAIL() a call that returned would pass unnoticed.
    makeExecutor(static_cast<AsyncBehavior>(2));
    FAIL();
  } catch (const VQException& e) {
    EXPECT_STREQ(e.what(), "Unrecognized async behavior option");
  }
}

TEST(ExecutorTest, DedicatedExecutorRunsOnTheLoopThread) {
  auto owner = startIoContextThread("capnp_conn", loggingExceptionHandler());
  auto executor = makeExecutor(owner);
  EXPECT_EQ(executor.asyncBehavior(), AsyncBehavior::defer);
  auto here = std::this_thread::get_id();
  auto there = executor.execute([] { return std::this_thread::get_id(); });
  EXPECT_NE(here, there);
  // The work returns a promise, yet execute gives an int: it resolves the promise before
  // returning.
  int waited = executor.execute([] { return kj::evalLater([] { return 5; }); });
  EXPECT_EQ(waited, 5);
  // Across threads the blocking call raises a kj::Exception, not the type thrown; the asynchronous
  // path below keeps std::runtime_error.
  EXPECT_THROW(executor.execute([] { throw std::runtime_error("on loop"); }), kj::Exception);

  auto context = ThreadLocalExecutionContext::current();
  auto failed = executor.executeAsync([] { throw std::runtime_error("async"); }).wait(context->waitScope());
  EXPECT_THROW(failed.get(), std::runtime_error);
  auto copy = executor;  // shares the loop thread
  EXPECT_EQ(copy.execute([] { return std::this_thread::get_id(); }), there);
}

}  // namespace
}  // namespace vantrel::kj_asio
