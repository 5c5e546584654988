// The multi-device sync module against the simulated data server: the
// group protocol (claim, keep-alive, release, another client's group,
// recovery), the strategy factory's errors, and the TQ2 procedure.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "modules/core/CoreModule.hpp"
#include "modules/sync/SyncTestSupport.hpp"
#include "support/ParamWriteGate.hpp"

namespace vantrel {
namespace {

using testing::syncConfig;
using testing::SyncDevice;
using testing::SyncModuleTest;

constexpr double kTq2Clockbase = 210e6;

// (The factory's own tests make every module type of the build by name.)
TEST(MultiDeviceSyncParameters, DefaultsLimitsAndDocumentation) {
  threading::ExceptionCarrier carrier(1024);
  auto session = testing::makeModuleSession(0);
  std::shared_ptr<CoreModule> module = MultiDeviceSyncModule::create(carrier, *session, "", "");
  module->start();
  EXPECT_EQ(module->getInt("/group"), -1);
  EXPECT_EQ(module->getInt("/status"), 0);
  EXPECT_EQ(module->getString("/devices"), "");
  EXPECT_EQ(module->getString("/message"), "");
  module->setInt("/start", 5);
  EXPECT_EQ(module->getInt("/start"), 1);
  module->setInt("/group", -7);
  EXPECT_EQ(module->getInt("/group"), -1);
  EXPECT_THROW(module->setInt("/status", 2), std::exception);
  EXPECT_EQ(module->getInt("/status"), 0);
  // The parameters are documented under the module's name.
  const std::string docs = module->listNodesJson("/status", 0);
  EXPECT_NE(docs.find("synchronization in progress"), std::string::npos) << docs;
  EXPECT_EQ(module->listNodes("*", 0).size(), 7u);
  module->stop();
}

TEST_F(SyncModuleTest, OneDeviceIsTooFew) {
  startWith(syncConfig({{"dev100", "TQ2DT"}}));
  startSync("dev100");
  ASSERT_TRUE(waitForFailure());
  EXPECT_EQ(message(), "Error: Too few devices detected!");
  EXPECT_EQ(groupInt("status"), -1);
  // Nothing was claimed.
  EXPECT_TRUE(writes("/vq/mds/groups/0/keepalive").empty());
  EXPECT_EQ(carrier_.pop(), nullptr);
}

TEST_F(SyncModuleTest, DeviceListsTheFactoryRefuses) {
  startWith(syncConfig({{"dev100", "TQ2DT"},
                        {"dev101", "TQ2DT"},
                        {"dev2000", "VRXDT"},
                        {"dev12000", "XLSRM4"},
                        {"dev12001", "XLSRM4"}}));
  module_->setInt("/group", 0);
  module_->execute();
  struct Case {
    std::string devices;
    std::string message;
  };
  for (const Case& c : {Case{"dev100, dev101", "Error: Could not connect all devices."},
                        Case{"dev100,dev2000,dev101", "Error: Devices are of incompatible types!"},
                        Case{"dev12000,dev12001", "Error: Unkown device family XLS"},
                        Case{"dev100,dev404", "Error: Could not connect all devices."}}) {
    module_->setString("/devices", c.devices);
    module_->setInt("/start", 1);
    EXPECT_TRUE(waitFor([&] { return module_->getInt("/start") == 0 && message() == c.message; }))
        << c.devices << ": " << message();
    EXPECT_EQ(module_->getInt("/status"), -1);
  }
  EXPECT_TRUE(writes("/vq/mds/groups/0/keepalive").empty());
  EXPECT_EQ(carrier_.pop(), nullptr);
}

TEST_F(SyncModuleTest, Tq2SyncClaimsTheGroupMonitorsAndReleasesOnStop) {
  // Device times 1 s and 2 s at a timebase of 1 / 210 MHz, on a server of
  // the TQ2 family (whose sessions emulate the sync request).
  auto config = syncConfig({{"dev100", "TQ2DT", 210000000}, {"dev101", "TQ2DT", 420000000}}, kTq2Clockbase);
  config.tq2Mode = true;
  startWith(config);
  startSync("dev100,,dev101");
  ASSERT_TRUE(waitForStatus(2));
  EXPECT_EQ(message(), "Sync Done. Monitoring...");
  EXPECT_EQ(groupInt("locked"), 1);
  // The module shows its status before it writes the group's node.
  EXPECT_TRUE(waitFor([&] { return groupInt("status") == 2; })) << groupInt("status");
  EXPECT_EQ(server_->bytesValue("/vq/mds/groups/0/devices"), "dev100,,dev101");
  EXPECT_EQ(writes("/vq/mds/groups/0/status").front(), 1);

  // The latest device time plus one second, on every device.
  // (The simulated device tick itself, a few ticks at most, adds to both times.)
  const double latest = static_cast<double>(server_->deviceTick() + 420000000) / kTq2Clockbase;
  EXPECT_NEAR(latest, 2.0, 1e-6);
  for (const char* device : {"/dev100", "/dev101"}) {
    const std::vector<double> written = doubleWrites(std::string(device) + "/system/synctime");
    ASSERT_EQ(written.size(), 1u) << device;
    EXPECT_DOUBLE_EQ(written.front(), latest + 1.0) << device;
  }
  EXPECT_EQ(writes("/dev100/system/extclk"), std::vector<std::int64_t>{0});
  EXPECT_EQ(writes("/dev101/system/extclk"), std::vector<std::int64_t>{1});
  EXPECT_EQ(writes("/dev101/system/syncenable"), std::vector<std::int64_t>{1});
  EXPECT_EQ(writes("/dev100/system/syncreset"), (std::vector<std::int64_t>{1, 0}));

  // The claim is kept alive while monitoring.
  ASSERT_TRUE(waitFor([&] { return writes("/vq/mds/groups/0/keepalive").size() >= 3; }));
  module_->setInt("/phasesync", 1);
  EXPECT_TRUE(waitFor([&] { return message() == "Osc sync not supported on TQ2."; }));
  EXPECT_TRUE(waitFor([&] { return module_->getInt("/phasesync") == 0; }));

  module_->setInt("/start", 0);
  ASSERT_TRUE(waitFor([&] { return groupInt("locked") == 0 && module_->getInt("/status") == 0; }));
  EXPECT_EQ(groupInt("status"), 0);
  EXPECT_EQ(message(), "");
  EXPECT_EQ(carrier_.pop(), nullptr);
}

TEST_F(SyncModuleTest, LostTimestampsEndTheMonitoring) {
  startWith(syncConfig({{"dev100", "TQ2DT"}, {"dev101", "TQ2DT"}, {"dev102", "TQ2DT"}}, kTq2Clockbase));
  startSync("dev100,dev101,dev102");
  ASSERT_TRUE(waitForStatus(2));
  // The third device runs 0.15 s ahead: the second pair differs.
  server_->setDeviceTimeOffset("dev102", static_cast<std::int64_t>(0.15 * kTq2Clockbase));
  ASSERT_TRUE(waitForFailure());
  EXPECT_EQ(message(), "Timestamp mismatch detected (0.150000). ");
  EXPECT_EQ(groupInt("status"), -1);

  // A restart synchronises again; a time that cannot be read fails the check.
  module_->setInt("/start", 1);
  ASSERT_TRUE(waitForStatus(2));
  server_->hideNodes("/dev101/status/time");
  ASSERT_TRUE(waitForFailure());
  EXPECT_EQ(message(), "Unable to get timestamp from all devices.");
}

TEST_F(SyncModuleTest, AGroupHeldByAnotherClientIsOnlyMirrored) {
  startWith(syncConfig({{"dev100", "TQ2DT"}, {"dev101", "TQ2DT"}}));
  server_->setInteger("/vq/mds/groups/0/locked", 1);
  server_->setInteger("/vq/mds/groups/0/status", 2);
  server_->setText("/vq/mds/groups/0/devices", "dev7,dev8");
  startSync("dev100,dev101");
  ASSERT_TRUE(waitFor([&] { return module_->getString("/devices") == "dev7,dev8"; }));
  EXPECT_EQ(message(), "Devices are synchronized by another session.");
  EXPECT_EQ(module_->getInt("/status"), 2);
  EXPECT_EQ(module_->getInt("/start"), 1);
  EXPECT_TRUE(writes("/vq/mds/groups/0/keepalive").empty());
  EXPECT_TRUE(writes("/vq/mds/groups/0/status").empty());
}

TEST_F(SyncModuleTest, RecoveryTakesOverAnUnheldGroup) {
  startWith(syncConfig({{"dev100", "TQ2DT"}, {"dev101", "TQ2DT"}}));
  server_->setInteger("/vq/mds/groups/0/status", 2);
  server_->setText("/vq/mds/groups/0/devices", "dev100,dev101");
  module_->setInt("/group", 0);
  module_->setInt("/recover", 1);
  module_->execute();
  ASSERT_TRUE(
      waitFor([&] { return module_->getInt("/start") == 1 && message() == "Multi-Device Sync done. Monitoring..."; }));
  EXPECT_EQ(module_->getString("/devices"), "dev100,dev101");
  EXPECT_EQ(groupInt("locked"), 1);
  EXPECT_TRUE(waitForStatus(2));
  // Nothing was synchronised anew.
  EXPECT_TRUE(writes("/dev100/system/syncreset").empty());
}

// A caller polls "start" until the recovery raised it and then reads its
// outcome: the module thread is held right after it raised the flag.
TEST_F(SyncModuleTest, ARecoveredGroupIsReportedBeforeStartRises) {
  startWith(syncConfig({{"dev100", "TQ2DT"}, {"dev101", "TQ2DT"}}));
  server_->setInteger("/vq/mds/groups/0/status", 2);
  server_->setText("/vq/mds/groups/0/devices", "dev100,dev101");
  module_->setInt("/group", 0);
  module_->setInt("/recover", 1);
  const std::shared_ptr<ModuleParam> flag = module_->params().at("/start");
  testing::ParamWriteGate gate(flag, [&flag] { return static_cast<ModuleParamInt&>(*flag).get() == 1; });
  module_->execute();
  ASSERT_TRUE(gate.waitUntilHeld());
  EXPECT_EQ(module_->getString("/message"), "Multi-Device Sync done. Monitoring...");
  EXPECT_EQ(module_->getInt("/status"), 2);
}

TEST_F(SyncModuleTest, RecoveryOfAGroupCaughtMidSynchronisationFails) {
  startWith(syncConfig({{"dev100", "TQ2DT"}, {"dev101", "TQ2DT"}}));
  server_->setInteger("/vq/mds/groups/0/status", 1);
  server_->setText("/vq/mds/groups/0/devices", "dev100,dev101");
  module_->setInt("/group", 0);
  module_->setInt("/recover", 1);
  module_->execute();
  ASSERT_TRUE(waitFor([&] { return module_->getInt("/status") == -1 && groupInt("locked") == 0; }));
  EXPECT_EQ(message(), "Error during synchronization.");
  EXPECT_EQ(groupInt("status"), -1);
}

TEST_F(SyncModuleTest, AStartWithoutRecoveryResetsABusyGroupFirst) {
  startWith(syncConfig({{"dev100", "TQ2DT"}, {"dev101", "TQ2DT"}}));
  server_->setInteger("/vq/mds/groups/0/status", 2);
  startSync("dev100,dev101");
  ASSERT_TRUE(waitForStatus(2));
  EXPECT_EQ(writes("/vq/mds/groups/0/status").front(), 0);
  EXPECT_EQ(writes("/vq/mds/groups/0/status")[1], 1);
}

TEST_F(SyncModuleTest, AClaimTheServerNeverGrantsIsGivenUp) {
  auto config = syncConfig({{"dev100", "TQ2DT"}, {"dev101", "TQ2DT"}});
  config.mds.lockOnKeepAlive = false;
  startWith(config);
  startSync("dev100,dev101");
  ASSERT_TRUE(waitForFailure());
  EXPECT_EQ(message(), "Error: Timeout while claiming control of the group.");
  EXPECT_EQ(groupInt("status"), -1);
  EXPECT_EQ(carrier_.pop(), nullptr);
}

TEST_F(SyncModuleTest, AStopEndsTheClaimWait) {
  auto config = syncConfig({{"dev100", "TQ2DT"}, {"dev101", "TQ2DT"}});
  config.mds.lockOnKeepAlive = false;
  startWith(config);
  clock_.holdWhen(MultiDeviceSyncModule::kClaimPoll, [this] { return !writes("/vq/mds/groups/0/keepalive").empty(); });
  startSync("dev100,dev101");
  ASSERT_TRUE(waitFor([&] { return clock_.held(); }));
  module_->stop();
  // The wait ended at the stop request, not at its bound.
  EXPECT_EQ(message(), "Starting Multi-Device Sync.");
  EXPECT_NE(module_->getInt("/status"), -1);
}

TEST_F(SyncModuleTest, WithoutAGroupTheFirstPassEndsTheModuleThread) {
  startWith(syncConfig({{"dev100", "TQ2DT"}, {"dev101", "TQ2DT"}}));
  module_->setString("/devices", "dev100,dev101");
  module_->execute();
  std::exception_ptr failure;
  ASSERT_TRUE(waitFor([&] { return (failure = carrier_.pop()) != nullptr; }));
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("$group$"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(writes("/vq/mds/groups/0/keepalive").empty());
}

// A device node that cannot be read or written, at any point of a
// synchronisation, fails it like any other failure: reported, status -1,
// "start" 0, the group released, the module thread still serving.
TEST_F(SyncModuleTest, ANodeThatFailsTakesTheFailurePath) {
  struct Case {
    const char* what;
    const char* hidden;  // the node that fails
    bool whenMonitoring;
  };
  bool first = true;
  for (const Case& c : {Case{"the strategy's initialisation", "/dev2001/raw/mds/ready", false},
                        Case{"a step of the procedure", "/dev2002/raw/mds/measure", false},
                        Case{"the monitoring", "/dev2002/system/extclk", true}}) {
    const auto config = syncConfig({{"dev2000", "VRXDT"}, {"dev2001", "VRXDT"}, {"dev2002", "VRXDT"}});
    if (first) {
      startWith(config);
    } else {
      restartWith(config);
    }
    first = false;
    if (!c.whenMonitoring) server_->hideNodes(c.hidden);
    startSync("dev2000,dev2001,dev2002");
    if (c.whenMonitoring) {
      ASSERT_TRUE(waitForStatus(2)) << c.what << ": " << message();
      server_->hideNodes(c.hidden);
    }
    ASSERT_TRUE(waitForFailure()) << c.what << ": " << message();
    EXPECT_EQ(message().rfind("Error: Synchronization failed: ", 0), 0u) << c.what << ": " << message();
    EXPECT_NE(message().find(c.hidden), std::string::npos) << c.what << ": " << message();
    EXPECT_EQ(groupInt("status"), -1) << c.what;
    // The devices' synchronisation is switched off as far as they can be reached.
    EXPECT_EQ(deviceInt("/dev2000/raw/mds/start"), 0) << c.what;
    EXPECT_EQ(carrier_.pop(), nullptr) << c.what;

    // The group and the module serve the next start.
    server_->showNodes(c.hidden);
    module_->setInt("/start", 1);
    EXPECT_TRUE(waitForStatus(2)) << c.what << ": " << message();
    EXPECT_EQ(groupInt("locked"), 1) << c.what;
  }
}

// A module stopped while it holds its group (a clear, a destroy) releases
// it and leaves the group's status, so that recovery can take it over.
TEST_F(SyncModuleTest, StoppingAModuleThatHoldsItsGroupReleasesIt) {
  startWith(syncConfig({{"dev100", "TQ2DT"}, {"dev101", "TQ2DT"}}, kTq2Clockbase));
  startSync("dev100,dev101");
  ASSERT_TRUE(waitForStatus(2));
  ASSERT_TRUE(waitFor([&] { return groupInt("status") == 2; }));
  module_->stop();
  EXPECT_EQ(groupInt("locked"), 0);
  EXPECT_EQ(groupInt("status"), 2);
  EXPECT_EQ(carrier_.pop(), nullptr);

  module_ = MultiDeviceSyncModule::create(carrier_, *session_, std::string(), std::string());
  module_->useClock(clock_);
  module_->start();
  module_->setInt("/group", 0);
  module_->setInt("/recover", 1);
  module_->execute();
  ASSERT_TRUE(waitFor([&] { return message() == "Multi-Device Sync done. Monitoring..."; })) << message();
  EXPECT_EQ(module_->getString("/devices"), "dev100,dev101");
  EXPECT_EQ(groupInt("locked"), 1);
  // Nothing was synchronised anew.
  EXPECT_EQ(writes("/dev100/system/syncreset"), (std::vector<std::int64_t>{1, 0}));
}

// The group's nodes are the only coordination: a module that found the
// group free and has not claimed it yet (held here right after) goes on to
// claim it even when another client claimed it meanwhile.
TEST_F(SyncModuleTest, TwoStartsOnAFreeGroupAtOnceBothClaimIt) {
  startWith(syncConfig({{"dev2000", "VRXDT"}, {"dev2001", "VRXDT"}}));
  const std::shared_ptr<ModuleParam> text = module_->params().at("/message");
  testing::ParamWriteGate gate(
      text, [&text] { return static_cast<ModuleParamString&>(*text).get() == "Starting Multi-Device Sync."; });
  startSync("dev2000,dev2001");
  ASSERT_TRUE(gate.waitUntilHeld());
  ASSERT_TRUE(writes("/vq/mds/groups/0/keepalive").empty());

  testing::VirtualSyncClock otherClock;
  auto otherSession = testing::makeSyncSession(server_->port(), 5);
  otherSession->connect();
  auto other = MultiDeviceSyncModule::create(carrier_, *otherSession, std::string(), std::string());
  other->useClock(otherClock);
  other->start();
  other->setInt("/group", 0);
  other->setString("/devices", "dev2000,dev2001");
  other->setInt("/start", 1);
  other->execute();
  ASSERT_TRUE(waitFor([&] { return other->getInt("/status") == 2; })) << other->getString("/message");

  gate.open();
  const auto claimants = [&] {
    std::set<std::uint64_t> sessions;
    for (const auto& w : server_->writeLog().entries()) {
      if (w.path == "/vq/mds/groups/0/keepalive") sessions.insert(w.session);
    }
    return sessions.size();
  };
  EXPECT_TRUE(waitFor([&] { return claimants() == 2; }));
  // The held module went on to synchronise the group the other one drives.
  EXPECT_TRUE(waitFor([&] {
    const std::vector<std::int64_t> status = writes("/vq/mds/groups/0/status");
    const auto alive = std::find(status.begin(), status.end(), 2);
    return alive != status.end() && std::find(alive, status.end(), 1) != status.end();
  }));
  other->stop();
}

TEST_F(SyncModuleTest, PhaseSyncBeforeAnyStartOnlyResetsTheRequest) {
  startWith(syncConfig({{"dev100", "TQ2DT"}, {"dev101", "TQ2DT"}}));
  module_->setInt("/group", 0);
  module_->setInt("/phasesync", 1);
  module_->execute();
  EXPECT_TRUE(waitFor([&] { return module_->getInt("/phasesync") == 0; }));
  EXPECT_EQ(message(), "");
}

}  // namespace
}  // namespace vantrel
