// The module base against the simulated data server: device subscriptions
// in their modes, the session subscriptions behind them, and several modules
// streaming at once on their own threads.
#include <gtest/gtest.h>

#include <thread>

#include "logging/LogCapture.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "modules/core/TestModule.hpp"
#include "sim/SimServer.hpp"
#include "support/ThrownMessage.hpp"
#include "threading/ExceptionCarrier.hpp"

namespace vantrel {
namespace {

using testing::TestModule;

constexpr const char* kDemod0 = "/dev1234/demods/0/sample";
constexpr const char* kDemod1 = "/dev1234/demods/1/sample";
constexpr const char* kAux0 = "/dev1234/auxins/0/sample";
// Subscribed only, absolute paths.
constexpr std::uint32_t kSubscribedFlags = 34;

sim::SimConfig slowStreams() {
  sim::SimConfig config;
  config.speedFactor = 0.01;  // a few thousand demodulator samples per second
  return config;
}

class ModuleWithServer : public ::testing::Test {
 protected:
  ModuleWithServer() : server(slowStreams()) {
    server.start();
    session = testing::makeModuleSession(server.port());
    session->connect();
    module = TestModule::create(carrier, *session);
  }
  ~ModuleWithServer() override {
    module->stop();
    module.reset();
    session.reset();
    server.stop();
  }

  // Returns once the module thread has completed a whole step that began
  // after this call.
  void syncWithModuleThread() {
    for (int round = 0; round < 2; ++round) {
      module->setInt("/count", ++syncCounter);
      ASSERT_EQ(module->getInt("/count"), syncCounter);
    }
  }
  void subscribeInternally(const std::string& path) {
    module->setString("/internal/subscribe", path);
    syncWithModuleThread();
  }
  void unsubscribeInternally(const std::string& path) {
    module->setString("/internal/unsubscribe", path);
    syncWithModuleThread();
  }
  // Paths the module's session has subscribed at the server; only once the
  // module thread, the session's user, has stopped.
  std::vector<std::string> sessionSubscriptions(const std::string& path) {
    return session->listNodes(NodePaths(path), kSubscribedFlags);
  }

  sim::SimServer server;
  threading::ExceptionCarrier carrier{1024};
  std::unique_ptr<ClientSession> session;
  std::shared_ptr<TestModule> module;
  std::int64_t syncCounter = 0;
};

TEST_F(ModuleWithServer, UserAndInternalHoldersOfOneSignal) {
  module->start();
  module->subscribe(kDemod0);
  syncWithModuleThread();
  const std::string entry = kDemod0;
  EXPECT_EQ(module->signalModes(), (std::map<std::string, int>{{entry, -1}, {entry + "|", 1}}));

  subscribeInternally(kDemod0);
  EXPECT_EQ(module->signalModes(), (std::map<std::string, int>{{entry, -1}, {entry + "|", 3}}));

  module->unsubscribe(kDemod0);
  syncWithModuleThread();
  EXPECT_EQ(module->signalModes(), (std::map<std::string, int>{{entry, -1}, {entry + "|", 2}}));

  unsubscribeInternally(kDemod0);
  EXPECT_TRUE(module->signalModes().empty());
  const auto calls = module->unsubscribeCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].signal, entry);
  EXPECT_EQ(calls[0].kind, 0);
  EXPECT_EQ(calls[1].kind, 1);

  module->stop();
  EXPECT_TRUE(sessionSubscriptions(kDemod0).empty());
}

TEST_F(ModuleWithServer, ReleasingTheLastUserHoldUnsubscribesTheSession) {
  module->start();
  module->execute();
  const int resets = module->resetCount();
  module->subscribe("/DEV1234/demods/*/sample");  // every demodulator of the device
  syncWithModuleThread();
  const auto modes = module->signalModes();
  EXPECT_EQ(modes.count(std::string(kDemod0) + "|"), 1u);
  EXPECT_EQ(modes.count(std::string(kDemod1) + "|"), 1u);
  EXPECT_EQ(module->resetCount(), resets + 1);  // the measurement starts over

  module->unsubscribe(kDemod1);
  syncWithModuleThread();
  EXPECT_EQ(module->signalModes().count(kDemod1), 0u);
  EXPECT_EQ(module->signalModes().count(kDemod0), 1u);
  // The module is told about the released signal and then about the node.
  const auto calls = module->unsubscribeCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].signal, kDemod1);
  EXPECT_FALSE(calls[1].withInfo);

  module->stop();
  const auto subscribed = sessionSubscriptions("/dev1234/demods/*/sample");
  EXPECT_EQ(std::count(subscribed.begin(), subscribed.end(), kDemod1), 0);
  EXPECT_EQ(std::count(subscribed.begin(), subscribed.end(), kDemod0), 1);
}

TEST_F(ModuleWithServer, UnsubscribingEverythingEmptiesTheTable) {
  module->start();
  module->subscribe(kDemod0);
  module->subscribe(kAux0);
  syncWithModuleThread();
  EXPECT_EQ(module->signalModes().size(), 4u);
  module->unsubscribe("*");
  syncWithModuleThread();
  EXPECT_TRUE(module->signalModes().empty());
  const auto calls = module->unsubscribeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].signal, "/*");
  EXPECT_FALSE(calls[0].withInfo);
  module->stop();
  EXPECT_TRUE(sessionSubscriptions("/dev1234").empty());
}

// A module that gives up its own hold of a node inside the hooks of that very
// node (as a sweeper does with its grid node): the node is released once, at
// the server and in the table, and the module is told as without its release.
TEST_F(ModuleWithServer, AHookReleasingItsOwnHoldOfTheNodeTheUserReleases) {
  TestModule* self = module.get();
  module->unsubscribeHook = [self](const ModuleSignal& signal, int kind) {
    if (kind == kUserSubscription && signal.nodePath() == kDemod0) self->releaseOwn(kDemod0);
  };
  module->start();
  module->execute();
  subscribeInternally(kDemod0);
  module->subscribe(kDemod0);
  const int resets = module->resetCount();
  module->unsubscribe(kDemod0);
  syncWithModuleThread();
  EXPECT_TRUE(module->signalModes().empty());
  const auto calls = module->unsubscribeCalls();
  ASSERT_EQ(calls.size(), 3u);
  // The user's signal, the module's own (inside the first call), the node.
  EXPECT_EQ(calls[0].kind, 0);
  EXPECT_EQ(calls[1].kind, 1);
  EXPECT_EQ(calls[2].kind, 0);
  for (const auto& call : calls) EXPECT_EQ(call.signal, kDemod0);
  EXPECT_GE(module->resetCount(), resets + 1);
  EXPECT_TRUE(module->isThreadActive());
  module->stop();
  EXPECT_TRUE(sessionSubscriptions(kDemod0).empty());
}

// The same inside the subscription hook: the user's new hold keeps the node
// in the table and subscribed at the server.
TEST_F(ModuleWithServer, AHookReleasingItsOwnHoldOfTheNodeTheUserSubscribes) {
  TestModule* self = module.get();
  module->subscribeHook = [self](const ModuleSignal& signal, int kind) {
    if (kind == kUserSubscription && signal.nodePath() == kDemod0) self->releaseOwn(kDemod0);
  };
  module->start();
  subscribeInternally(kDemod0);
  module->subscribe(kDemod0);
  syncWithModuleThread();
  const std::string entry = kDemod0;
  EXPECT_EQ(module->signalModes(), (std::map<std::string, int>{{entry, -1}, {entry + "|", 1}}));
  EXPECT_TRUE(module->isThreadActive());
  module->stop();
  EXPECT_EQ(sessionSubscriptions(kDemod0), std::vector<std::string>{kDemod0});
}

TEST_F(ModuleWithServer, ARejectedSignalStopsStreamingIntoTheModule) {
  testing::LogCapture log;
  module->acceptSignal = [](const ModuleSignal& signal) {
    return signal.nodePath().find("auxins") == std::string::npos;
  };
  module->start();
  module->execute();
  const int resets = module->resetCount();
  module->subscribe(kDemod0);
  module->subscribe(std::string(kAux0) + ".x");
  syncWithModuleThread();
  EXPECT_EQ(log.count("Subscription to /dev1234/auxins/0/sample.x rejected by the module."), 1u);
  // The entry is there, without a signal; the measurement still starts over.
  const auto modes = module->signalModes();
  EXPECT_EQ(modes.count(kAux0), 1u);
  EXPECT_EQ(modes.count(std::string(kAux0) + "|x"), 0u);
  EXPECT_EQ(module->resetCount(), resets + 2);

  module->stop();
  // The accepted signal still streams; the rejected one does not.
  EXPECT_EQ(sessionSubscriptions(kDemod0).size(), 1u);
  EXPECT_TRUE(sessionSubscriptions(kAux0).empty());
}

TEST_F(ModuleWithServer, AFailedSubscriptionReachesTheCaller) {
  module->start();
  // A path the node path rules refuse fails on the module thread; the
  // caller gets that failure.
  EXPECT_EQ(testing::thrownMessage([&] { module->subscribe("/dev1234/demods/0/sa mple"); }).rfind("Path: ", 0), 0u);
}

// Four modules, each with its own session and thread, subscribe, measure,
// are read and destroyed while the server streams.
TEST(ModuleStreams, FourModulesOnFourThreads) {
  sim::SimServer server(slowStreams());
  server.start();
  threading::ExceptionCarrier carrier(1024);
  std::vector<std::thread> users;
  std::atomic<int> measured{0};
  for (int i = 0; i < 4; ++i) {
    users.emplace_back([&, i] {
      auto session = testing::makeModuleSession(server.port());
      session->connect();
      const std::string demod = "/dev1234/demods/" + std::to_string(i);
      session->setInt(NodePath(demod + "/enable"), 1);
      auto module = TestModule::create(carrier, *session);
      module->start();
      const std::string path = demod + "/sample";
      module->setInt("/samplestofinish", 3);
      module->subscribe(path);
      module->execute();
      if (module->waitMeasurementDone(std::chrono::seconds(60))) ++measured;
      EXPECT_TRUE(module->finished());
      EXPECT_GE(module->getInt("/result"), 3);
      module->read("");
      bool sawData = false;
      for (;;) {
        std::string next;
        std::uint32_t type = 0;
        std::uint64_t chunks = 0;
        try {
          module->selectNextNode(next, type, chunks);
        } catch (const ApiNotFoundException&) {
          break;
        }
        if (next == path) sawData = type == 3 && chunks > 0;
      }
      EXPECT_TRUE(sawData) << path;
      // Still subscribed: data keeps streaming while the module goes away.
      module->execute();
      module->stop();
      module.reset();
      session->disconnect();
    });
  }
  for (auto& user : users) user.join();
  EXPECT_EQ(measured.load(), 4);
  EXPECT_EQ(carrier.pop(), nullptr);
  server.stop();
}

// A caller waiting for a command is released when the module is stopped.
class EnteredWait final : public threading::BoundedWait {
 public:
  bool waitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds,
               const std::function<bool()>& done) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      entered = true;
    }
    enteredCondition.notify_all();
    // Without the release this would wait an hour (and the test time out).
    return threading::steadyBoundedWait().waitFor(condition, lock, std::chrono::hours(1), done);
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> guard(mutex);
    return enteredCondition.wait_for(guard, std::chrono::seconds(60), [this] { return entered; });
  }
  std::mutex mutex;
  std::condition_variable enteredCondition;
  bool entered = false;
};

TEST(ModuleStreams, StoppingAModuleReleasesACallerInsideExecute) {
  threading::ExceptionCarrier carrier(1024);
  auto session = testing::makeModuleSession(0);
  auto module = TestModule::create(carrier, *session);
  EnteredWait wait;
  module->useBoundedWait(wait);
  module->blockUntilStop = true;
  module->start();
  std::string failure;
  std::thread caller([&] { failure = testing::thrownMessage([&] { module->execute(); }); });
  ASSERT_TRUE(wait.waitEntered());
  module->stop();
  caller.join();
  // The command was never run, and the caller is told so.
  EXPECT_EQ(failure, "The execute command was not run: the sweep module is stopping.");
  EXPECT_EQ(module->resetCount(), 0);
}

}  // namespace
}  // namespace vantrel
