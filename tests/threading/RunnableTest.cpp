#include "threading/Runnable.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>

#include "api/common/ErrorCodes.hpp"
#include "api/common/VQException.hpp"
#include "support/Eventually.hpp"
#include "support/RefusedThreadStarts.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "threading/JoinTimeoutException.hpp"
#include "threading/ProcessExit.hpp"
#include "threading/TestSupport.hpp"
#include "threading/ThreadActivity.hpp"

namespace vantrel::threading {
namespace {

using test::Gate;
using test::HookRunnable;
using test::RecordingHandler;
using ::testing::HasSubstr;
using ::testing::StartsWith;

unsigned long long currentThreadId() { return static_cast<unsigned long long>(pthread_self()); }

std::string currentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(Runnable, RunsSetupLoopAndTeardownOnAThreadNamedWithTheFirst15Characters) {
  RecordingHandler handler;
  auto runnable = std::make_shared<HookRunnable>("worker-thread-name-long", handler);
  std::string threadName;
  std::atomic<unsigned long long> workerId{0};
  runnable->onSetup = [&](HookRunnable&) {
    threadName = currentThreadName();
    workerId = currentThreadId();
  };
  runnable->start();
  ASSERT_TRUE(runnable->runCalls.waitFor(3));
  EXPECT_TRUE(runnable->isThreadActive());
  EXPECT_FALSE(runnable->isStopping());

  runnable->stop();
  EXPECT_FALSE(runnable->isThreadActive());
  EXPECT_EQ(runnable->setupCalls.count(), 1);
  EXPECT_EQ(runnable->teardownCalls.count(), 1);
  EXPECT_EQ(threadName, "worker-thread-n");
  EXPECT_NE(workerId.load(), currentThreadId());
  EXPECT_FALSE(runnable->hasThrown());
  EXPECT_TRUE(handler.exceptions().empty());
}

TEST(Runnable, StartWithoutSharedOwnerRaisesBadWeakPtr) {
  RecordingHandler handler;
  HookRunnable runnable("unowned", handler);
  EXPECT_THROW(runnable.start(), std::bad_weak_ptr);
  EXPECT_FALSE(runnable.isThreadActive());
}

class ParentAddingInConstructor : public HookRunnable {
 public:
  explicit ParentAddingInConstructor(ExceptionHandler& handler) : HookRunnable("parent", handler) {
    addChild(std::make_shared<HookRunnable>("child", handler));
  }
};

TEST(Runnable, AddChildFromTheParentsConstructorRaises) {
  RecordingHandler handler;
  try {
    auto parent = std::make_shared<ParentAddingInConstructor>(handler);
    FAIL() << "no exception";
  } catch (const VQException& e) {
    EXPECT_STREQ(e.what(), "Attempt to add a child Runnable from parent's ctor");
  }
}

TEST(Runnable, StopFromItsOwnHookEndsTheLoopWithoutWaitingForItself) {
  RecordingHandler handler;
  auto runnable = std::make_shared<HookRunnable>("self-stopper", handler, 60000);
  runnable->onRun = [](HookRunnable& self) { self.stop(); };
  runnable->start();
  ASSERT_TRUE(runnable->teardownCalls.waitFor());
  runnable->stop();  // joins the ended thread
  EXPECT_EQ(runnable->runCalls.count(), 1);
  EXPECT_TRUE(handler.exceptions().empty());
  EXPECT_FALSE(runnable->isThreadActive());
}

// A run hook that blocks until the test releases it (bounded, so a failing
// test cannot leave the thread behind for ever).
struct StuckRun {
  Gate entered;
  Gate release;
  std::atomic<unsigned long long> threadId{0};
  void operator()(HookRunnable&) {
    threadId = currentThreadId();
    entered.open();
    release.waitFor(1, std::chrono::seconds(60));
  }
};

TEST(Runnable, StopOfARunThatDoesNotReturnRaisesAfterTheJoinTimeout) {
  RecordingHandler handler;
  auto stuck = std::make_shared<StuckRun>();
  auto runnable = std::make_shared<HookRunnable>("stuck", handler, 50);
  runnable->onRun = [stuck](HookRunnable& self) { (*stuck)(self); };
  runnable->start();
  ASSERT_TRUE(stuck->entered.waitFor());

  try {
    runnable->stop();
    FAIL() << "no JoinTimeoutException";
  } catch (const JoinTimeoutException& e) {
    EXPECT_EQ(std::string(e.what()), "Joining loop thread timed out for runner stuck with thread id " +
                                         std::to_string(stuck->threadId.load()) + ".");
    EXPECT_EQ(e.getCode(), 0x8000);
  }
  // The thread keeps running with its finish flag set; a start starts nothing.
  EXPECT_TRUE(runnable->isThreadActive());
  EXPECT_TRUE(runnable->isStopping());
  runnable->start();
  EXPECT_EQ(runnable->setupCalls.count(), 1);

  // Released, the run returns and a stop joins the thread; the join time-out
  // is short, so on a loaded machine a stop may time out before that.
  stuck->release.open();
  EXPECT_TRUE(testing::eventually([&] {
    try {
      runnable->stop();
      return true;
    } catch (const JoinTimeoutException&) {
      return false;
    }
  }));
  EXPECT_FALSE(runnable->isThreadActive());
  EXPECT_EQ(runnable->teardownCalls.count(), 1);
}

TEST(Runnable, ParentStopCollectsTheTimeoutOfAStuckChild) {
  RecordingHandler handler;
  auto stuck = std::make_shared<StuckRun>();
  // Only the stuck child's join is meant to time out: the parent's thread
  // ends once asked, which on a loaded machine may take longer than 50 ms.
  auto parent = std::make_shared<HookRunnable>(
      "parent", handler, static_cast<std::uint64_t>(std::chrono::milliseconds(testing::kEventBound).count()));
  auto child = std::make_shared<HookRunnable>("child", handler, 50);
  child->onRun = [stuck](HookRunnable& self) { (*stuck)(self); };
  parent->start();
  parent->addChild(child);
  ASSERT_TRUE(stuck->entered.waitFor());

  const std::string childText =
      "Joining loop thread timed out for runner child with thread id " + std::to_string(stuck->threadId.load()) + ".";
  try {
    parent->stop();
    FAIL() << "no JoinTimeoutException";
  } catch (const JoinTimeoutException& e) {
    EXPECT_THAT(std::string(e.what()), StartsWith(childText));
    EXPECT_THAT(std::string(e.what()), ::testing::Not(HasSubstr("runner parent")));
  }
  EXPECT_FALSE(parent->isThreadActive());
  std::ostringstream dump;
  parent->dump(dump);
  EXPECT_THAT(dump.str(), HasSubstr("\nChildren:       0\n"));

  stuck->release.open();
  EXPECT_TRUE(testing::eventually([&] { return !child->isThreadActive(); }));
  EXPECT_NO_THROW(child->stop());
  EXPECT_FALSE(child->isThreadActive());
}

// A start while the thread of a timed-out stop still runs starts nothing and
// leaves that thread asked to finish: released, it ends by itself.
TEST(Runnable, AStartThatStartsNothingLeavesTheRunningThreadAskedToFinish) {
  RecordingHandler handler;
  auto stuck = std::make_shared<StuckRun>();
  auto runnable = std::make_shared<HookRunnable>("stuck", handler, 1);
  runnable->onRun = [stuck](HookRunnable& self) { (*stuck)(self); };
  runnable->start();
  ASSERT_TRUE(stuck->entered.waitFor());
  EXPECT_THROW(runnable->stop(), JoinTimeoutException);
  runnable->start();
  EXPECT_TRUE(runnable->isStopping());
  stuck->release.open();
  EXPECT_TRUE(testing::eventually([&] { return !runnable->isThreadActive(); }));
  EXPECT_EQ(runnable->runCalls.count(), 1);
  EXPECT_EQ(runnable->teardownCalls.count(), 1);
  runnable->stop();
}

// A kWaitUntilEnded parent with one child, both with a 1 ms join time-out
// and a step held until released; started, both steps entered.
struct HeldParentAndChild {
  explicit HeldParentAndChild(std::uint64_t stopLimitMs)
      : parent(std::make_shared<HookRunnable>("parent", handler, 1, AfterJoinTimeout::kWaitUntilEnded, stopLimitMs)),
        child(std::make_shared<HookRunnable>("child", handler, 1)) {
    parent->onRun = [run = parentRun](HookRunnable& self) { (*run)(self); };
    child->onRun = [run = childRun](HookRunnable& self) { (*run)(self); };
    parent->addChild(child);
    parent->start();
  }
  bool bothEntered() { return parentRun->entered.waitFor() && childRun->entered.waitFor(); }

