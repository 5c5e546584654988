// Every module call keeps its own bound on a data server that answers
// nothing (its process stopped), whatever the module's thread is doing: idle,
// inside a command whose work waits on the server, or inside queued writes
// that wait on it. The module's connection runs on a clock the test stops,
// so that no request of the module thread can time out and end the wait
// early; the module's own waits (commands, the set queue, the read
// hand-over) pass in virtual time, so that their bounds of 5 to 8 s cost a
// few milliseconds each. A call that had to wait for the module thread's
// work, instead of for its bound, does not return until the test lets the
// server answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "api/c/ApiSession.hpp"
#include "api/c/ClientSessionLink.hpp"
#include "api/c/ConnectionProxy.hpp"
#include "api/c/SimFixture.hpp"
#include "api/c/StalledModuleCalls.hpp"
#include "api/c/StoppableClock.hpp"
#include "io/protocol/session/binmsg/client/BinmsgConnection.hpp"
#include "logging/LogCapture.hpp"
#include "modules/core/BasicCoreModule.hpp"
#include "support/Eventually.hpp"
#include "threading/BoundedWait.hpp"

namespace vantrel {
namespace {

using testing::eventually;
using testing::kEventBound;
using namespace std::chrono_literals;
using testing::FastForwardWait;
using testing::kSample;
using testing::ModuleState;

struct Case {
  const char* module;
  ModuleState state;
};

const Case kCases[] = {
    {"scopeModule", ModuleState::kIdle},
    {"scopeModule", ModuleState::kInCommand},
    {"dataAcquisitionModule", ModuleState::kIdle},
    {"dataAcquisitionModule", ModuleState::kInCommand},
    {"zoomFFT", ModuleState::kIdle},
    {"zoomFFT", ModuleState::kInCommand},
    {"zoomFFT", ModuleState::kBusyInWrites},
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  const char* state = info.param.state == ModuleState::kIdle        ? "Idle"
                      : info.param.state == ModuleState::kInCommand ? "InACommand"
                                                                    : "BusyInWrites";
  return std::string(info.param.module) + state;
}

class StalledServerModuleCalls : public testing::SimHandle, public ::testing::WithParamInterface<Case> {
 protected:
  StalledServerModuleCalls() { links_ = testing::linksWithStoppableClocks(clocks_); }

  void SetUp() override {
    SimHandle::SetUp();
    handle_->session = std::make_unique<ApiSession>(links_);
    connectToNewModelServer();
  }

  void TearDown() override {
    resume();
    SimHandle::TearDown();
  }

  // A module on a connection of its own clock, whose waits pass in virtual time.
  std::uint64_t create(const char* type) {
    std::uint64_t module = 0;
    EXPECT_EQ(vqAPIModCreate(handle_, &module, type), 0u) << lastError();
    {
      std::lock_guard<std::mutex> lock(clocks_->lock);
      moduleClock_ = clocks_->made.back();
    }
    testing::useVirtualWaits(*handle_, module, wait_);
    return module;
  }

  void stall() {
    moduleClock_->stop();
    server_->stallReplies();
  }
  // Stalls the server, has `post` give the module a command whose work asks
  // the server, and stops the module's clock only once that request waits:
  // a module thread that the stop caught inside a poll of its own would
  // wait there for ever and never take the command.
  void stallInCommand(const std::function<void()>& post) {
    server_->stallReplies();
    post();
    ASSERT_TRUE(eventually([&] { return server_->heldReplyCount() >= 1; }));
    moduleClock_->stop();
  }
  void resume() {
    if (moduleClock_) moduleClock_->go();
    if (server_) server_->resumeReplies();
  }

  // Stalls the server and brings the module into the state: inside a
  // subscribe whose work waits for the server (its caller gave up), or
  // inside a batch of five "device" writes of which the first waits for the
  // server.
  void stallIn(std::uint64_t module, ModuleState state) {
    constexpr const char* kPushed = "/dev1234/demods/0/rate";
    if (state == ModuleState::kBusyInWrites) {
      // A node the test can push, and a measurement: every step of the
      // module thread polls its session, and once the clock stands such a
      // poll ends only with data.
      wait_.inRealTime(true);
      ASSERT_EQ(vqAPIModSubscribe(handle_, module, kPushed), 0u) << lastError();
      ASSERT_EQ(vqAPIModExecute(handle_, module), 0u) << lastError();
      wait_.inRealTime(false);
    }
    if (state == ModuleState::kInCommand) {
      ASSERT_NO_FATAL_FAILURE(
          stallInCommand([&] { EXPECT_EQ(vqAPIModSubscribe(handle_, module, kSample), VQ_RESULT_ERROR); }));
    } else {
      stall();
    }
    if (state == ModuleState::kBusyInWrites) {
      const std::uint64_t seen = moduleClock_->readings();
      ASSERT_TRUE(eventually([&] { return moduleClock_->readings() > seen + 10; }));
      for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(vqAPIModSetString(handle_, module, "/device", i % 2 == 0 ? "dev5678" : "dev1234"), 0u) << lastError();
      }
      // The poll ends, and the batch of writes runs: its first write waits.
      ASSERT_TRUE(server_->pushNodeValue(kPushed));
      ASSERT_TRUE(eventually([&] { return server_->heldReplyCount() == 1; }));
    }
    (void)wait_.takeSpent();
  }

