// Calls that stop modules (disconnect, a reconnect that connects or fails,
// destroy, the clear of one module) on a handle whose healthy modules run
// beside held ones: a module whose thread is blocked in a settings load of
// a stalled file with a parameter write queued, one whose caller-side wait
// for its queued write takes as long as the test holds it, one whose
// thread is inside a queued write that waits as on a stalled server, and
// one whose child thread (as a save blocked on a stalled share) does not
// end; and modules whose step, or whose child thread, failed once. Every
// module is asked before any is waited for, no module's wait delays
// another's ask or stop, and a module that cannot take its queued writes is
// asked all the same: the healthy modules end and their server sessions
// close while the call is still held by the others, and no call waits past
// its bound. A zoom FFT whose "device" write asks a stalled server shows
// the same through the module itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/c/ApiSession.hpp"
#include "api/c/ClientSessionLink.hpp"
#include "api/c/ConnectionProxy.hpp"
#include "api/c/SimFixture.hpp"
#include "api/c/StoppableClock.hpp"
#include "api/c/StoppingCallModules.hpp"
#include "api/common/VQException.hpp"
#include "io/protocol/session/binmsg/client/BinmsgConnection.hpp"
#include "logging/LogCapture.hpp"
#include "modules/core/TestModule.hpp"
#include "support/Eventually.hpp"
#include "support/HeldFileReads.hpp"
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
  bool clearsOneModule = false;  // the others stop every module of the handle
};

void PrintTo(const StoppingCall& c, std::ostream* os) { *os << c.name; }

const StoppingCall kStoppingCalls[] = {
    {"Disconnect", [](VQConnectionProxy* h, std::uint16_t, std::uint16_t) { return vqAPIDisconnect(h); }, false, 0},
    {"Reconnect",
     [](VQConnectionProxy* h, std::uint16_t port, std::uint16_t) { return vqAPIConnect(h, "127.0.0.1", port); }, false,
     1},
    {"FailedReconnect",
     [](VQConnectionProxy* h, std::uint16_t, std::uint16_t dead) { return vqAPIConnect(h, "127.0.0.1", dead); }, false,
     0},
    {"Destroy", [](VQConnectionProxy* h, std::uint16_t, std::uint16_t) { return vqAPIDestroy(h); }, true, 0},
};

// The clear of the module that is busy inside its write.
const StoppingCall kClearOfTheBusyModule{"Clear",
                                         [](VQConnectionProxy* h, std::uint16_t, std::uint16_t) {
                                           return vqAPIModClear(h, testing::StoppingCallModules::kBusyWriteHandle);
                                         },
                                         false, 0, true};

auto callName = [](const ::testing::TestParamInfo<StoppingCall>& info) { return std::string(info.param.name); };

// A bound for a whole stopping call (the stop limit of every module of the
// handle) far shorter than the real one, so that the tests do not wait it out.
constexpr std::uint64_t kShortStopLimitMs = 2000;

// A port nobody listens on: a reconnect there fails after the old bundle went.
std::uint16_t deadPort() {
  sim::SimServer closed;
  closed.start();
  const std::uint16_t port = closed.port();
  closed.stop();
  return port;
}

class StoppingCalls : public testing::SimHandle {
 protected:
  // The handle's own session and the sessions of the four held modules.
  static constexpr std::size_t kSessionsWhileHeld = 5;

  void SetUp() override {
    SimHandle::SetUp();
    if (links_) handle_->session = std::make_unique<ApiSession>(links_);
    connectToNewModelServer();
    ModuleManager::releaseEndedModules();
    abandonedBefore_ = ModuleManager::abandonedModuleCount();
  }

