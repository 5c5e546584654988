// Calls that stop modules (disconnect, a reconnect that connects or fails,
// destroy, the clear of one module) on a handle whose healthy modules run
// beside held ones: a module whose thread is blocked in a settings load of
// a stalled file with a parameter write queued, one whose caller-side wait
// for its queued write takes as long as the test holds it, and one whose
// child thread (as a save blocked on a stalled share) does not end; and
// modules whose step, or whose child thread, failed once. Every
// module is asked before any is waited for, no module's wait delays
// another's ask or stop, and a module that cannot take its queued writes is
// asked all the same: the healthy modules end and their server sessions
// close while the call is still held by the others.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/c/ApiSession.hpp"
#include "api/c/ConnectionProxy.hpp"
#include "api/c/SimFixture.hpp"
#include "api/c/StoppingCallModules.hpp"
#include "api/common/VQException.hpp"
#include "logging/LogCapture.hpp"
#include "modules/core/TestModule.hpp"
#include "support/Eventually.hpp"
#include "threading/BoundedWait.hpp"
#include "threading/Runnable.hpp"

namespace vantrel {
namespace {

using testing::eventually;
using testing::kEventBound;

// What a stopping call is, and what its handle's own link looks like at
// the server afterwards.
struct StoppingCall {
  const char* name;
  std::function<VQResult_enum(VQConnectionProxy*, std::uint16_t port, std::uint16_t deadPort)> call;
  bool destroysHandle;
  std::size_t handleSessionsAfter;
};

void PrintTo(const StoppingCall& c, std::ostream* os) { *os << c.name; }

class StoppingCalls : public testing::SimHandle {
 protected:
  // The handle's own session and the sessions of the three held modules.
  static constexpr std::size_t kSessionsWhileHeld = 4;

  void SetUp() override {
    SimHandle::SetUp();
    connectToNewModelServer();
    ModuleManager::releaseEndedModules();
    abandonedBefore_ = ModuleManager::abandonedModuleCount();
  }

  void TearDown() override {
    releaseAll();
    SimHandle::TearDown();
    if (fifoWriter_ >= 0) ::close(fifoWriter_);
  }

  std::uint64_t create(const char* type) {
    std::uint64_t module = 0;
    EXPECT_EQ(vqAPIModCreate(handle_, &module, type), 0u) << lastError();
    return module;
  }

  std::weak_ptr<threading::Runnable> moduleObject(std::uint64_t handle) {
    CoreModule* module = handle_->session->modules().find(handle);
    EXPECT_NE(module, nullptr);
    return module != nullptr ? module->weak_from_this() : std::weak_ptr<threading::Runnable>();
  }

  // An endless sweep, a streaming recorder, a data acquisition with a
  // parameter write queued last, and an idle scope module.
  void addHealthyModules() {
    const std::uint64_t sweep = create("sweep");
    ASSERT_EQ(vqAPIModSetString(handle_, sweep, "/device", "dev1234"), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetDoubleData(handle_, sweep, "/start", 1000.0), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetDoubleData(handle_, sweep, "/stop", 10000.0), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetIntegerData(handle_, sweep, "/samplecount", 5), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetIntegerData(handle_, sweep, "/endless", 1), 0u) << lastError();
    ASSERT_EQ(vqAPIModSubscribe(handle_, sweep, "/dev1234/demods/0/sample"), 0u) << lastError();
    ASSERT_EQ(vqAPIModExecute(handle_, sweep), 0u) << lastError();
    const std::uint64_t recorder = create("record");
    ASSERT_EQ(vqAPIModSubscribe(handle_, recorder, "/dev1234/demods/0/sample.r"), 0u) << lastError();
    ASSERT_EQ(vqAPIModExecute(handle_, recorder), 0u) << lastError();
    const std::uint64_t daq = create("dataAcquisitionModule");
    ASSERT_EQ(vqAPIModSubscribe(handle_, daq, "/dev1234/demods/0/sample.x"), 0u) << lastError();
    ASSERT_EQ(vqAPIModExecute(handle_, daq), 0u) << lastError();
    const std::uint64_t scope = create("scopeModule");
    for (std::uint64_t handle : {sweep, recorder, daq, scope}) healthy_.push_back(moduleObject(handle));
    ASSERT_EQ(vqAPIModSetIntegerData(handle_, daq, "/historylength", 50), 0u) << lastError();
  }

  // A device settings module whose thread reads a settings file that no
  // writer fills (a named pipe), with one parameter write queued behind it.
  void addHeldLoad() {
    const std::string file = (dir_.path() / "held.xml").string();
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
    const std::uint64_t settings = create("deviceSettings");
    ASSERT_EQ(vqAPIModSetString(handle_, settings, "/device", "dev1234"), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetString(handle_, settings, "/path", dir_.path().c_str()), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetString(handle_, settings, "/filename", "held"), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetString(handle_, settings, "/command", "load"), 0u) << lastError();
    ASSERT_EQ(vqAPIModExecute(handle_, settings), 0u) << lastError();
    // The writer's open succeeds once the module has opened the file to read
    // it; the module then waits for bytes that come only at the release.
    ASSERT_TRUE(eventually([&] {
      fifoWriter_ = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fifoWriter_ >= 0;
    }));
    ASSERT_EQ(vqAPIModSetIntegerData(handle_, settings, "/throwonerror", 0), 0u) << lastError();
  }

