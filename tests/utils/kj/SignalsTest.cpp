/*
 * Runs signal waiters, joined promises and error adapters on the test thread's own KJ loop,
 * checking who is woken, which error survives and how it is worded. Failures travel in two forms:
 * a rejected promise, which throws out of wait, and an ExceptionOr carried by a promise that
 * resolves normally, which throws only from get. LoopFixture supplies the loop, and its aliases
 * just give the suites their names.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "utils/kj/ExecutionContext.hpp"
#include "utils/kj/Signals.hpp"

namespace vantrel::kj_asio {
namespace {

using utils::ts::ExceptionOr;

class LoopFixture : public ::testing::Test {
 protected:
  // The destructor of kj::Own may throw, so an implicit destructor here would have a looser
  // exception specification than the base's virtual one and would not compile.
  ~LoopFixture() noexcept override {}
  // Must stay declared before ws, which is initialised from it and refers into it.
  kj::Own<ThreadLocalExecutionContext> context = ThreadLocalExecutionContext::current();
  kj::WaitScope& ws = context->waitScope();
};

using SignalTest = LoopFixture;

TEST_F(SignalTest, FireWakesRegisteredWaitersInOrderAndNotLaterOnes) {
  KjSignal signal;
  signal.fire();  // nobody waits: nothing happens
  std::string order;
  auto a = signal.wait().then([&] { order += "A"; });
  auto b = signal.wait().then([&] { order += "B"; });
  {
    // Leaving the block destroys this promise, which takes its waiter off the signal: the count
    // goes from 3 to 2.
    auto dropped = signal.wait();
    EXPECT_EQ(signal.waiterCount(), 3u);
  }
  EXPECT_EQ(signal.waiterCount(), 2u);
  signal.fire();
  auto late = signal.wait();
  a.wait(ws);
  b.wait(ws);
  EXPECT_EQ(order, "AB");
  EXPECT_FALSE(late.poll(ws));
}

TEST_F(SignalTest, DestroyedSignalRejectsWaiters) {
  auto signal = std::make_unique<KjSignal>();
  auto a = signal->wait();
  auto b = signal->wait();
  signal.reset();
  // Promises are move-only, so the list holds pointers and each wait consumes the promise it
  // points to.
  for (auto* promise : {&a, &b}) {
    try {
      kj::mv(*promise).wait(ws);
      FAIL() << "expected a rejection";
    } catch (const kj::Exception& exception) {
      EXPECT_EQ(std::string(exception.getDescription().cStr()), "Awaited value will not be produced.");
    }
  }
}

using JoinTest = LoopFixture;

// Lets get rethrow the stored error to read its text; a success gives an empty string.
std::string errorText(const ExceptionOr<void>& result) {
  try {
    result.get();
  } catch (const std::exception& exception) {
    return exception.what();
  }
  return "";
}

TEST_F(JoinTest, KeepsFirstErrorAndDropsTheOthers) {
  EXPECT_FALSE(joinPromises(kj::heapArrayBuilder<Hopefully<void>>(0).finish()).wait(ws).hasException());
  auto results = kj::heapArrayBuilder<Hopefully<void>>(5);
  results.add(Hopefully<void>(ExceptionOr<void>()));
  results.add(Hopefully<void>(ExceptionOr<void>::fromException(std::runtime_error("E1"))));
  results.add(Hopefully<void>(ExceptionOr<void>()));
  results.add(Hopefully<void>(ExceptionOr<void>::fromException(std::runtime_error("E2"))));
  results.add(Hopefully<void>(ExceptionOr<void>::fromException(std::runtime_error("E3"))));
  // E1 sits at index 1, ahead of E2 and E3; the join still resolves, with E1 as its stored error.
  EXPECT_EQ(errorText(joinPromises(results.finish()).wait(ws)), "E1");
}

using CatchTest = LoopFixture;

TEST_F(CatchTest, ConvertsEachKindOfError) {
  struct Case {
    std::exception_ptr error;
    std::string expected;
  };
  // A VQException keeps its text unchanged, the others gain a prefix. kj::Exception is not a
  // std::exception, so it needs a case of its own, and the int has no text to append.
  const Case cases[] = {
      {std::make_exception_ptr(std::runtime_error("x")), "std::exception occurred: x"},
      {std::make_exception_ptr(VQException("plain")), "plain"},
      {std::make_exception_ptr(KJ_EXCEPTION(FAILED, "boom")), "Unexpected exception occurred: boom"},
      {std::make_exception_ptr(42), "Unexpected exception occurred."},
  };
  for (const auto& c : cases) {
    std::string seen;
    catchError(Hopefully<void>(ExceptionOr<void>(c.error)), [&](const VQException& e) { seen = e.what(); }).wait(ws);
    EXPECT_EQ(seen, c.expected);
  }
  bool called = false;
  catchError(Hopefully<void>(ExceptionOr<void>()), [&](const VQException&) { called = true; }).wait(ws);
  EXPECT_FALSE(called);
}

using IfOkTest = LoopFixture;

TEST_F(IfOkTest, PassesErrorsAndCapturesThrows) {
  bool ran = false;
  auto passed = Hopefully<int>(ExceptionOr<int>::fromException(std::runtime_error("first")))
                    .then(ifOk([&](int v) {
                      ran = true;
                      return v + 1;
                    }))
                    .wait(ws);
  EXPECT_FALSE(ran);
  EXPECT_THROW(passed.get(), std::runtime_error);

  auto value = Hopefully<int>(ExceptionOr<int>(2)).then(ifOk([](int v) { return v * 10; })).wait(ws);
  EXPECT_EQ(value.get(), 20);

  // The lambda only throws, so its result type must be spelled out. The throw ends up in the
  // result: wait returns and get raises it.
  auto thrown =
      Hopefully<int>(ExceptionOr<int>(2)).then(ifOk([](int) -> double { throw std::logic_error("inner"); })).wait(ws);
  EXPECT_THROW(thrown.get(), std::logic_error);

  // The promise returned by the lambda is flattened, so a single wait and get reach the string.
  auto chained = Hopefully<void>(ExceptionOr<void>())
                     .then(ifOk([]() { return Hopefully<std::string>(ExceptionOr<std::string>("deep")); }))
                     .wait(ws);
  EXPECT_EQ(chained.get(), "deep");
}

TEST_F(IfOkTest, TaskSetSurvivesARejectedTask) {
  LoggingTaskSet tasks;
  // One task fails by rejection, the next by a stored error in a resolved promise.
  tasks.fireAndForget(Hopefully<void>(KJ_EXCEPTION(FAILED, "broken")), "broken task");
  tasks.fireAndForget(Hopefully<void>(ExceptionOr<void>::fromException(VQException("carried"))), "connect");
  tasks.onEmpty().wait(ws);  // neither failure leaves the loop turn
  EXPECT_TRUE(tasks.isEmpty());
}

TEST_F(IfOkTest, ContextIsSharedPerThread) {
  auto again = ThreadLocalExecutionContext::current();
  EXPECT_EQ(again.get(), context.get());
}

}  // namespace
}  // namespace vantrel::kj_asio