  void TearDown() override {
    releaseAll();
    SimHandle::TearDown();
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

  // A device settings module whose thread reads a settings file whose read
  // does not come back (a disk that stopped answering), with one parameter
  // write queued behind it.
  void addHeldLoad() {
    const std::string file = (dir_.path() / "held.xml").string();
    { std::ofstream(file) << "<"; }
    heldReads_ = std::make_unique<testing::HeldFileReads>("held.xml");
    const std::uint64_t settings = create("deviceSettings");
    ASSERT_EQ(vqAPIModSetString(handle_, settings, "/device", "dev1234"), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetString(handle_, settings, "/path", dir_.path().c_str()), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetString(handle_, settings, "/filename", "held"), 0u) << lastError();
    ASSERT_EQ(vqAPIModSetString(handle_, settings, "/command", "load"), 0u) << lastError();
    ASSERT_EQ(vqAPIModExecute(handle_, settings), 0u) << lastError();
    // The module's thread is in the read, which comes back only at the release.
    ASSERT_TRUE(eventually([&] { return heldReads_->entered() > 0; }));
    ASSERT_EQ(vqAPIModSetIntegerData(handle_, settings, "/throwonerror", 0), 0u) << lastError();
  }

  void addHeldModules() {
    ASSERT_NO_FATAL_FAILURE(addHeldLoad());
    ASSERT_NO_FATAL_FAILURE(modules_.addHeld(*handle_, server_->port()));
    ASSERT_NO_FATAL_FAILURE(modules_.addBusy(*handle_, server_->port()));
  }

  void shortenStopLimit(std::uint64_t module) {
    CoreModule* found = handle_->session->modules().find(module);
    ASSERT_NE(found, nullptr);
    found->setStopLimitMs(kShortStopLimitMs);
  }

  // Every given-up module of the test has ended and been freed.
  bool givenUpModulesFreed() {
    ModuleManager::releaseEndedModules();
    return ModuleManager::abandonedModuleCount() == abandonedBefore_;
  }

  void releaseAll() {
    modules_.release();
    // The load reads its cut file and fails.
    if (heldReads_) heldReads_->release();
  }

  // The links of the handle's connections, when not the library's own.
  ApiServerLinkFactory links_;
  testing::TempDir dir_;
  std::vector<std::weak_ptr<threading::Runnable>> healthy_;
  testing::StoppingCallModules modules_;
  std::unique_ptr<testing::HeldFileReads> heldReads_;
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
  const std::uint16_t dead = deadPort();

  VQConnectionProxy* handle = handle_;
  const std::uint16_t port = server_->port();
  auto result = std::async(std::launch::async, [&] { return c.call(handle, port, dead); });
  // Every healthy module has ended, been freed and closed its session while
  // the held ones still hold the call, the busy one inside its write.
  EXPECT_TRUE(eventually([&] { return testing::allGone(healthy_) && server_->sessionCount() == kSessionsWhileHeld; }))
      << server_->sessionCount() << " sessions open";
  EXPECT_TRUE(modules_.busyInsideWrite());
  // The modules that cannot take their queued writes, the one still applying
  // one included, are asked to stop all the same.
  EXPECT_TRUE(eventually([&] { return modules_.queueModuleAsked() && modules_.busyModuleAsked(); }));
  EXPECT_TRUE(modules_.busyInsideWrite());
  EXPECT_NE(result.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the held modules did not hold the call";

  releaseAll();
  ASSERT_EQ(result.wait_for(2 * kEventBound), std::future_status::ready);
  (void)result.get();
  if (c.destroysHandle) handle_ = nullptr;
  EXPECT_TRUE(eventually([&] { return server_->sessionCount() == c.handleSessionsAfter; }))
      << server_->sessionCount() << " sessions open";
  // Released before their limit: nobody was given up.
  EXPECT_TRUE(eventually([&] { return givenUpModulesFreed(); }));
}

INSTANTIATE_TEST_SUITE_P(Calls, EveryStoppingCall, ::testing::ValuesIn(kStoppingCalls), callName);

// A module busy inside a write that waits as on a stalled server keeps no
// call past its bound (a short stop limit stands in for the real one): the
// call gives the module up, with its session, and returns while the write
// still runs; an idle module beside it is stopped as usual (or, by the
// clear of the busy one, left alone).
class BoundedStoppingCall : public StoppingCalls, public ::testing::WithParamInterface<StoppingCall> {};

TEST_P(BoundedStoppingCall, ReturnsByItsBoundWhileAModuleIsBusyInAWrite) {
  const StoppingCall& c = GetParam();
  const std::uint64_t idle = create("scopeModule");
  ASSERT_NO_FATAL_FAILURE(shortenStopLimit(idle));
  const std::weak_ptr<threading::Runnable> idleModule = moduleObject(idle);
  ASSERT_NO_FATAL_FAILURE(modules_.addBusy(*handle_, server_->port(), kShortStopLimitMs));
  const std::uint16_t dead = deadPort();

  VQConnectionProxy* handle = handle_;
  const std::uint16_t port = server_->port();
  auto result = std::async(std::launch::async, [&] { return c.call(handle, port, dead); });
  const bool returned = result.wait_for(kEventBound) == std::future_status::ready;
  const bool stillInside = modules_.busyInsideWrite();
  // Whatever happened, the call must not outlive the test.
  if (!returned) releaseAll();
  ASSERT_TRUE(returned) << "the call waited for the module's write";
  EXPECT_TRUE(stillInside) << "the write ended before the call returned";
  (void)result.get();
  if (c.destroysHandle) handle_ = nullptr;
  // Given up, not freed under its thread.
  EXPECT_FALSE(modules_.busyModule().expired());
  EXPECT_GT(ModuleManager::abandonedModuleCount(), abandonedBefore_);
  if (c.clearsOneModule) {
    EXPECT_FALSE(idleModule.expired());
  }

  releaseAll();
  EXPECT_TRUE(eventually([&] { return givenUpModulesFreed() && modules_.busyModule().expired(); }));
}

INSTANTIATE_TEST_SUITE_P(Calls, BoundedStoppingCall,
                         ::testing::Values(kStoppingCalls[0], kStoppingCalls[1], kStoppingCalls[2], kStoppingCalls[3],
                                           kClearOfTheBusyModule),
                         callName);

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

// A zoom FFT whose "device" write asks the server for the device's time base
// and type, on a server that answers nothing: the stopping calls end the
// idle modules beside it at once, whatever order they are walked in, and
// return within their bound however many such writes wait.
class ZoomOnAStalledServer : public StoppingCalls {
 protected:
  // Every connection of the handle (its own first, then one per module in
  // the order they are made) runs on a clock of its own.
  ZoomOnAStalledServer() { links_ = testing::linksWithStoppableClocks(clocks_); }

  void TearDown() override {
    resume();
    StoppingCalls::TearDown();
  }

  // A zoom FFT, whose connection's clock the stall stops.
  std::uint64_t createZoom() {
    const std::uint64_t zoom = create("zoomFFT");
    std::lock_guard<std::mutex> lock(clocks_->lock);
    zoomClock_ = clocks_->made.back();
    return zoom;
  }

  void stall() {
    zoomClock_->stop();
    server_->stallReplies();
  }
  void resume() {
    if (zoomClock_) zoomClock_->go();
    if (server_) server_->resumeReplies();
  }

  std::shared_ptr<testing::StoppableClocks> clocks_ = std::make_shared<testing::StoppableClocks>();
  std::shared_ptr<testing::StoppableClock> zoomClock_;
};

class ZoomWriteOnAStalledServer : public ZoomOnAStalledServer, public ::testing::WithParamInterface<StoppingCall> {};

TEST_P(ZoomWriteOnAStalledServer, EndsTheIdleModulesWhileTheWriteWaits) {
  const StoppingCall& c = GetParam();
  // Idle modules made before and after the zoom FFT: one of them, at least,
  // is walked after it.
  const std::uint64_t first = create("scopeModule");
  const std::uint64_t zoom = createZoom();
  const std::uint64_t last = create("scopeModule");
  const std::vector<std::weak_ptr<threading::Runnable>> idle = {moduleObject(first), moduleObject(last)};
  const std::weak_ptr<threading::Runnable> zoomModule = moduleObject(zoom);
  ASSERT_EQ(server_->sessionCount(), 4u);
  const std::uint16_t dead = deadPort();

  stall();
  ASSERT_EQ(vqAPIModSetString(handle_, zoom, "/device", "dev1234"), 0u) << lastError();
  // The module thread applies the write: it has asked for the time base and
  // waits for the answer, which cannot time out while its clock stands.
  ASSERT_TRUE(eventually([&] { return server_->heldReplyCount() == 1; }));

  VQConnectionProxy* handle = handle_;
  const std::uint16_t port = server_->port();
  auto result = std::async(std::launch::async, [&] { return c.call(handle, port, dead); });
  // The idle modules have ended, been freed and closed their sessions (the
  // handle's own and the zoom FFT's are left) while the write still waits.
  EXPECT_TRUE(eventually([&] { return testing::allGone(idle) && server_->sessionCount() == 2; }))
      << server_->sessionCount() << " sessions open";
  EXPECT_EQ(server_->heldReplyCount(), 1u);
  EXPECT_FALSE(zoomModule.expired());

  resume();
  ASSERT_EQ(result.wait_for(2 * kEventBound), std::future_status::ready);
  (void)result.get();
  if (c.destroysHandle) handle_ = nullptr;
  EXPECT_TRUE(eventually([&] { return zoomModule.expired(); }));
  EXPECT_TRUE(eventually([&] { return server_->sessionCount() == c.handleSessionsAfter; }))
      << server_->sessionCount() << " sessions open";
  EXPECT_TRUE(eventually([&] { return givenUpModulesFreed(); }));
}

INSTANTIATE_TEST_SUITE_P(Calls, ZoomWriteOnAStalledServer, ::testing::ValuesIn(kStoppingCalls), callName);

// Five "device" writes wait in one batch, the first of them for the stalled
// server: a disconnect, or the clear of the zoom FFT, gives the module up by
// its bound (short here) and returns while the batch still runs.
struct ZoomStoppingCall {
  const char* name;
  std::function<VQResult_enum(VQConnectionProxy*, std::uint64_t zoom)> call;
};

void PrintTo(const ZoomStoppingCall& c, std::ostream* os) { *os << c.name; }

class ZoomWritesOnAStalledServer : public ZoomOnAStalledServer,
                                   public ::testing::WithParamInterface<ZoomStoppingCall> {};

TEST_P(ZoomWritesOnAStalledServer, ReturnsByItsBoundWhileTheWritesWait) {
  const ZoomStoppingCall& c = GetParam();
  const std::uint64_t zoom = createZoom();
  ASSERT_NO_FATAL_FAILURE(shortenStopLimit(zoom));
  const std::weak_ptr<threading::Runnable> zoomModule = moduleObject(zoom);
  // A device, a node the test can push, and a measurement: every step of the
  // module thread polls its session.
  constexpr const char* kPushed = "/dev1234/demods/0/rate";
  ASSERT_EQ(vqAPIModSubscribe(handle_, zoom, kPushed), 0u) << lastError();
  ASSERT_EQ(vqAPIModExecute(handle_, zoom), 0u) << lastError();

  stall();
  // While the clock stands a poll ends only with data: once the clock is
  // read on and on, the module thread waits in such a poll, and no batch of
  // writes runs until the test pushes a value.
  const std::uint64_t seen = zoomClock_->readings();
  ASSERT_TRUE(eventually([&] { return zoomClock_->readings() > seen + 10; }));
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(vqAPIModSetString(handle_, zoom, "/device", i % 2 == 0 ? "dev5678" : "dev1234"), 0u) << lastError();
  }
  ASSERT_TRUE(server_->pushNodeValue(kPushed));
  ASSERT_TRUE(eventually([&] { return server_->heldReplyCount() == 1; }));

  VQConnectionProxy* handle = handle_;
  auto result = std::async(std::launch::async, [&] { return c.call(handle, zoom); });
  const bool returned = result.wait_for(kEventBound) == std::future_status::ready;
  // Whatever happened, the call must not outlive the test.
  if (!returned) resume();
  ASSERT_TRUE(returned) << "the call waited for the writes";
  (void)result.get();
  // The first write still waits for its answer; the module is given up.
  EXPECT_EQ(server_->heldReplyCount(), 1u);
  EXPECT_FALSE(zoomModule.expired());
  EXPECT_GT(ModuleManager::abandonedModuleCount(), abandonedBefore_);

  resume();
  EXPECT_TRUE(eventually([&] { return givenUpModulesFreed() && zoomModule.expired(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ZoomWritesOnAStalledServer,
    ::testing::Values(
        ZoomStoppingCall{"Disconnect", [](VQConnectionProxy* h, std::uint64_t) { return vqAPIDisconnect(h); }},
        ZoomStoppingCall{"Clear", [](VQConnectionProxy* h, std::uint64_t zoom) { return vqAPIModClear(h, zoom); }}),
    [](const ::testing::TestParamInfo<ZoomStoppingCall>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel
