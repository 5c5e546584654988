// Measurement modules over a broker session: on the simulated kernels they
// read what they need of their devices, deliver records of the values the
// session protocol carries, and when a kernel they stream from goes they stop
// and report the lost connection as they do over binmsg.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "api/c/ApiSession.hpp"
#include "api/c/ConnectionProxy.hpp"
#include "api/c/ModuleOutageChecks.hpp"
#include "api/c/SimBrokerFixture.hpp"
#include "api/c/StoppingCallModules.hpp"
#include "logging/LogTestSupport.hpp"
#include "support/Eventually.hpp"

namespace vantrel {
namespace {

using testing::ModuleUnderTest;

class BrokerModules : public testing::SimBrokerHandle {
 protected:
  void SetUp() override {
    SimBrokerHandle::SetUp();
    ASSERT_EQ(connect(), 0u) << lastError();
    startFeeding(1000.0);
  }

  // Creates, configures and executes a module that records the device's
  // sampled nodes: the DAQ its PID output (a sampled node it keeps on a
  // grid), the others its auxiliary input.
  ModuleUnderTest start(const char* type, const std::string& device) {
    ModuleUnderTest m{type, 0, {}};
    EXPECT_EQ(vqAPIModCreate(handle, &m.handle, type), 0u) << lastError();
    const auto set = [&](const char* parameter, double value) {
      EXPECT_EQ(vqAPIModSetDoubleData(handle, m.handle, parameter, value), 0u) << type << parameter << lastError();
    };
    const auto setInt = [&](const char* parameter, std::int64_t value) {
      EXPECT_EQ(vqAPIModSetIntegerData(handle, m.handle, parameter, value), 0u) << type << parameter << lastError();
    };
    // The subscription names the device of a sweeper.
    const bool daq = std::strcmp(type, "dataAcquisitionModule") == 0;
    const std::string node = "/" + device + (daq ? kPidValue : kAuxIn);
    EXPECT_EQ(vqAPIModSubscribe(handle, m.handle, node.c_str()), 0u) << type << ": " << lastError();
    // Until they know their device, the DAQ and the recorder take it for one
    // of the oldest family, whose double streams do not advance their time.
    if (daq || std::strcmp(type, "record") == 0) {
      EXPECT_EQ(vqAPIModSetString(handle, m.handle, "/device", device.c_str()), 0u) << type << lastError();
    }
    if (daq) {
      setInt("/type", 0);  // continuous
      set("/duration", 0.05);
      setInt("/count", 1000000);
    } else if (std::strcmp(type, "record") == 0) {
      setInt("/endless", 1);
      setInt("/0/type", 0);
    } else if (std::strcmp(type, "sweep") == 0) {
      set("/start", 1000.0);
      set("/stop", 10000.0);
      setInt("/samplecount", 5);
      setInt("/endless", 1);
    }
    EXPECT_EQ(vqAPIModSetString(handle, m.handle, "/save/directory", dir.path().c_str()), 0u) << lastError();
    EXPECT_EQ(vqAPIModExecute(handle, m.handle), 0u) << type << ": " << lastError();
    return m;
  }

  // Waits for records of the module that it had not delivered before.
  void expectFreshRecords(ModuleUnderTest& m) {
    std::size_t fresh = 0;
    VQResult_enum result = VQ_RESULT_SUCCESS;
    testing::eventually([&] {
      result = checks.readRecords(m, fresh);
      return result != VQ_RESULT_SUCCESS || fresh > 0;
    });
    EXPECT_EQ(result, 0u) << m.type << ": " << lastError();
    EXPECT_GT(fresh, 0u) << m.type << " delivered nothing";
  }

  // Waits until the module has stopped (its session failed on a poll): its
  // calls report it. Another module's one report may surface on a call of
  // this one first.
  void expectStopped(ModuleUnderTest& m) {
    double progress = 0.0;
    const std::string own = "The " + testing::reportedName(m) + " module";
    EXPECT_TRUE(testing::eventually([&] {
      return vqAPIModProgress(handle, m.handle, &progress) != VQ_RESULT_SUCCESS &&
             lastError().find(own) != std::string::npos;
    })) << m.type
        << " still runs";
  }

  testing::TempDir dir;
  testing::ModuleOutageChecks checks{handle, [this] { return lastError(); }};
};

// Modules that deliver records, and the scope and zoom FFT modules that
// find no records in these streams but poll them all the same, all stop with
// the lost connection when the kernels go.
TEST_F(BrokerModules, EveryModuleReportsTheLostKernelsAsOverBinmsg) {
  std::vector<ModuleUnderTest> modules = {start("dataAcquisitionModule", "dev1234"), start("record", "dev1234"),
                                          start("sweep", "dev1234"), start("scopeModule", "dev1234"),
                                          start("zoomFFT", "dev1234")};
  if (HasFailure()) return;
  for (std::size_t i = 0; i < 3; ++i) expectFreshRecords(modules[i]);
  if (HasFailure()) return;

  killEverything();
  for (auto& m : modules) expectStopped(m);
  checks.expectEveryCallReportsTheLoss(modules, "/dev1234/demods/0/sample", modules);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  for (auto& m : modules) EXPECT_EQ(vqAPIModClear(handle, m.handle), 0u) << lastError();
}

// One kernel of two goes: the modules that streamed from it stop and report
// the lost connection in the broker's words (a sweeper, whose sets and reads
// may meet the loss before its poll does, as well); a module of the other
// kernel's device goes on delivering.
TEST_F(BrokerModules, TheLossOfOneKernelStopsOnlyTheModulesThatStreamedFromIt) {
  std::vector<ModuleUnderTest> lost = {start("record", "dev1234"), start("scopeModule", "dev1234"),
                                       start("sweep", "dev1234")};
  ModuleUnderTest other = start("record", "dev5678");
  if (HasFailure()) return;
  expectFreshRecords(lost[0]);
  expectFreshRecords(other);
  if (HasFailure()) return;

  kill(kernelA);
  for (auto& m : lost) expectStopped(m);
  checks.expectEveryCallReportsTheLoss(lost, "/dev1234/demods/0/sample", lost);
  std::string text;
  for (auto& m : lost) {
    double progress = 0.0;
    EXPECT_NE(vqAPIModProgress(handle, m.handle, &progress), 0u);
    text = lastError();
    EXPECT_NE(text.find("Connection lost. The data server at " + std::string("127.0.0.1:")), std::string::npos) << text;
    EXPECT_NE(text.find("serving dev1234 disconnected."), std::string::npos) << text;
  }
  expectFreshRecords(other);
  double progress = 0.0;
  EXPECT_EQ(vqAPIModProgress(handle, other.handle, &progress), 0u) << lastError();
}

// The calls that stop modules, over a broker session: every healthy module
// (and one whose step, and one whose child thread, failed once) is asked,
// stopped and freed while held modules still keep the call waiting, and
// the modules that cannot take their queued writes (one of them inside a
// write that waits as on a stalled server) are asked all the same; no call
// waits past its bound for the module busy in its write.
struct BrokerStoppingCall {
  const char* name;
  std::function<VQResult_enum(VQConnectionProxy*, std::uint16_t orchestratorPort, std::uint16_t deadPort)> call;
  bool destroysHandle;
  bool clearsOneModule = false;  // the others stop every module of the handle
};

void PrintTo(const BrokerStoppingCall& c, std::ostream* os) { *os << c.name; }

const BrokerStoppingCall kBrokerStoppingCalls[] = {
    {"Disconnect", [](VQConnectionProxy* h, std::uint16_t, std::uint16_t) { return vqAPIDisconnect(h); }, false},
    {"Reconnect",
     [](VQConnectionProxy* h, std::uint16_t port, std::uint16_t) {
       return vqAPIConnectEx(h, "127.0.0.1", port, VQ_API_LEVEL_6, nullptr);
     },
     false},
    {"FailedReconnect",
     [](VQConnectionProxy* h, std::uint16_t, std::uint16_t dead) {
       return vqAPIConnectEx(h, "127.0.0.1", dead, VQ_API_LEVEL_6, nullptr);
     },
     false},
    {"Destroy", [](VQConnectionProxy* h, std::uint16_t, std::uint16_t) { return vqAPIDestroy(h); }, true},
};

const BrokerStoppingCall kClearOfTheBusyModule{"Clear",
                                               [](VQConnectionProxy* h, std::uint16_t, std::uint16_t) {
                                                 return vqAPIModClear(h,
                                                                      testing::StoppingCallModules::kBusyWriteHandle);
                                               },
                                               false, true};

auto brokerCallName = [](const ::testing::TestParamInfo<BrokerStoppingCall>& info) {
  return std::string(info.param.name);
};

// A port nobody listens on: a reconnect there fails after the old bundle went.
std::uint16_t deadOrchestratorPort() {
  sim::SimOrchestrator gone;
  return gone.port();
}

class BrokerStoppingCalls : public BrokerModules, public ::testing::WithParamInterface<BrokerStoppingCall> {
 protected:
  std::weak_ptr<threading::Runnable> moduleObject(std::uint64_t module) {
    CoreModule* found = handle->session->modules().find(module);
    EXPECT_NE(found, nullptr);
    return found != nullptr ? found->weak_from_this() : std::weak_ptr<threading::Runnable>();
  }
};

TEST_P(BrokerStoppingCalls, EndTheHealthyModulesWhileTheHeldOnesHoldThem) {
  const BrokerStoppingCall& c = GetParam();
  std::vector<std::weak_ptr<threading::Runnable>> healthy;
  for (const char* type : {"record", "sweep", "dataAcquisitionModule", "scopeModule"}) {
    healthy.push_back(moduleObject(start(type, "dev1234").handle));
  }
  healthy.push_back(moduleObject(start("record", "dev5678").handle));
  if (HasFailure()) return;
  testing::StoppingCallModules modules;
  ASSERT_NO_FATAL_FAILURE(modules.addHeld(*handle, orchestrator->port()));
  ASSERT_NO_FATAL_FAILURE(modules.addBusy(*handle, orchestrator->port()));
  ASSERT_NO_FATAL_FAILURE(modules.addFailed(*handle, orchestrator->port(), healthy));
  const std::uint16_t deadPort = deadOrchestratorPort();

  VQConnectionProxy* proxy = handle;
  const std::uint16_t port = orchestrator->port();
  auto result = std::async(std::launch::async, [&] { return c.call(proxy, port, deadPort); });
  EXPECT_TRUE(testing::eventually([&] { return testing::allGone(healthy); }));
  EXPECT_TRUE(modules.busyInsideWrite());
  EXPECT_TRUE(testing::eventually([&] { return modules.queueModuleAsked() && modules.busyModuleAsked(); }));
  EXPECT_TRUE(modules.busyInsideWrite());
  EXPECT_NE(result.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the held modules did not hold the call";
  modules.release();
  ASSERT_EQ(result.wait_for(2 * testing::kEventBound), std::future_status::ready);
  (void)result.get();
  if (c.destroysHandle) handle = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Calls, BrokerStoppingCalls, ::testing::ValuesIn(kBrokerStoppingCalls), brokerCallName);

// A short stop limit stands in for the real one: the call gives the module
// busy in its write up and returns while the write still runs.
class BoundedBrokerStoppingCall : public BrokerStoppingCalls {};

TEST_P(BoundedBrokerStoppingCall, ReturnsByItsBoundWhileAModuleIsBusyInAWrite) {
  constexpr std::uint64_t kShortStopLimitMs = 2000;
  const BrokerStoppingCall& c = GetParam();
  ModuleManager::releaseEndedModules();
  const std::size_t abandonedBefore = ModuleManager::abandonedModuleCount();
  const std::uint64_t idle = start("scopeModule", "dev1234").handle;
  const std::weak_ptr<threading::Runnable> idleModule = moduleObject(idle);
  if (HasFailure()) return;
  handle->session->modules().find(idle)->setStopLimitMs(kShortStopLimitMs);
  testing::StoppingCallModules modules;
  ASSERT_NO_FATAL_FAILURE(modules.addBusy(*handle, orchestrator->port(), kShortStopLimitMs));
  const std::uint16_t deadPort = deadOrchestratorPort();

  VQConnectionProxy* proxy = handle;
  const std::uint16_t port = orchestrator->port();
  auto result = std::async(std::launch::async, [&] { return c.call(proxy, port, deadPort); });
  const bool returned = result.wait_for(testing::kEventBound) == std::future_status::ready;
  const bool stillInside = modules.busyInsideWrite();
  // Whatever happened, the call must not outlive the test.
  if (!returned) modules.release();
  ASSERT_TRUE(returned) << "the call waited for the module's write";
  EXPECT_TRUE(stillInside) << "the write ended before the call returned";
  (void)result.get();
  if (c.destroysHandle) handle = nullptr;
  EXPECT_FALSE(modules.busyModule().expired());
  EXPECT_GT(ModuleManager::abandonedModuleCount(), abandonedBefore);
  if (c.clearsOneModule) {
    EXPECT_FALSE(idleModule.expired());
  }

  modules.release();
  EXPECT_TRUE(testing::eventually([&] {
    ModuleManager::releaseEndedModules();
    return ModuleManager::abandonedModuleCount() == abandonedBefore && modules.busyModule().expired();
  }));
}

INSTANTIATE_TEST_SUITE_P(Calls, BoundedBrokerStoppingCall,
                         ::testing::Values(kBrokerStoppingCalls[0], kBrokerStoppingCalls[1], kBrokerStoppingCalls[2],
                                           kBrokerStoppingCalls[3], kClearOfTheBusyModule),
                         brokerCallName);

}  // namespace
}  // namespace vantrel