  RecordingHandler handler;
  std::shared_ptr<StuckRun> parentRun = std::make_shared<StuckRun>();
  std::shared_ptr<StuckRun> childRun = std::make_shared<StuckRun>();
  std::shared_ptr<HookRunnable> parent;
  std::shared_ptr<HookRunnable> child;
};

// With kWaitUntilEnded a stop outlasts the join time-out: it returns, without
// raising, once the stuck thread and the stuck thread of a child (which
// itself raises) have ended within the stop limit.
TEST(Runnable, WaitUntilEndedStopReturnsOnlyOnceEveryThreadOfTheSubtreeEnded) {
  HeldParentAndChild family(static_cast<std::uint64_t>(std::chrono::milliseconds(2 * testing::kEventBound).count()));
  ASSERT_TRUE(family.bothEntered());
  auto& [handler, parentRun, childRun, parent, child] = family;

  Gate stopped;
  std::thread stopper([&] {
    parent->stop();
    stopped.open();
  });
  // The child is asked to finish once the parent's own 1 ms join has timed out.
  ASSERT_TRUE(testing::eventually([&] { return child->isStopping(); }));
  parentRun->release.open();
  ASSERT_TRUE(testing::eventually([&] { return !parent->isThreadActive(); }));
  EXPECT_EQ(stopped.count(), 0) << "the stop returned while the child's thread still ran";
  EXPECT_TRUE(child->isThreadActive());
  childRun->release.open();
  EXPECT_TRUE(stopped.waitFor());
  stopper.join();
  EXPECT_FALSE(child->isThreadActive());
  EXPECT_EQ(parent->teardownCalls.count(), 1);
  EXPECT_EQ(child->teardownCalls.count(), 1);
}

// A step that never ends (blocked in a system call) holds a kWaitUntilEnded
// stop only until the stop limit: the stop then raises the join time-outs of
// the subtree and leaves the threads running, asked to finish; released, they
// end by themselves.
TEST(Runnable, WaitUntilEndedStopRaisesOnceItsStopLimitHasPassed) {
  HeldParentAndChild family(50);
  ASSERT_TRUE(family.bothEntered());
  auto& [handler, parentRun, childRun, parent, child] = family;

  auto stopped = std::async(std::launch::async, [&parent]() -> std::string {
    try {
      parent->stop();
    } catch (const JoinTimeoutException& e) {
      return e.what();
    }
    return "no JoinTimeoutException";
  });
  const bool returned = stopped.wait_for(testing::kEventBound) == std::future_status::ready;
  // Whatever happened, the stop must not outlive the test.
  parentRun->release.open();
  childRun->release.open();
  ASSERT_TRUE(returned) << "the stop waited past its limit for threads that never end";
  const std::string text = stopped.get();
  EXPECT_THAT(text, HasSubstr("Joining loop thread timed out for runner parent with thread id " +
                              std::to_string(parentRun->threadId.load()) + "."));
  EXPECT_THAT(text, HasSubstr("Joining loop thread timed out for runner child with thread id " +
                              std::to_string(childRun->threadId.load()) + "."));

  EXPECT_TRUE(testing::eventually([&] { return !parent->isThreadActive() && !child->isThreadActive(); }));
  EXPECT_EQ(parent->runCalls.count(), 1);
  EXPECT_EQ(parent->teardownCalls.count(), 1);
  EXPECT_EQ(child->teardownCalls.count(), 1);
  EXPECT_NO_THROW(parent->stop());
}

TEST(Runnable, StoppingAParentStopsAndJoinsItsWholeSubtree) {
  RecordingHandler handler;
  auto parent = std::make_shared<HookRunnable>("parent", handler);
  auto child = std::make_shared<HookRunnable>("child", handler);
  auto grandchild = std::make_shared<HookRunnable>("grandchild", handler);
  child->addChild(grandchild);  // child not started: the grandchild starts on its own
  ASSERT_TRUE(grandchild->runCalls.waitFor());
  parent->addChild(child);  // starting the child starts it (and re-registers the grandchild)
  ASSERT_TRUE(child->runCalls.waitFor());
  EXPECT_FALSE(parent->isThreadActive());  // adding children does not start the parent

  parent->stop();
  for (auto* r : {child.get(), grandchild.get()}) {
    EXPECT_FALSE(r->isThreadActive()) << r->name();
    EXPECT_EQ(r->teardownCalls.count(), 1) << r->name();
  }
  // Stopped runnables start again with their Runner.
  child->start();
  ASSERT_TRUE(child->setupCalls.waitFor(2));
  child->stop();
  EXPECT_EQ(grandchild->setupCalls.count(), 1);  // the child lost its children when stopped
}

TEST(Runnable, RequestStopBlocksStartUntilAStopCompletes) {
  RecordingHandler handler;
  auto runnable = std::make_shared<HookRunnable>("requested", handler);
  runnable->start();
  ASSERT_TRUE(runnable->runCalls.waitFor());
  runnable->requestStop();
  EXPECT_TRUE(runnable->isStopping());
  ASSERT_TRUE(runnable->teardownCalls.waitFor());

  runnable->start();
  EXPECT_EQ(runnable->setupCalls.count(), 1);
  runnable->stop();
  runnable->start();
  EXPECT_TRUE(runnable->setupCalls.waitFor(2));
  runnable->stop();
  EXPECT_EQ(runnable->teardownCalls.count(), 2);
}

// A child whose stop request raises (a module that cannot take its queued
// writes) is asked all the same, and so are its siblings and the parent's
// own thread; the failure reaches the caller afterwards.
TEST(Runnable, RequestStopAsksTheWholeSubtreeWhenAChildsRequestRaises) {
  class RefusingChild : public HookRunnable {
   public:
    using HookRunnable::HookRunnable;
    void requestStop() override {
      Runnable::requestStop();
      throw VQException("queued writes not applied");
    }
  };
  RecordingHandler handler;
  auto parent = std::make_shared<HookRunnable>("parent", handler);
  auto refusing = std::make_shared<RefusingChild>("refusing", handler);
  auto sibling = std::make_shared<HookRunnable>("sibling", handler);
  parent->addChild(refusing);
  parent->addChild(sibling);
  parent->start();
  ASSERT_TRUE(parent->runCalls.waitFor() && refusing->runCalls.waitFor() && sibling->runCalls.waitFor());

  EXPECT_THROW(parent->requestStop(), VQException);
  for (HookRunnable* r :
       {static_cast<HookRunnable*>(parent.get()), static_cast<HookRunnable*>(refusing.get()), sibling.get()}) {
    EXPECT_TRUE(r->isStopping()) << r->name();
    EXPECT_TRUE(r->teardownCalls.waitFor()) << r->name();
  }
  parent->stop();
}

// A caller that waits for several subtrees at once learns of each end: the
// end of a thread is signalled once the subtree reads as ended, so a check
// made before the wait never misses it.
TEST(Runnable, TheEndOfEveryThreadOfASubtreeIsSignalledOnceItReadsAsEnded) {
  HeldParentAndChild family(static_cast<std::uint64_t>(std::chrono::milliseconds(2 * testing::kEventBound).count()));
  ASSERT_TRUE(family.bothEntered());
  auto& [handler, parentRun, childRun, parent, child] = family;
  EXPECT_FALSE(parent->threadsEnded());
  parent->requestStop();
  parentRun->release.open();
  ASSERT_TRUE(testing::eventually([&] { return !parent->isThreadActive(); }));
  EXPECT_FALSE(parent->threadsEnded()) << "the child's thread still runs";

  childRun->release.open();
  const auto deadline = std::chrono::steady_clock::now() + testing::kEventBound;
  for (;;) {
    const std::uint64_t seen = activityCount();
    if (parent->threadsEnded()) break;
    ASSERT_TRUE(waitForActivity(seen, deadline)) << "the end of the child's thread was not signalled";
  }
  EXPECT_NO_THROW(parent->stop());
}

// A parent that adds its children when its thread starts (as modules do)
// and is started again after a failure (stop, then start) brings its whole
// subtree back: children asked to stop by the failure, by the parent's or by
// their own, are stopped for good by the parent's stop and start again.
TEST(Runnable, AParentStartedAgainAfterAFailureStartsItsChildrenAgain) {
  for (const bool childFails : {false, true}) {
    SCOPED_TRACE(childFails ? "the child's step failed" : "the parent's step failed");
    RecordingHandler handler;
    auto parent = std::make_shared<HookRunnable>("parent", handler);
    auto child = std::make_shared<HookRunnable>("child", handler);
    std::atomic<bool> failOnce{true};
    parent->onSetup = [child](HookRunnable& self) { self.addChild(child); };
    HookRunnable& failing = childFails ? *child : *parent;
    failing.onRun = [&failOnce](HookRunnable&) {
      if (failOnce.exchange(false)) throw VQException("step failed");
    };
    parent->start();
    ASSERT_TRUE(handler.arrived.waitFor());
    ASSERT_TRUE(testing::eventually([&] { return !failing.isThreadActive(); }));
    ASSERT_TRUE(failing.isStopping());

    parent->stop();
    parent->start();
    EXPECT_TRUE(parent->setupCalls.waitFor(2));
    EXPECT_TRUE(child->setupCalls.waitFor(2)) << "the child was not started again";
    EXPECT_TRUE(child->runCalls.waitFor(2));
    EXPECT_FALSE(child->isStopping());
    EXPECT_EQ(child->prepareCalls.count(), 2);
    parent->stop();
    EXPECT_FALSE(child->isThreadActive());
  }
}

// A start whose thread the system refuses (the process at its thread limit)
// raises the system's error and leaves the runnable without a thread and
// reading as stopping, also when it never ran (a first start, or a child
// added to a running parent): nobody waits for a thread that is not there,
// and whoever restarts a stopping runnable starts it, once threads start
// again. A refused child leaves its parent running.
enum class RefusedStart { kFirstStart, kRestart, kChildOfARunningParent };

TEST(Runnable, AStartWhoseThreadIsRefusedReadsAsStoppingUntilItsRestart) {
  for (const RefusedStart kind :
       {RefusedStart::kFirstStart, RefusedStart::kRestart, RefusedStart::kChildOfARunningParent}) {
    const bool child = kind == RefusedStart::kChildOfARunningParent;
    const bool startedBefore = kind == RefusedStart::kRestart;
    SCOPED_TRACE(startedBefore ? "a restart" : child ? "a child added to a running parent" : "the first start");
    RecordingHandler handler;
    auto parent = std::make_shared<HookRunnable>("parent", handler);
    auto runnable = std::make_shared<HookRunnable>("refused", handler);
    if (child) {
      parent->start();
      ASSERT_TRUE(parent->runCalls.waitFor());
    }
    if (startedBefore) {
      runnable->start();
      ASSERT_TRUE(runnable->runCalls.waitFor());
      runnable->stop();
    }
    {
      testing::RefusedThreadStarts refusal("refused");
      try {
        if (child) {
          parent->addChild(runnable);
        } else {
          runnable->start();
        }
        ADD_FAILURE() << "the refused start raised nothing";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EAGAIN);
      }
      EXPECT_EQ(refusal.refused(), 1);
      EXPECT_FALSE(runnable->isThreadActive());
      EXPECT_TRUE(runnable->isStopping());
      EXPECT_EQ(runnable->setupCalls.count(), startedBefore ? 1 : 0);
      if (child) {
        EXPECT_TRUE(parent->isThreadActive());
        EXPECT_FALSE(parent->isStopping());
      }
    }
    // Threads start again: a restart (stop, then start, or for the child
    // its adoption again) runs the loop.
    runnable->stop();
    if (child) {
      parent->addChild(runnable);
    } else {
      runnable->start();
    }
    EXPECT_TRUE(runnable->setupCalls.waitFor(startedBefore ? 2 : 1));
    EXPECT_TRUE(runnable->runCalls.waitFor(startedBefore ? 2 : 1));
    EXPECT_FALSE(runnable->isStopping());
    if (child) {
      // The adopted child is the parent's again: the parent's stop ends it.
      parent->stop();
      EXPECT_FALSE(runnable->isThreadActive());
    }
    runnable->stop();
    EXPECT_FALSE(runnable->isThreadActive());
    EXPECT_TRUE(handler.exceptions().empty());
  }
}

// A worker its parent cannot do without ends the parent's loop when a
// failure ends its own: the parent reads as stopping (so its restart is
// due), the failure is handed on once, and the restart brings both back.
// Any other child's failure leaves the parent running.
TEST(Runnable, AFailedWorkerEndsTheLoopOfItsParentWhenTheParentNeedsIt) {
  for (const bool needed : {true, false}) {
    SCOPED_TRACE(needed ? "a worker the parent needs" : "an ordinary child");
    RecordingHandler handler;
    auto parent = std::make_shared<HookRunnable>("parent", handler);
    auto worker = std::make_shared<HookRunnable>("worker", handler);
    worker->endsParentOnFailure = needed;
    std::atomic<bool> failOnce{true};
    worker->onRun = [&failOnce](HookRunnable&) {
      if (failOnce.exchange(false)) throw std::length_error("vector too long");
    };
    parent->onSetup = [worker](HookRunnable& self) { self.addChild(worker); };
    parent->start();
    ASSERT_TRUE(handler.arrived.waitFor());
    ASSERT_TRUE(testing::eventually([&] { return !worker->isThreadActive(); }));
    if (needed) {
      EXPECT_TRUE(parent->teardownCalls.waitFor()) << "the parent's loop went on without its worker";
      EXPECT_TRUE(testing::eventually([&] { return !parent->isThreadActive(); }));
      EXPECT_TRUE(parent->isStopping());
      EXPECT_FALSE(parent->hasThrown());
    } else {
      const int runs = parent->runCalls.count();
      EXPECT_TRUE(parent->runCalls.waitFor(runs + 2));
      EXPECT_FALSE(parent->isStopping());
      EXPECT_EQ(parent->teardownCalls.count(), 0);
    }
    EXPECT_EQ(handler.exceptions().size(), 1u);

    parent->stop();
    parent->start();
    EXPECT_TRUE(worker->setupCalls.waitFor(2));
    EXPECT_TRUE(worker->runCalls.waitFor(3));
    EXPECT_FALSE(parent->isStopping());
    parent->stop();
  }
}

// A failure reaches the handler before the thread releases whoever waits on
// it, and the runnable reads as stopping by then, also when its stop request
// itself fails (memory exhausted on the failing thread).
class StopRequestFails : public HookRunnable {
 public:
  using HookRunnable::HookRunnable;
  void requestStop() override { throw std::bad_alloc(); }
};

TEST(Runnable, AFailedThreadIsStoppingAndHasHandedItsFailureOnWhenItReleasesItsWaiters) {
  RecordingHandler handler;
  auto runnable = std::make_shared<StopRequestFails>("failing", handler);
  runnable->onRun = [](HookRunnable&) { throw std::runtime_error("step failed"); };
  std::atomic<int> handedOn{-1};
  std::atomic<bool> stopping{false};
  Gate released;
  runnable->onThreadFailed = [&](HookRunnable& self) {
    handedOn = static_cast<int>(handler.exceptions().size());
    stopping = self.isStopping();
    released.open();
  };
  runnable->start();
  ASSERT_TRUE(released.waitFor());
  EXPECT_EQ(handedOn.load(), 1);
  EXPECT_TRUE(stopping.load());
  EXPECT_TRUE(runnable->isStopping());
  EXPECT_TRUE(runnable->hasThrown());
  EXPECT_EQ(runnable->teardownCalls.count(), 0);
  runnable->Runnable::stop();
}

// One deadline for the whole stop, handed down to the child's stop and to
// the joins of late descendants: a held child whose own join time-out is far
// longer than the parent's stop limit holds the stop only until that limit,
// not once for its own join and once more for the parent's join of it.
TEST(Runnable, AStopEndsEveryNestedWaitByItsOneDeadline) {
  constexpr std::uint64_t kStopLimitMs = 300;
  constexpr std::uint64_t kChildJoinTimeoutMs = 5000;
  RecordingHandler handler;
  auto parent = std::make_shared<HookRunnable>("parent", handler, 1, AfterJoinTimeout::kWaitUntilEnded, kStopLimitMs);
  auto child = std::make_shared<HookRunnable>("child", handler, kChildJoinTimeoutMs);
  auto childRun = std::make_shared<StuckRun>();
  child->onRun = [childRun](HookRunnable& self) { (*childRun)(self); };
  parent->addChild(child);
  parent->start();
  ASSERT_TRUE(childRun->entered.waitFor());

  const auto started = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [&parent] {
    try {
      parent->stop();
    } catch (const JoinTimeoutException&) {
      return true;
    }
    return false;
  });
  const bool returned = stopped.wait_for(testing::kEventBound) == std::future_status::ready;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Asked before the child is released: the stop left it running.
  const bool liveAfterStop = parent->hasLiveThreads();
  childRun->release.open();
  ASSERT_TRUE(returned);
  EXPECT_TRUE(liveAfterStop) << "the stop left the child running but does not say so";
  EXPECT_TRUE(stopped.get()) << "the held child was not reported";
  // Before: the child's own join, then the parent's join of the late child,
  // each its full time-out (10 s in all). A margin for a loaded machine,
  // well below one child join time-out.
  EXPECT_LT(elapsed, std::chrono::milliseconds(kStopLimitMs) + std::chrono::milliseconds(kChildJoinTimeoutMs / 2));
  EXPECT_TRUE(testing::eventually([&] { return !parent->hasLiveThreads(); }));
}

// A call that stops with a deadline meets a stop of the same runnable on
// another thread (a module that restarts its inner module, waiting for its
// thread stuck on the server): it waits for that stop only until its own
// deadline, then raises without joining, while the other stop goes on.
TEST(Runnable, AStopWaitsForAnotherThreadsStopOnlyUntilItsDeadline) {
  RecordingHandler handler;
  const auto limitMs = static_cast<std::uint64_t>(std::chrono::milliseconds(2 * testing::kEventBound).count());
  auto held = std::make_shared<HookRunnable>("held", handler, 1, AfterJoinTimeout::kWaitUntilEnded, limitMs);
  auto run = std::make_shared<StuckRun>();
  held->onRun = [run](HookRunnable& self) { (*run)(self); };
  held->start();
  ASSERT_TRUE(run->entered.waitFor());
  auto first = std::async(std::launch::async, [&held] { held->stop(); });
  // The first stop has asked the thread to finish: it holds the stop.
  ASSERT_TRUE(testing::eventually([&] { return held->isStopping(); }));

  auto second = std::async(std::launch::async, [&held]() -> std::string {
    const StopDeadlineScope scope(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    try {
      held->stop();
    } catch (const JoinTimeoutException& e) {
      return e.what();
    }
    return "no JoinTimeoutException";
  });
  const bool returned = second.wait_for(testing::kEventBound) == std::future_status::ready;
  const bool firstStillStops = first.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  run->release.open();  // whatever happened, both stops end
  ASSERT_TRUE(returned) << "the stop waited past its deadline for the other thread's stop";
  EXPECT_TRUE(firstStillStops);
  EXPECT_EQ(second.get(), "Stopping held timed out: another thread is still stopping it.");
  ASSERT_EQ(first.wait_for(testing::kEventBound), std::future_status::ready);
  EXPECT_NO_THROW(first.get());
  EXPECT_FALSE(held->isThreadActive());
}

TEST(Runnable, IOExceptionReachesTheHandlerAsDeviceExceptionWithTheIOExceptionNested) {
  RecordingHandler handler;
  auto runnable = std::make_shared<HookRunnable>("io-worker", handler);
  std::atomic<int> ioLine{0};
  runnable->onRun = [&](HookRunnable& self) {
    if (self.runCalls.count() == 1) {
      ioLine = __LINE__ + 1;
      VQ_THROW(VQIOException("Transfer buffer full."));
    }
  };
  runnable->start();
  ASSERT_TRUE(handler.arrived.waitFor());
  runnable->stop();
  EXPECT_TRUE(runnable->hasThrown());
  EXPECT_EQ(runnable->teardownCalls.count(), 0);  // no teardown after an exception

  ASSERT_EQ(handler.exceptions().size(), 1u);
  try {
    std::rethrow_exception(handler.exceptions().front());
  } catch (const VQDeviceException& e) {
    EXPECT_STREQ(e.what(), "Transfer buffer full.");
    const boost::exception_ptr* nested = boost::get_error_info<boost::errinfo_nested_exception>(e);
    ASSERT_NE(nested, nullptr);
    try {
      boost::rethrow_exception(*nested);
    } catch (const VQIOException& inner) {
      EXPECT_STREQ(inner.what(), "Transfer buffer full.");
    } catch (...) {
      ADD_FAILURE() << "nested exception is not a VQIOException";
    }
    // The log text shows the inner exception with the place it was raised.
    const std::string text = formatExceptionMessage(e);
    EXPECT_THAT(text, StartsWith("Exception: Transfer buffer full.\nSource: "));
    EXPECT_THAT(text, HasSubstr("RunnableTest.cpp:" + std::to_string(ioLine.load())));
  } catch (...) {
    FAIL() << "handler did not receive a VQDeviceException";
  }

  // The threw flag survives a restart.
  runnable->start();
  ASSERT_TRUE(runnable->runCalls.waitFor(3));
  EXPECT_TRUE(runnable->hasThrown());
  runnable->stop();
  EXPECT_TRUE(runnable->hasThrown());
}

TEST(Runnable, OtherExceptionsReachTheCarrierUnchangedAndStopTheSubtree) {
  ExceptionCarrier carrier(1024);
  RecordingHandler relay;
  struct Forwarding : ExceptionHandler {
    ExceptionCarrier& carrier;
    Gate& arrived;
    Forwarding(ExceptionCarrier& c, Gate& g) : carrier(c), arrived(g) {}
    void handle(std::exception_ptr e) override {
      carrier.handle(e);
      arrived.open();
    }
  } handler(carrier, relay.arrived);

  auto parent = std::make_shared<HookRunnable>("parent", handler);
  auto child = std::make_shared<HookRunnable>("child", handler);
  parent->onSetup = [](HookRunnable&) { VQ_THROW(ApiServerException(0x8008, "refused")); };
  parent->addChild(child);
  ASSERT_TRUE(child->runCalls.waitFor());
  parent->start();
  ASSERT_TRUE(relay.arrived.waitFor());
  ASSERT_TRUE(child->teardownCalls.waitFor());  // the failure asked the subtree to stop
  parent->stop();
  child->stop();

  try {
    carrier.rethrowIfAny();
    FAIL() << "nothing carried";
  } catch (const ApiServerException& e) {
    EXPECT_EQ(e.getCode(), 0x8008);
    EXPECT_THAT(std::string(e.what()), HasSubstr("Extended information: refused"));
  }
  EXPECT_NO_THROW(carrier.rethrowIfAny());
  EXPECT_EQ(parent->runCalls.count(), 0);
  EXPECT_TRUE(parent->hasThrown());
  EXPECT_FALSE(child->hasThrown());
}

struct DestructionProbe {
  Gate destroyed;
  std::atomic<unsigned long long> destroyedOn{0};
  std::atomic<unsigned long long> workerId{0};
};

class ProbedRunnable : public HookRunnable {
 public:
  ProbedRunnable(ExceptionHandler& handler, std::shared_ptr<DestructionProbe> probe)
      : HookRunnable("probed", handler), probe_(std::move(probe)) {}
  ~ProbedRunnable() override {
    probe_->destroyedOn = currentThreadId();
    probe_->destroyed.open();
  }

 private:
  std::shared_ptr<DestructionProbe> probe_;
};

TEST(Runnable, DroppingEveryOtherOwnerEndsTheLoopAndDestroysItOnItsOwnThread) {
  RecordingHandler handler;
  auto probe = std::make_shared<DestructionProbe>();
  auto runnable = std::make_shared<ProbedRunnable>(handler, probe);
  Gate dropped;
  runnable->onRun = [probe, &dropped](HookRunnable&) {
    probe->workerId = currentThreadId();
    dropped.waitFor();
  };
  std::atomic<bool> tornDown{false};
  runnable->onTeardown = [&tornDown](HookRunnable&) { tornDown = true; };
  runnable->start();
  ASSERT_TRUE(runnable->runCalls.waitFor());
  runnable.reset();
  dropped.open();
  ASSERT_TRUE(probe->destroyed.waitFor());
  EXPECT_TRUE(tornDown.load());
  EXPECT_EQ(probe->destroyedOn.load(), probe->workerId.load());
}

TEST(Runnable, ConcurrentStopsBothReturnAndLeaveTheRunnableStopped) {
  RecordingHandler handler;
  auto stuck = std::make_shared<StuckRun>();
  auto runnable = std::make_shared<HookRunnable>("contended", handler, 20000);
  runnable->onRun = [stuck](HookRunnable& self) { (*stuck)(self); };
  runnable->start();
  ASSERT_TRUE(stuck->entered.waitFor());

  std::atomic<int> timeouts{0};
  Gate stopped;
  auto stopper = [&] {
    try {
      runnable->stop();
    } catch (const JoinTimeoutException&) {
      ++timeouts;
    }
    stopped.open();
  };
  std::thread first(stopper);
  std::thread second(stopper);
  stuck->release.open();  // one stopper joins the thread, the other waits and stops again
  EXPECT_TRUE(stopped.waitFor(2, std::chrono::seconds(45)));
  first.join();
  second.join();
  EXPECT_EQ(timeouts.load(), 0);
  EXPECT_FALSE(runnable->isThreadActive());
  EXPECT_EQ(runnable->teardownCalls.count(), 1);
}

TEST(Runnable, StopFromItsOwnThreadWhileAnotherThreadStopsReturnsAtOnce) {
  RecordingHandler handler;
  Gate stopping;
  struct Announcing : HookRunnable {
    Gate& announce;
    Announcing(ExceptionHandler& h, Gate& g) : HookRunnable("announcing", h, 10000), announce(g) {}
    void stop() override {
      announce.open();
      HookRunnable::stop();
    }
  };
  auto runnable = std::make_shared<Announcing>(handler, stopping);
  std::atomic<bool> hookStopReturned{false};
  runnable->onRun = [&](HookRunnable& self) {
    if (stopping.waitFor(1, std::chrono::milliseconds(1))) {
      self.stop();  // the other stopper holds or will hold the stop lock
      hookStopReturned = true;
    }
  };
  runnable->start();
  ASSERT_TRUE(runnable->runCalls.waitFor());
  EXPECT_NO_THROW(runnable->stop());
  EXPECT_TRUE(hookStopReturned.load());
  EXPECT_FALSE(runnable->isThreadActive());
}

// The loop asks its own state while another thread's stop() joins it: the
// queries must not wait for the stopper, or the join runs into its time-out.
TEST(Runnable, QueriesFromTheLoopWhileStopJoinsItDoNotHoldTheJoin) {
  RecordingHandler handler;
  Gate stopping;
  struct Announcing : HookRunnable {
    Gate& announce;
    Announcing(ExceptionHandler& h, Gate& g) : HookRunnable("querying", h, 10000), announce(g) {}
    void stop() override {
      announce.open();
      HookRunnable::stop();
    }
  };
  auto runnable = std::make_shared<Announcing>(handler, stopping);
  std::atomic<bool> sawStopping{false};
  runnable->onRun = [&](HookRunnable& self) {
    if (!stopping.waitFor(1, std::chrono::milliseconds(1))) return;
    // Give the stopper time to take its locks and start joining.
    while (!self.isStopping()) std::this_thread::yield();
    sawStopping = true;
    EXPECT_FALSE(self.hasThrown());
    EXPECT_TRUE(self.isThreadActive());
    self.setPriority(0);
  };
  runnable->start();
  ASSERT_TRUE(runnable->runCalls.waitFor());
  EXPECT_NO_THROW(runnable->stop());
  EXPECT_TRUE(sawStopping.load());
  EXPECT_FALSE(runnable->isThreadActive());
}

// Adding a child while the same child is stopped from another thread takes
// the two Runnables' locks in opposite orders; neither side may deadlock,
// and after the parent's stop no thread of the child may be left running.
TEST(Runnable, AddChildConcurrentWithTheChildsStopNeitherDeadlocksNorLeavesItRunning) {
  RecordingHandler handler;
  auto parent = std::make_shared<HookRunnable>("parent", handler);
  parent->start();
  for (int i = 0; i < 100; ++i) {
    auto child = std::make_shared<HookRunnable>("child", handler);
    parent->addChild(child);
    ASSERT_TRUE(child->runCalls.waitFor());
    ASSERT_TRUE(test::runConcurrently([&] { parent->addChild(child); }, [&] { child->stop(); }))
        << "deadlock in iteration " << i;
    // Either the stop came last (the child is stopped and out of the tree)
    // or the add did (the child runs as a child): the parent's stop ends it.
    parent->stop();
    ASSERT_FALSE(child->isThreadActive()) << "child orphaned in iteration " << i;

    parent->start();
    parent->addChild(child);
    ASSERT_TRUE(test::runConcurrently([&] { parent->addChild(child); }, [&] { child->requestStop(); }))
        << "deadlock in iteration " << i;
    parent->stop();
    ASSERT_FALSE(child->isThreadActive()) << "child orphaned in iteration " << i;
    child->stop();
    parent->start();
  }
  parent->stop();
  EXPECT_TRUE(handler.exceptions().empty());
}

TEST(Runnable, AddChildRacingTheParentsStopNeverOrphansARunningChild) {
  RecordingHandler handler;
  for (int i = 0; i < 100; ++i) {
    auto parent = std::make_shared<HookRunnable>("parent", handler);
    auto child = std::make_shared<HookRunnable>("child", handler);
    parent->start();
    ASSERT_TRUE(parent->runCalls.waitFor());
    ASSERT_TRUE(test::runConcurrently([&] { parent->addChild(child); }, [&] { parent->stop(); }))
        << "deadlock in iteration " << i;
    // Whichever came first, a running child is part of the tree: it was
    // either stopped with the parent or added (and started) after the stop,
    // and then the parent's next stop reaches it.
    parent->stop();
    if (child->isThreadActive()) {
      ADD_FAILURE() << "child left running in iteration " << i;
      child->stop();
    }
  }
}

TEST(Runnable, DumpOfANeverStartedRunnable) {
  RecordingHandler handler;
  auto runnable = std::make_shared<HookRunnable>("idle", handler);
  std::ostringstream os;
  os << 7 << ' ';
  runnable->dump(os);
  os << ' ' << true;  // the stream's format is restored
  EXPECT_EQ(os.str(),
            "7 -- Runnable Log Data Start --------------------------"
            "\nRunnable:       idle"
            "\nChildren:       0"
            "\nStatus:  Threw: false"
            "\n       Stopped: false"
            "\n       Running: false"
            "\n-- Runnable Log Data End   -------------------------- 1");
}

int schedulingPolicy() {
  int policy = -1;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  return policy;
}

TEST(Runnable, SetPriorityWithUnknownValuesChangesNothing) {
  RecordingHandler handler;
  auto runnable = std::make_shared<HookRunnable>("prio", handler);
  std::vector<int> policies;
  runnable->onSetup = [&](HookRunnable& self) {
    policies.push_back(schedulingPolicy());
    self.setPriority(3);
    policies.push_back(schedulingPolicy());
    self.setPriority(-1);
    policies.push_back(schedulingPolicy());
    self.setPriority(1);
    policies.push_back(schedulingPolicy());
  };
  runnable->start();
  ASSERT_TRUE(runnable->setupCalls.waitFor());
  runnable->stop();
  EXPECT_EQ(policies, (std::vector<int>{SCHED_OTHER, SCHED_OTHER, SCHED_OTHER, SCHED_OTHER}));
}

TEST(Runnable, RealTimePriorityIsAppliedOrRefusedWithTheSystemsText) {
  std::string outcome;
  std::thread worker([&] {
    try {
      setPriorityOfCurrentThread(2);
      int policy = -1;
      sched_param param{};
      pthread_getschedparam(pthread_self(), &policy, &param);
      outcome = policy == SCHED_FIFO && param.sched_priority == 50 ? "fifo-50" : "wrong policy";
      setPriorityOfCurrentThread(0);
      pthread_getschedparam(pthread_self(), &policy, &param);
      if (policy != SCHED_OTHER) outcome = "not restored";
    } catch (const VQException& e) {
      outcome = e.what();
    }
  });
  worker.join();
  EXPECT_THAT(outcome, ::testing::AnyOf("fifo-50", std::system_category().message(EPERM)));
}

// The process can end normally while a worker is stuck: its Runner lets
// the thread run on instead of blocking or terminating.
TEST(RunnableDeathTest, ProcessExitsCleanlyWithAStuckWorker) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Reachable for the whole process life: the stuck thread still uses them at exit.
        static RecordingHandler* handler = new RecordingHandler;
        static Gate* never = new Gate;
        auto runnable = std::make_shared<HookRunnable>("stuck", *handler, 20);
        runnable->onRun = [](HookRunnable&) { never->waitFor(1, std::chrono::hours(1)); };
        runnable->start();
        runnable->runCalls.waitFor();
        bool timedOut = false;
        try {
          runnable->stop();
        } catch (const JoinTimeoutException&) {
          timedOut = true;
        }
        runnable.reset();
        std::exit(timedOut ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// A runnable that waits for work until it is asked to stop.
class WaitsUntilStopped : public HookRunnable {
 public:
  explicit WaitsUntilStopped(ExceptionHandler& handler) : HookRunnable("waiting", handler) {
    onRun = [this](HookRunnable&) { stopRequested.waitFor(1, test::kBoundedWait); };
  }
  void requestStop() override {
    stopRequested.open();
    HookRunnable::requestStop();
  }
  Gate stopRequested;
};

// The end of the process with a loop thread alive: the thread is woken and
// waited for before anything else ends, and no thread starts afterwards.
TEST(RunnableDeathTest, EndOfProcessStopsLoopThreadsAndStartsNoMore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static RecordingHandler* handler = new RecordingHandler;
        auto waiting = std::make_shared<WaitsUntilStopped>(*handler);
        waiting->start();
        waiting->runCalls.waitFor();
        stopThreadsForExit();
        // Woken, not left for the bounded wait: its teardown ran and its thread ended.
        const bool stopped = processEnding() && waiting->teardownCalls.count() == 1 && !waiting->isThreadActive();
        auto late = std::make_shared<HookRunnable>("late", *handler);
        late->start();
        const bool refused = !late->isThreadActive();
        std::_Exit(stopped && refused ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantrel::threading