  ApiServerLinkFactory links_;
  std::shared_ptr<testing::StoppableClocks> clocks_ = std::make_shared<testing::StoppableClocks>();
  std::shared_ptr<testing::StoppableClock> moduleClock_;
  FastForwardWait wait_;
};

// Each call, one after the other on the same stalled module, returns by its
// bound: 0, or the time-out of its own wait in the module base's words.
TEST_P(StalledServerModuleCalls, EveryCallKeepsItsBound) {
  const Case& c = GetParam();
  const std::uint64_t module = create(c.module);
  ASSERT_NO_FATAL_FAILURE(stallIn(module, c.state));
  checkEveryModuleCall(
      handle_, module, wait_, [this] { return lastError(); }, [this] { resume(); });
  // A module busy in a write that waits cannot give a read what it asks:
  // the read fails with the set queue's time-out instead of a value that the
  // queued writes may change.
  if (c.state == ModuleState::kBusyInWrites) {
    char text[256];
    std::int32_t length = 0;
    EXPECT_EQ(vqAPIModGetString(handle_, module, "/device", text, &length, sizeof text), VQ_RESULT_ERROR);
    EXPECT_EQ(lastError(), "Timeout during set in zoomFFT module.");
  }
}

INSTANTIATE_TEST_SUITE_P(Modules, StalledServerModuleCalls, ::testing::ValuesIn(kCases), caseName);

// A zoom FFT whose subscribe syncs first: a sync that times out ends the
// subscribe with its failure instead of going on to a subscribe at the
// stalled server, which would wait a request time-out more (the module's
// clock stands, so that wait would never end).
TEST_F(StalledServerModuleCalls, AZoomSubscribeEndsWithItsTimedOutSync) {
  testing::LogCapture log("vqZoomSync");
  const std::uint64_t zoom = create("zoomFFT");
  ASSERT_NO_FATAL_FAILURE(stallInCommand([&] {
    EXPECT_EQ(vqAPIModSubscribe(handle_, zoom, kSample), VQ_RESULT_ERROR);
    EXPECT_EQ(lastError(), "Timeout during subscribe in zoomFFT module.");
  }));
  const std::size_t held = server_->heldReplyCount();
  // Past the sync's time-out on the module's clock.
  moduleClock_->advance(std::chrono::minutes(2));
  EXPECT_TRUE(eventually([&] {
    return log.count("The subscribe command of the zoomFFT module failed after its caller had stopped waiting") == 1;
  })) << log.all();
  EXPECT_EQ(server_->heldReplyCount(), held) << "the subscribe went on to the server";
}

// The calls of the handle itself that reach the stalled server, each with
// the bound its header states (virtual time: the handle's own connection
// clock stands but for the test moving it on). An asynchronous call and a
// short poll return without the clock moving at all.
struct NodeCall {
  const char* name;
  std::function<VQResult_enum(VQConnectionProxy*)> call;
  std::chrono::seconds bound;
};

constexpr const char* kRate = "/dev1234/demods/0/rate";

const NodeCall kNodeCalls[] = {
    {"GetValueD",
     [](VQConnectionProxy* h) {
       double v = 0;
       return vqAPIGetValueD(h, kRate, &v);
     },
     15s},
    {"GetValueI",
     [](VQConnectionProxy* h) {
       std::int64_t v = 0;
       return vqAPIGetValueI(h, kRate, &v);
     },
     15s},
    {"SetValueD", [](VQConnectionProxy* h) { return vqAPISetValueD(h, kRate, 10.0); }, 15s},
    {"SyncSetValueD",
     [](VQConnectionProxy* h) {
       double v = 10.0;
       return vqAPISyncSetValueD(h, kRate, &v);
     },
     15s},
    {"ListNodes",
     [](VQConnectionProxy* h) {
       char nodes[4096];
       return vqAPIListNodes(h, "/dev1234/demods/0", nodes, sizeof nodes, 0);
     },
     15s},
    {"Subscribe", [](VQConnectionProxy* h) { return vqAPISubscribe(h, kRate); }, 15s},
    {"UnSubscribe", [](VQConnectionProxy* h) { return vqAPIUnSubscribe(h, kRate); }, 15s},
    {"GetValueAsPollData", [](VQConnectionProxy* h) { return vqAPIGetValueAsPollData(h, kRate); }, 15s},
    {"Sync", [](VQConnectionProxy* h) { return vqAPISync(h); }, 60s},
    {"AsyncSetDoubleData", [](VQConnectionProxy* h) { return vqAPIAsyncSetDoubleData(h, kRate, 2.0); }, 0s},
    {"AsyncSetIntegerData", [](VQConnectionProxy* h) { return vqAPIAsyncSetIntegerData(h, kRate, 2); }, 0s},
    {"AsyncSetString", [](VQConnectionProxy* h) { return vqAPIAsyncSetString(h, kRate, "2"); }, 0s},
    {"AsyncSubscribe", [](VQConnectionProxy* h) { return vqAPIAsyncSubscribe(h, kRate, 7); }, 0s},
    {"AsyncUnSubscribe", [](VQConnectionProxy* h) { return vqAPIAsyncUnSubscribe(h, kRate, 9); }, 0s},
    {"AsyncGetValueAsPollData", [](VQConnectionProxy* h) { return vqAPIAsyncGetValueAsPollData(h, kRate, 8); }, 0s},
};

TEST_F(StalledServerModuleCalls, EveryCallOfTheHandleKeepsItsBound) {
  std::shared_ptr<testing::StoppableClock> own;
  {
    std::lock_guard<std::mutex> lock(clocks_->lock);
    own = clocks_->made.front();
  }
  own->stop();
  server_->stallReplies();
  VQConnectionProxy* handle = handle_;
  for (const NodeCall& call : kNodeCalls) {
    SCOPED_TRACE(call.name);
    auto result = std::async(std::launch::async, [&] { return call.call(handle); });
    const std::chrono::milliseconds moved = testing::stepWhileWaiting(*own, result);
    const bool returned = result.wait_for(kEventBound) == std::future_status::ready;
    if (!returned) resume();
    ASSERT_TRUE(returned);
    (void)result.get();
    EXPECT_LE(moved, call.bound + 1s) << "virtual time the call took";
  }
  // A short poll keeps its time-out on the stalled server.
  ::VQEvent* event = vqAPIAllocateEventEx();
  ASSERT_NE(event, nullptr);
  auto polled = std::async(std::launch::async, [&] { return vqAPIPollDataEx(handle, event, 100); });
  const std::chrono::milliseconds moved = testing::stepWhileWaiting(*own, polled);
  ASSERT_EQ(polled.wait_for(kEventBound), std::future_status::ready);
  (void)polled.get();
  EXPECT_LE(moved, 1s);
  vqAPIDeallocateEventEx(event);
}

// Keeps what callers rely on: on a server that answers, a read right after
// a set sees the set value (the read waits for the write, not for a batch
// that is running), for each module kind, also right after a write that
// asks the server.
TEST_F(StalledServerModuleCalls, AReadAfterASetSeesTheSetValue) {
  for (const char* type : {"scopeModule", "dataAcquisitionModule", "zoomFFT"}) {
    SCOPED_TRACE(type);
    std::uint64_t module = 0;
    ASSERT_EQ(vqAPIModCreate(handle_, &module, type), 0u) << lastError();
    if (std::string(type) == "zoomFFT") {
      ASSERT_EQ(vqAPIModSetString(handle_, module, "/device", "dev1234"), 0u) << lastError();
    }
    for (const char* name : {"first", "second"}) {
      ASSERT_EQ(vqAPIModSetString(handle_, module, "/save/filename", name), 0u) << lastError();
      char text[256];
      std::int32_t length = 0;
      ASSERT_EQ(vqAPIModGetString(handle_, module, "/save/filename", text, &length, sizeof text), 0u) << lastError();
      EXPECT_STREQ(text, name);
    }
    if (std::string(type) == "zoomFFT") {
      char text[256];
      std::int32_t length = 0;
      ASSERT_EQ(vqAPIModGetString(handle_, module, "/device", text, &length, sizeof text), 0u) << lastError();
      EXPECT_STREQ(text, "dev1234");
    }
  }
}

}  // namespace
}  // namespace vantrel
