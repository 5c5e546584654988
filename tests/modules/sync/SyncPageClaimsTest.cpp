// What docs/modules/multiDeviceSyncModule.md tells a caller about the
// module's results, checked through the exports against the simulated data
// server: the status values and the messages that go with them, a group
// held by another client, phase sync, the stop, recovery, the group's
// status written by a start on a free group, the module without a group,
// and the read of its results. (The failure path of a node that cannot be
// read, the release by a clear or a destroy, and the claim that the data
// server drops once nobody renews it are shown in SyncCallsTest.cpp; a
// change of the group or the devices while running, one in letter case
// only, a lost connection, a finished module's group, what ends a
// synchronisation after a finish and a loss after a finish in
// SyncCallerChangesTest.cpp; two starts on a free group at once in
// MultiDeviceSyncModuleTest.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "modules/sync/SyncCalls.hpp"

namespace vantrel {
namespace {

using testing::SyncCalls;

class SyncPageClaims : public SyncCalls {
 protected:
  // Two VRX devices; the second never reports a step done, so that a
  // synchronisation stays in its first wait until it runs out of time.
  void connectToAPairThatStalls() {
    connectTo({"dev2000:VRXDT", "dev2001:VRXDT"}, true,
              [](sim::SimConfig& config) { config.mds.neverReady = {"dev2001"}; });
  }
  // The server's writes from the write log's entry `from` on.
  std::vector<sim::WriteRecord> writesSince(std::size_t from) {
    std::vector<sim::WriteRecord> entries = server_->writeLog().entries();
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(std::min(from, entries.size())));
    return entries;
  }
};

TEST_F(SyncPageClaims, TheStatusValuesAndWhatComesWithThem) {
  connectToAPairThatStalls();
  const std::uint64_t module = makeModule(0, "dev2000,dev2001");
  ASSERT_EQ(vqAPIModExecute(handle_, module), 0u) << lastError();
  // 0 before a start.
  EXPECT_EQ(modInt(module, "/status"), 0);
  setModInt(module, "/start", 1);
  // 1 while synchronizing, the step in the message.
  ASSERT_TRUE(waitForStatus(module, 1));
  EXPECT_TRUE(waitFor([&] { return modString(module, "/message") == "Trigger line delay calibration..."; }))
      << modString(module, "/message");
  // -1 once the step ran out of time: start 0, the group released.
  ASSERT_TRUE(waitForFailure(module)) << modString(module, "/message");
  EXPECT_EQ(modString(module, "/message"),
            "Timeout during trigger cable delay calibration. Please check the trigger cables.");
  EXPECT_EQ(lockedSeenByANewClient(), 0);
  EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
}

// Devices that report an error in a step fail it at once; "message" keeps
// the step's name.
TEST_F(SyncPageClaims, ADeviceThatReportsAnErrorFailsTheStep) {
  connectTo({"dev2000:VRXDT", "dev2001:VRXDT"}, false, [](sim::SimConfig& config) { config.mds.readyValue = 12; });
  const std::uint64_t module = startModule(0, "dev2000,dev2001");
  ASSERT_TRUE(waitForFailure(module)) << modString(module, "/message");
  EXPECT_EQ(modString(module, "/message"), "Trigger line delay calibration...");
  EXPECT_EQ(nodeInt("/dev2000/raw/mds/start"), 0);
}

TEST_F(SyncPageClaims, ASynchronisedGroupIsWatched) {
  struct Case {
    const char* what;
    std::function<void(sim::SimServer&)> upset;
    std::string messageStart;
  };
  for (const Case& c :
       {Case{"a device's time drifts away", [](sim::SimServer& server) { server.setDeviceTimeOffset("dev2001", 0); },
             "Timestamp mismatch detected ("},
        Case{"a device loses the external clock",
             [](sim::SimServer& server) { server.setInteger("/dev2001/system/extclk", 0); },
             "Lost external clock with dev2001."}}) {
    if (server_) {
      ASSERT_NO_FATAL_FAILURE(startAfresh());
    }
    connectTo({"dev2000:VRXDT", "dev2001:VRXDT"});
    const std::uint64_t module = startModule(0, "dev2000,dev2001");
    ASSERT_TRUE(waitForStatus(module, 2)) << c.what << ": " << modString(module, "/message");
    EXPECT_EQ(modString(module, "/message"), testing::kVrxDone) << c.what;
    c.upset(*server_);
    ASSERT_TRUE(waitForFailure(module)) << c.what << ": " << modString(module, "/message");
    EXPECT_EQ(modString(module, "/message").rfind(c.messageStart, 0), 0u)
        << c.what << ": " << modString(module, "/message");
  }
}

TEST_F(SyncPageClaims, DevicesTheModuleRefuses) {
  connectTo({"dev2000:VRXDT", "dev2001:VRXDT", "dev100:TQ2DT"});
  const std::uint64_t module = makeModule(0, "");
  ASSERT_EQ(vqAPIModExecute(handle_, module), 0u) << lastError();
  struct Case {
    const char* devices;
    const char* message;
  };
  for (const Case& c : {Case{"dev2000", "Error: Too few devices detected!"},
                        Case{"dev2000,dev2000", "Error: Too few devices detected!"},
                        Case{"dev2000,DEV2000", "Error: Too few devices detected!"},
                        Case{"dev2000,dev100", "Error: Devices are of incompatible types!"},
                        Case{"dev2000,dev404", "Error: Could not connect all devices."}}) {
    ASSERT_EQ(vqAPIModSetString(handle_, module, "/devices", c.devices), 0u) << lastError();
    setModInt(module, "/start", 1);
    ASSERT_TRUE(waitFor([&] { return modInt(module, "/start") == 0 && modString(module, "/message") == c.message; }))
        << c.devices << ": " << modString(module, "/message");
    EXPECT_EQ(modInt(module, "/status"), -1) << c.devices;
    EXPECT_EQ(nodeInt("/vq/mds/groups/0/locked"), 0) << c.devices;
  }
}

TEST_F(SyncPageClaims, AGroupHeldByAnotherClientIsShownUntilItIsFree) {
  connectTo({"dev2000:VRXDT", "dev2001:VRXDT", "dev2002:VRXDT"});
  VQConnectionProxy* other = connectAnother();
  const std::uint64_t theirs = startModule(0, "dev2001,dev2002", other);
  ASSERT_TRUE(waitForStatus(theirs, 2, other));

  const std::uint64_t mine = startModule(0, "dev2000,dev2001");
  ASSERT_TRUE(waitFor([&] { return modString(mine, "/message") == testing::kHeldByOther; }))
      << modString(mine, "/message");
  EXPECT_TRUE(waitFor([&] { return modString(mine, "/devices") == "dev2001,dev2002"; }));
  EXPECT_EQ(modInt(mine, "/status"), 2);

  // Once the other client lets go, the module claims the group and
  // synchronises the devices it shows.
  ASSERT_EQ(vqAPIModSetIntegerData(other, theirs, "/start", 0), 0u);
  ASSERT_TRUE(waitFor([&] { return modString(mine, "/message") == testing::kVrxDone; })) << modString(mine, "/message");
  EXPECT_TRUE(waitForStatus(mine, 2));
  EXPECT_EQ(nodeInt("/vq/mds/groups/0/locked"), 1);
  EXPECT_EQ(nodeString("/vq/mds/groups/0/devices"), "dev2001,dev2002");
  EXPECT_EQ(vqAPIDestroy(other), 0u);
}

TEST_F(SyncPageClaims, PhaseSyncAndStop) {
  connectTo({"dev2000:VRXDT", "dev2001:VRXDT"});
  const std::uint64_t module = startModule(0, "dev2000,dev2001");
  ASSERT_TRUE(waitForStatus(module, 2)) << modString(module, "/message");
  setModInt(module, "/phasesync", 1);
  ASSERT_TRUE(waitFor([&] { return modInt(module, "/phasesync") == 0; }));
  EXPECT_EQ(modString(module, "/message"), "Osc sync not supported on VRX.");
  EXPECT_EQ(modInt(module, "/status"), 2);

  setModInt(module, "/start", 0);
  ASSERT_TRUE(waitFor([&] { return modInt(module, "/status") == 0 && nodeInt("/vq/mds/groups/0/locked") == 0; }));
  EXPECT_EQ(modString(module, "/message"), "");
}

TEST_F(SyncPageClaims, RecoverTakesOverAGroupNobodyHolds) {
  // A synchronised group whose module was cleared: monitored again at once.
  connectTo({"dev2000:VRXDT", "dev2001:VRXDT"});
  const std::uint64_t first = startModule(0, "dev2000,dev2001");
  ASSERT_TRUE(waitForSynchronised(first)) << modString(first, "/message");
  ASSERT_EQ(vqAPIModClear(handle_, first), 0u) << lastError();
  const std::size_t writesBefore = server_->writeLog().size();

  const std::uint64_t second = makeModule(0, "");
  setModInt(second, "/recover", 1);
  ASSERT_EQ(vqAPIModExecute(handle_, second), 0u) << lastError();
  // "start" rises last, once the message and the status tell the recovery.
  ASSERT_TRUE(waitFor([&] { return modInt(second, "/start") == 1; }));
  EXPECT_EQ(modString(second, "/message"), "Multi-Device Sync done. Monitoring...");
  EXPECT_EQ(modInt(second, "/status"), 2);
  EXPECT_EQ(modString(second, "/devices"), "dev2000,dev2001");
  EXPECT_EQ(nodeInt("/vq/mds/groups/0/locked"), 1);
  // Without synchronising the devices again.
  const auto entries = server_->writeLog().entries();
  for (std::size_t k = writesBefore; k < entries.size(); ++k) {
    EXPECT_EQ(entries[k].path.find("/raw/mds/"), std::string::npos) << entries[k].path;
  }
  ASSERT_EQ(vqAPIModClear(handle_, second), 0u) << lastError();
}

// A module that never claims a free group still writes its status: a
// start resets a synchronised group that nobody holds to 0 before the
// claim, and the failure path of that start writes -1. A recover
// afterwards finds nothing to take over and synchronises the devices anew.
TEST_F(SyncPageClaims, AStartOnAFreeGroupResetsWhatARecoverCouldTakeOver) {
  connectTo({"dev2000:VRXDT", "dev2001:VRXDT"});
  const std::uint64_t first = startModule(0, "dev2000,dev2001");
  ASSERT_TRUE(waitForSynchronised(first)) << modString(first, "/message");
  ASSERT_EQ(vqAPIModClear(handle_, first), 0u) << lastError();
  ASSERT_EQ(nodeInt("/vq/mds/groups/0/status"), 2);
  std::size_t from = server_->writeLog().size();

  const std::uint64_t second = startModule(0, "dev2000");
  ASSERT_TRUE(waitForFailure(second)) << modString(second, "/message");
  EXPECT_EQ(modString(second, "/message"), "Error: Too few devices detected!");
  std::vector<std::pair<std::string, std::int64_t>> groupWrites;
  for (const auto& w : writesSince(from)) {
    if (w.session != 0 && w.path.rfind("/vq/mds/groups/0/", 0) == 0) groupWrites.emplace_back(w.path, w.integer);
  }
  EXPECT_EQ(groupWrites, (std::vector<std::pair<std::string, std::int64_t>>{{"/vq/mds/groups/0/status", 0},
                                                                            {"/vq/mds/groups/0/status", -1}}));
  EXPECT_EQ(nodeInt("/vq/mds/groups/0/locked"), 0);
  ASSERT_EQ(vqAPIModClear(handle_, second), 0u) << lastError();

  from = server_->writeLog().size();
  const std::uint64_t third = makeModule(0, "dev2000,dev2001");
  setModInt(third, "/recover", 1);
  ASSERT_EQ(vqAPIModExecute(handle_, third), 0u) << lastError();
  setModInt(third, "/start", 1);
  ASSERT_TRUE(waitForSynchronised(third)) << modString(third, "/message");
  EXPECT_EQ(modString(third, "/message"), testing::kVrxDone);
  bool synchronisedAnew = false;
  for (const auto& w : writesSince(from)) {
    synchronisedAnew = synchronisedAnew || (w.path == "/dev2001/raw/mds/start" && w.integer == 2);
  }
  EXPECT_TRUE(synchronisedAnew);
  ASSERT_EQ(vqAPIModClear(handle_, third), 0u) << lastError();
}

// As a program leaves it that ended while it synchronised.
TEST_F(SyncPageClaims, RecoverOfAGroupLeftSynchronizingFails) {
  connectTo({"dev2000:VRXDT", "dev2001:VRXDT"});
  server_->setInteger("/vq/mds/groups/0/status", 1);
  server_->setText("/vq/mds/groups/0/devices", "dev2000,dev2001");

  const std::uint64_t second = makeModule(0, "");
  setModInt(second, "/recover", 1);
  ASSERT_EQ(vqAPIModExecute(handle_, second), 0u) << lastError();
  ASSERT_TRUE(waitForFailure(second)) << modString(second, "/message");
  EXPECT_EQ(modString(second, "/message"), "Error during synchronization.");
  EXPECT_EQ(modString(second, "/devices"), "dev2000,dev2001");
}

TEST_F(SyncPageClaims, WithoutAGroupTheFirstPassFails) {
  connectTo({"dev2000:VRXDT", "dev2001:VRXDT"});
  std::uint64_t module = 0;
  ASSERT_EQ(vqAPIModCreate(handle_, &module, "multiDeviceSyncModule"), 0u) << lastError();
  ASSERT_EQ(vqAPIModSetString(handle_, module, "/devices", "dev2000,dev2001"), 0u) << lastError();
  ASSERT_EQ(vqAPIModSetIntegerData(handle_, module, "/start", 1), 0u) << lastError();
  ASSERT_EQ(vqAPIModExecute(handle_, module), 0u) << lastError();
  std::uint32_t result = 0;
  ASSERT_TRUE(waitFor([&] {
    std::int64_t status = 0;
    result = vqAPIModGetInteger(handle_, module, "/status", &status);
    return result != 0;
  }));
  EXPECT_EQ(result, 0x8000u);
  EXPECT_EQ(lastError(), "Path: '/vq/mds/groups/$group$/locked' is an illegal node path. '$' is disallowed.");
  EXPECT_EQ(nodeInt("/vq/mds/groups/0/locked"), 0);

  // With a group, the next execute starts the module again.
  setModInt(module, "/group", 0);
  ASSERT_EQ(vqAPIModExecute(handle_, module), 0u) << lastError();
  ASSERT_TRUE(waitForStatus(module, 2)) << modString(module, "/message");
  EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
}

TEST_F(SyncPageClaims, AReadHandsOverTheParametersOnly) {
  connectTo({"dev2000:VRXDT", "dev2001:VRXDT"});
  const std::uint64_t module = startModule(0, "dev2000,dev2001");
  ASSERT_TRUE(waitForStatus(module, 2)) << modString(module, "/message");
  ASSERT_EQ(vqAPIModRead(handle_, module, ""), 0u) << lastError();
  std::set<std::string> paths;
  char path[256];
  std::uint32_t valueType = 0;
  std::uint64_t chunks = 0;
  while (vqAPIModNextNode(handle_, module, path, sizeof path, &valueType, &chunks) == 0) paths.insert(path);
  EXPECT_EQ(paths,
            (std::set<std::string>{"/devices", "/group", "/message", "/phasesync", "/recover", "/start", "/status"}));
}

}  // namespace
}  // namespace vantrel
