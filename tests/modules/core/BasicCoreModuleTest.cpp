// The module base without a data server: command channels and their bounds,
// the set queue, parameter set and get, reading and the read cursor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/common/NodePath.hpp"
#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "io/interface/ethernet/HandleTcpIp.hpp"
#include "io/interface/ethernet/TransferBuffers.hpp"
#include "io/interface/ethernet/TransferWait.hpp"
#include "io/session/TcpIpSessionRaw.hpp"
#include "logging/LogCapture.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "modules/core/TestModule.hpp"
#include "support/Eventually.hpp"
#include "support/FailingAllocations.hpp"
#include "support/ThrownMessage.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"

namespace vantrel {
namespace {

using testing::TestModule;
using testing::thrownMessage;
using testing::VirtualTimeWait;

// What a read says while parameter writes wait for a module thread that has
// ended.
constexpr const char* kWritesWaitForRestart = "before it applied the parameter writes queued for it";

std::int32_t thrownCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const VQException& e) {
    return e.getCode();
  }
  return 0;
}

class ModuleBase : public ::testing::Test {
 protected:
  ModuleBase() : session(testing::makeModuleSession(0)), module(TestModule::create(carrier, *session)) {}
  ~ModuleBase() override { module->stop(); }

  // Returns once the module thread has completed a whole step that began
  // after this call (each set runs in the step after the previous get).
  void syncWithModuleThread() {
    for (int round = 0; round < 2; ++round) {
      module->setInt("/count", ++syncCounter);
      ASSERT_EQ(module->getInt("/count"), syncCounter);
    }
  }

  threading::ExceptionCarrier carrier{1024};
  std::unique_ptr<ClientSession> session;
  std::shared_ptr<TestModule> module;
  std::int64_t syncCounter = 0;
};

TEST_F(ModuleBase, CommandsNotTakenOverWithinTheirBoundFailWithTheirTexts) {
  VirtualTimeWait wait;
  module->useBoundedWait(wait);  // the thread is not started: nothing is taken over
  module->markUnfinished();
  EXPECT_EQ(thrownMessage([&] { module->execute(); }), "Timeout during execute in sweep module.");
  EXPECT_EQ(thrownMessage([&] { module->finish(); }), "Timeout during finish in sweep module.");
  EXPECT_EQ(thrownMessage([&] { module->subscribe("/dev1/demods/0/sample"); }),
            "Timeout during subscribe in sweep module.");
  EXPECT_EQ(thrownMessage([&] { module->unsubscribe("/dev1/demods/0/sample"); }),
            "Timeout during unsubscribe in sweep module.");
  for (auto limit : wait.limits()) EXPECT_EQ(limit, std::chrono::seconds(5));
  ASSERT_EQ(wait.limits().size(), 4u);

  module->setDouble("/start", 3.0);
  EXPECT_EQ(thrownMessage([&] { module->getDouble("/start"); }), "Timeout during set in sweep module.");
  EXPECT_EQ(wait.limits().back(), std::chrono::milliseconds(5000));
  EXPECT_EQ(thrownCode([&] { module->read("/start"); }), result_code::kError);
}

TEST_F(ModuleBase, FinishOnAFinishedModuleTouchesNoChannel) {
  VirtualTimeWait wait;
  module->useBoundedWait(wait);
  EXPECT_TRUE(module->finished());
  EXPECT_NO_THROW(module->finish());
  EXPECT_TRUE(wait.limits().empty());
}

TEST_F(ModuleBase, ACommandThatFailsAfterItsCallerGaveUpIsLogged) {
  testing::LogCapture log;
  VirtualTimeWait wait;
  module->useBoundedWait(wait);
  module->resetStateHook = [] { throw std::runtime_error("reset failed"); };
  EXPECT_EQ(thrownMessage([&] { module->execute(); }), "Timeout during execute in sweep module.");
  // The thread takes the pending command over late; its failure has nobody
  // waiting for it any more.
  module->useBoundedWait(threading::steadyBoundedWait());
  module->start();
  syncWithModuleThread();
  EXPECT_EQ(log.count("The execute command of the sweep module failed after its caller had stopped waiting: "
                      "reset failed"),
            1u);
  EXPECT_TRUE(module->finished());
}

TEST_F(ModuleBase, ExecuteAndFinishOnAStoppingModuleAreRefused) {
  module->start();
  module->execute();
  EXPECT_FALSE(module->finished());
  module->requestStop();
  EXPECT_EQ(thrownMessage([&] { module->execute(); }),
            "The execute command was not run: the sweep module is stopping.");
  EXPECT_EQ(thrownMessage([&] { module->finish(); }), "The finish command was not run: the sweep module is stopping.");
  // So are subscriptions: one that returned would be neither applied nor
  // kept by the thread that the next execute starts.
  EXPECT_EQ(thrownMessage([&] { module->subscribe("/dev1/demods/0/sample"); }),
            "The subscribe command was not run: the sweep module is stopping.");
  EXPECT_EQ(thrownMessage([&] { module->unsubscribe("/dev1/demods/0/sample"); }),
            "The unsubscribe command was not run: the sweep module is stopping.");
}

TEST_F(ModuleBase, ExecuteRunsResetStateAndFinishRunsOnFinish) {
  int finishes = 0;
  module->onFinishHook = [&] { ++finishes; };
  module->start();
  module->execute();
  EXPECT_EQ(module->resetCount(), 1);
  EXPECT_FALSE(module->finished());
  module->finish();
  EXPECT_TRUE(module->finished());
  EXPECT_EQ(finishes, 1);
}

TEST_F(ModuleBase, AFailingResetStateFailsExecuteAndKeepsFinished) {
  module->resetStateHook = [] { throw std::runtime_error("no reset today"); };
  module->start();
  EXPECT_EQ(
      [&] {
        try {
          module->execute();
        } catch (const std::runtime_error& e) {
          return std::string(e.what());
        }
        return std::string("(no exception)");
      }(),
      "no reset today");
  EXPECT_TRUE(module->finished());
  // The operation lock was released: another thread gets in at once.
  std::thread other([&] { EXPECT_DOUBLE_EQ(module->getDouble("start"), 1.0); });
  other.join();
}

TEST_F(ModuleBase, ExecuteOnAModuleWhoseThreadEndedReturnsAtOnce) {
  module->start();
  module->stop();
  // The stopped module neither waits nor pretends to have run the command.
  EXPECT_EQ(thrownMessage([&] { module->execute(); }),
            "The execute command was not run: the sweep module is stopping.");
}

TEST_F(ModuleBase, SetThenGetReturnsTheNewValueOfEveryKind) {
  module->start();
  module->setDouble("/start", 4.5);
  EXPECT_DOUBLE_EQ(module->getDouble("/start"), 4.5);
  module->setInt("sweep/count", 7);
  EXPECT_EQ(module->getInt("/COUNT"), 7);
  module->setString("save/filename", "run");
  EXPECT_EQ(module->getString("/save/filename"), "run");
  const std::vector<double> values{1.0, 2.5};
  CoreVectorData vector;
  vector.assignDoubles(values);
  module->setVector("/vector", vector);
  EXPECT_EQ(module->getVector("/vector").elementCount(), 2u);

  // Conversions of the getters.
  module->setDouble("/start", 2.7);
  EXPECT_EQ(module->getInt("/start"), 2);
  module->setDouble("/start", -2.7);
  EXPECT_EQ(module->getInt("/start"), -2);
  EXPECT_DOUBLE_EQ(module->getDouble("/count"), 7.0);
  EXPECT_EQ(thrownMessage([&] { module->getString("/start"); }),
            "Illegal data type during processsing of get command.");
  EXPECT_EQ(thrownCode([&] { module->getInt("/nothing"); }), result_code::kNotFound);
  EXPECT_TRUE(module->getNodes("/nothing").empty());
}

TEST_F(ModuleBase, SetRefusalsAndLateTypeFailures) {
  module->start();
  EXPECT_EQ(thrownMessage([&] { module->setDouble("/nothing", 1.0); }), "Path /nothing not found.");
  EXPECT_EQ(thrownMessage([&] { module->setInt("/result", 1); }), "Path /result is read-only.");
  EXPECT_EQ(thrownMessage([&] { module->setString("/start", "x"); }), "Path /start is not a string parameter.");
  // A value the parameter cannot take is found on the module thread and
  // reported by the next operation.
  module->setComplex("/start", {1.0, 2.0});
  EXPECT_EQ(thrownCode([&] {
              module->getDouble("/start");
              module->setInt("/count", 1);
            }),
            result_code::kError);
  EXPECT_DOUBLE_EQ(module->getDouble("/start"), 1.0);
}

TEST_F(ModuleBase, KeywordsSetIntegerParameters) {
  module->start();
  module->setString("/save/fileformat", "csv");
  EXPECT_EQ(module->getInt("/save/fileformat"), 1);
  module->setString("sweep/save/fileformat", "hdf5");
  EXPECT_EQ(module->getInt("/save/fileformat"), 4);
  try {
    module->setString("/save/fileformat", "Csv");
    FAIL() << "an unknown keyword was accepted";
  } catch (const ApiInvalidKeywordException& e) {
    EXPECT_EQ(e.getCode(), 0x4005);
    EXPECT_NE(std::string(e.what()).find("Keyword 'Csv'."), std::string::npos);
  }
  EXPECT_EQ(module->getInt("/save/fileformat"), 4);  // nothing was queued
}