  void addHeldModules() {
    ASSERT_NO_FATAL_FAILURE(addHeldLoad());
    ASSERT_NO_FATAL_FAILURE(modules_.addHeld(*handle_, server_->port()));
  }

  void releaseAll() {
    modules_.release();
    if (fifoWriter_ >= 0) {
      ::close(fifoWriter_);  // the load reads the end of the file and fails
      fifoWriter_ = -1;
    }
  }

  testing::TempDir dir_;
  std::vector<std::weak_ptr<threading::Runnable>> healthy_;
  testing::StoppingCallModules modules_;
  int fifoWriter_ = -1;
  std::size_t abandonedBefore_ = 0;
};

class EveryStoppingCall : public StoppingCalls, public ::testing::WithParamInterface<StoppingCall> {};

TEST_P(EveryStoppingCall, EndsTheHealthyModulesWhileTheHeldOnesHoldIt) {
  const StoppingCall& c = GetParam();
  addHealthyModules();
  ASSERT_NO_FATAL_FAILURE(addHeldModules());
  // Last: their failures wait in the connection's carrier for the next call.
  ASSERT_NO_FATAL_FAILURE(modules_.addFailed(*handle_, server_->port(), healthy_));
  ASSERT_EQ(server_->sessionCount(), kSessionsWhileHeld + healthy_.size());
  // A port nobody listens on: a reconnect there fails after the old bundle went.
  sim::SimServer closed;
  closed.start();
  const std::uint16_t deadPort = closed.port();
  closed.stop();

  VQConnectionProxy* handle = handle_;
  const std::uint16_t port = server_->port();
  auto result = std::async(std::launch::async, [&] { return c.call(handle, port, deadPort); });
  // Every healthy module has ended, been freed and closed its session while
  // the held ones still hold the call.
  EXPECT_TRUE(eventually([&] { return testing::allGone(healthy_) && server_->sessionCount() == kSessionsWhileHeld; }))
      << server_->sessionCount() << " sessions open";
  // The module that cannot take its queued write is asked to stop all the same.
  EXPECT_TRUE(eventually([&] { return modules_.queueModuleAsked(); }));
  EXPECT_NE(result.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the held modules did not hold the call";

  releaseAll();
  ASSERT_EQ(result.wait_for(2 * kEventBound), std::future_status::ready);
  (void)result.get();
  if (c.destroysHandle) handle_ = nullptr;
  EXPECT_TRUE(eventually([&] { return server_->sessionCount() == c.handleSessionsAfter; }))
      << server_->sessionCount() << " sessions open";
  // Released before their limit: nobody was given up.
  EXPECT_TRUE(eventually([&] {
    ModuleManager::releaseEndedModules();
    return ModuleManager::abandonedModuleCount() == abandonedBefore_;
  }));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, EveryStoppingCall,
    ::testing::Values(
        StoppingCall{"Disconnect",
                     [](VQConnectionProxy* h, std::uint16_t, std::uint16_t) { return vqAPIDisconnect(h); }, false, 0},
        StoppingCall{
            "Reconnect",
            [](VQConnectionProxy* h, std::uint16_t port, std::uint16_t) { return vqAPIConnect(h, "127.0.0.1", port); },
            false, 1},
        StoppingCall{
            "FailedReconnect",
            [](VQConnectionProxy* h, std::uint16_t, std::uint16_t dead) { return vqAPIConnect(h, "127.0.0.1", dead); },
            false, 0},
        StoppingCall{"Destroy", [](VQConnectionProxy* h, std::uint16_t, std::uint16_t) { return vqAPIDestroy(h); },
                     true, 0}),
    [](const ::testing::TestParamInfo<StoppingCall>& info) { return std::string(info.param.name); });

// The clear of a module that cannot take its queued write asks it to stop
// all the same, and reports the time-out of its queue.
TEST_F(StoppingCalls, ClearAsksAModuleWhoseQueuedWritesCannotBeApplied) {
  testing::LogCapture log("vqStopAsk");
  addHealthyModules();
  ASSERT_NO_FATAL_FAILURE(modules_.addHeld(*handle_, server_->port()));
  VQConnectionProxy* handle = handle_;
  auto result = std::async(std::launch::async,
                           [&] { return vqAPIModClear(handle, testing::StoppingCallModules::kHeldQueueHandle); });
  EXPECT_TRUE(eventually([&] { return modules_.queueModuleAsked(); }));
  EXPECT_NE(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  releaseAll();
  ASSERT_EQ(result.wait_for(2 * kEventBound), std::future_status::ready);
  EXPECT_EQ(result.get(), 0u) << lastError();
  EXPECT_EQ(log.count("was asked to stop, but reported: Timeout during set in sweep module."), 1u) << log.all();
  // The others go on.
  for (const auto& module : healthy_) EXPECT_FALSE(module.expired());
}

}  // namespace
}  // namespace vantrel