// Every entry of the read result, in order: path, type code, last value as
// a double (NaN for texts and vectors).
struct Walked {
  std::string path;
  std::uint32_t type;
  double value;
  bool operator==(const Walked& o) const {
    return path == o.path && type == o.type && (value == o.value || (std::isnan(value) && std::isnan(o.value)));
  }
};
std::ostream& operator<<(std::ostream& os, const Walked& w) { return os << w.path << ":" << w.type << "=" << w.value; }

std::vector<Walked> walk(CoreModule& module) {
  std::vector<Walked> walked;
  for (;;) {
    std::string path = "end";
    std::uint32_t type = 0;
    std::uint64_t chunks = 0;
    try {
      module.selectNextNode(path, type, chunks);
    } catch (const ApiNotFoundException& e) {
      EXPECT_NE(std::string(e.what()).find("Path 'end'."), std::string::npos) << e.what();
      return walked;
    }
    CoreModule::ReadEntry& entry = module.currentNode();
    EXPECT_EQ(entry.first, path);
    EXPECT_EQ(chunks, 1u);
    walked.push_back({path, type, entry.second->lastValueAsDouble()});
  }
}

TEST_F(ModuleBase, ReadingParametersAndWalkingTheResult) {
  module->start();
  std::string path = "first";
  std::uint32_t type = 0;
  std::uint64_t chunks = 0;
  EXPECT_EQ(thrownCode([&] { module->selectNextNode(path, type, chunks); }), result_code::kNotFound);
  EXPECT_EQ(thrownCode([&] { module->currentNode(); }), result_code::kNotFound);

  const double nan = std::nan("");
  module->read("*");  // every parameter, keyed by its path
  const std::vector<Walked> all = {{"/count", 2, 0.0},
                                   {"/internal/subscribe", 7, nan},
                                   {"/internal/unsubscribe", 7, nan},
                                   {"/result", 2, 0.0},
                                   {"/samplestofinish", 2, 0.0},
                                   {"/save/directory", 7, nan},
                                   {"/save/fileformat", 2, 0.0},
                                   {"/save/filename", 7, nan},
                                   {"/start", 1, 1.0},
                                   {"/stop", 1, 2.0},
                                   {"/vector", 67, nan}};
  EXPECT_EQ(walk(*module), all);
  // Past the end every call fails until the next read.
  EXPECT_EQ(thrownCode([&] { module->selectNextNode(path, type, chunks); }), result_code::kNotFound);
  EXPECT_EQ(thrownCode([&] { module->currentNode(); }), result_code::kNotFound);

  // A read with a path drops everything else.
  module->read("/stop");
  EXPECT_EQ(walk(*module), (std::vector<Walked>{{"/stop", 1, 2.0}}));

  // A result read reports the subscribed parameters changed since their last
  // read, and keeps what a later read did not replace.
  module->setDouble("/stop", 5.0);
  module->read("");
  std::vector<Walked> expected = all;
  expected[9].value = 5.0;
  EXPECT_EQ(walk(*module), expected);
  module->setDouble("/start", 9.0);
  module->read("");
  expected[8].value = 9.0;
  EXPECT_EQ(walk(*module), expected);
}

TEST_F(ModuleBase, ParameterSubscriptionsAreAppliedOnTheCallersThread) {
  // No module thread: a parameter subscription never goes through a channel.
  VirtualTimeWait wait;
  module->useBoundedWait(wait);
  module->unsubscribe("/save/*");
  module->unsubscribe("sweep/internal/subscribe");
  module->unsubscribe("/internal/unsubscribe");
  module->unsubscribe("/vector");
  module->unsubscribe("/nothing/*");  // matches nothing: no error
  EXPECT_TRUE(wait.limits().empty());
  module->read("");
  std::vector<std::string> paths;
  for (const Walked& w : walk(*module)) paths.push_back(w.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/count", "/result", "/samplestofinish", "/start", "/stop"}));

  module->subscribe("/save/file*");
  module->read("");
  paths.clear();
  for (const Walked& w : walk(*module)) paths.push_back(w.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/count", "/result", "/samplestofinish", "/save/fileformat",
                                             "/save/filename", "/start", "/stop"}));
  EXPECT_TRUE(wait.limits().empty());
}

// A step that fails is reported once. Only a failure that says the connection
// is gone keeps the module from serving; a request the transport refuses on a
// working connection does not, and the next execute starts the module again.
// Each failure is raised by the code that raises it in use.
TEST(ModuleStepFailure, OnlyALostConnectionKeepsTheModuleFromServing) {
  struct Case {
    const char* name;
    std::function<void(ClientSession&)> fail;
    bool lost;
  };
  const Case cases[] = {
      {"too large a data package",
       [](ClientSession&) {
         ReadBufferTcpIp buffer(std::make_shared<HandleTcpIp>(), 64);
         buffer.readAsync(65, false);
       },
       false},
      {"full transfer buffer",
       [](ClientSession&) {
         GatherBufferSessionRaw batch(std::make_shared<HandleTcpIp>());
         for (std::uint64_t i = 0; i <= GatherBufferSessionRaw::kMaxSegments; ++i) batch.transfer("x", 1);
       },
       false},
      {"peer closed the connection", [](ClientSession&) { handleError(2, "Read", nullptr); }, true},
      {"broken pipe", [](ClientSession&) { handleError(32, "Write", nullptr); }, true},
      {"no connection", [](ClientSession& session) { session.getInt(NodePath("/dev1234/demods/0/enable")); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    threading::ExceptionCarrier carrier(1024);
    std::unique_ptr<ClientSession> session = testing::makeModuleSession(0);
    auto module = TestModule::create(carrier, *session);
    ClientSession* used = session.get();
    module->firstStepHook = [&c, used] { c.fail(*used); };
    module->start();
    ASSERT_TRUE(testing::eventually([&] { return !module->isThreadActive(); }));
    EXPECT_NE(carrier.pop(), nullptr);  // reported once
    EXPECT_EQ(carrier.pop(), nullptr);
    if (c.lost) {
      const std::string refusal = thrownMessage([&] { module->requireService(ModuleUse::kCommand); });
      EXPECT_NE(refusal.find("The sweep module lost its connection to the data server and stopped: "),
                std::string::npos)
          << refusal;
    } else {
      // As the C API executes a module whose thread has ended.
      EXPECT_NO_THROW(module->requireService(ModuleUse::kCommand));
      EXPECT_TRUE(module->isStopping());
      module->restartThread();
      EXPECT_NO_THROW(module->execute());
      EXPECT_FALSE(module->finished());
      EXPECT_EQ(module->resetCount(), 1);
      EXPECT_TRUE(module->isThreadActive());
    }
    module->stop();
  }
}

// A wait whose bound is 30 s whatever the caller asks for, so that a caller
// nobody releases is seen to wait it out: counts the waits entered and those
// that ran out.
class LongWait final : public threading::BoundedWait {
 public:
  bool waitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds,
               const std::function<bool()>& done) override {
    entered.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + testing::kEventBound;
    while (!done()) {
      if (condition.wait_until(lock, deadline) == std::cv_status::timeout) {
        // Only the bound ended it, whatever holds by now.
        ranOut.fetch_add(1);
        return done();
      }
    }
    return true;
  }
  std::atomic<int> entered{0};
  std::atomic<int> ranOut{0};
};

// However the module thread ends (a failure, a failure with its memory
// exhausted so that not even its stop request can be made, or the end of its
// loop), every caller waiting on it is released at once: an execute, a read
// handed to the thread, and a parameter read that waits for queued writes.
// The caller returns without a time-out of its own, and a failure is
// reported once, through the module's carrier. A parameter read never
// answers the value from before a write that no thread took: it fails, as
// every later read does, until the next execute applies the write.
TEST(ModuleThreadEnd, ReleasesEveryCallerWaitingOnItAtOnce) {
  enum class End { kFailure, kFailureWithoutMemory, kLoopEnds };
  struct Caller {
    const char* name;
    std::function<void(TestModule&)> call;
  };
  const Caller callers[] = {
      {"execute", [](TestModule& m) { (void)thrownMessage([&] { m.execute(); }); }},
      {"read", [](TestModule& m) { EXPECT_NO_THROW(m.read("")); }},
      {"queued write",
       [](TestModule& m) {
         m.setInt("/count", 7);
         // Never applied: no thread took it.
         EXPECT_NE(thrownMessage([&] { (void)m.getInt("/count"); }).find(kWritesWaitForRestart), std::string::npos);
       }},
  };
  const Caller& queuedWrite = callers[2];
  for (const End end : {End::kFailure, End::kFailureWithoutMemory, End::kLoopEnds}) {
    for (const Caller& caller : callers) {
      SCOPED_TRACE(std::string(caller.name) + (end == End::kFailure                ? ", failure"
                                               : end == End::kFailureWithoutMemory ? ", failure without memory"
                                                                                   : ", end of the loop"));
      threading::ExceptionCarrier carrier(1024);
      std::unique_ptr<ClientSession> session = testing::makeModuleSession(0);
      auto module = TestModule::create(carrier, *session);
      LongWait wait;
      module->useBoundedWait(wait);
      module->useReadWait(wait);
      module->readsThroughTheThread = true;
      module->markUnfinished();
      struct Step {
        std::atomic<bool> entered{false};
        std::atomic<bool> release{false};
      };
      auto step = std::make_shared<Step>();
      TestModule* self = module.get();
      module->firstStepHook = [step, end, self] {
        step->entered.store(true);
        (void)testing::eventually([&] { return step->release.load(); });
        switch (end) {
          case End::kFailure: throw std::runtime_error("step failed");
          case End::kFailureWithoutMemory: {
            // From here on every allocation of this thread fails, those that
            // would describe the failure included.
            const std::runtime_error failure("the step ran out of memory for its buffers");
            testing::failAllocationsOfThisThread(testing::kEveryAllocation);
            throw failure;
          }
          case End::kLoopEnds:
            self->idleSteps = true;
            self->finishLoop();
            return;
        }
      };
      module->start();
      ASSERT_TRUE(testing::eventually([&] { return step->entered.load(); }));

      std::thread waiting([&] {
        try {
          caller.call(*module);
        } catch (const std::exception& e) {
          ADD_FAILURE() << "the " << caller.name << " failed: " << e.what();
        }
      });
      ASSERT_TRUE(testing::eventually([&] { return wait.entered.load() > 0; })) << "the caller never waited";
      step->release.store(true);
      waiting.join();
      EXPECT_EQ(wait.ranOut.load(), 0) << "the caller waited out its whole bound";
      EXPECT_TRUE(testing::eventually([&] { return !module->isThreadActive(); }));
      EXPECT_TRUE(module->isStopping());
      if (end == End::kLoopEnds) {
        EXPECT_EQ(carrier.pop(), nullptr);
      } else {
        EXPECT_NE(carrier.pop(), nullptr);
        EXPECT_EQ(carrier.pop(), nullptr);
      }
      // Later calls do not wait for the thread either.
      const int entered = wait.entered.load();
      (void)thrownMessage([&] { module->execute(); });
      if (&caller == &queuedWrite) {
        EXPECT_NE(thrownMessage([&] { module->read(""); }).find(kWritesWaitForRestart), std::string::npos);
      } else {
        EXPECT_NO_THROW(module->read(""));
      }
      EXPECT_EQ(wait.entered.load(), entered);
      module->useBoundedWait(threading::steadyBoundedWait());
      module->useReadWait(threading::steadyBoundedWait());
      module->stop();
    }
  }
}

// A step slower than the stop's join bound: the stop reports it and waits
// until the step has ended, so the session it uses, which its owner frees
// once the stop returns, is never used afterwards.
TEST(ModuleStop, ReturnsOnlyOnceAStepSlowerThanTheJoinBoundHasEnded) {
  testing::LogCapture log;
  threading::ExceptionCarrier carrier(1024);
  std::unique_ptr<ClientSession> session = testing::makeModuleSession(0);
  auto module = TestModule::create(carrier, *session);
  module->setJoinTimeoutMs(1);
  struct SlowStep {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
  };
  auto step = std::make_shared<SlowStep>();
  ClientSession* used = session.get();
  module->firstStepHook = [step, used] {
    step->entered.store(true);
    (void)testing::eventually([&] { return step->release.load(); });
    (void)used->isConnected();
  };
  module->start();
  ASSERT_TRUE(testing::eventually([&] { return step->entered.load(); }));

  auto stopped = std::async(std::launch::async, [&module] { module->stop(); });
  const auto stopReturned = [&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  const std::string waiting = "Waiting until the threads of sweep have ended.";
  // The stop either gave the thread up or waits on past its bound.
  ASSERT_TRUE(testing::eventually([&] { return stopReturned() || log.count(waiting) > 0; }));
  const bool returnedEarly = stopReturned();
  EXPECT_FALSE(returnedEarly) << "the stop returned while the module thread was still in its step";
  // What an owner does once the stop is back: free what the module used.
  if (returnedEarly) session.reset();
  step->release.store(true);
  EXPECT_NO_THROW(stopped.get());
  EXPECT_FALSE(module->isThreadActive());
  EXPECT_TRUE(testing::eventually([&] { return !module->isThreadActive(); }));
  EXPECT_EQ(log.count("Joining loop thread timed out for runner sweep with thread id "), 1u);
  session.reset();
}

}  // namespace
}  // namespace vantrel
