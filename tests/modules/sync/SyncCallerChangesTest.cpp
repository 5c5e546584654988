// The multi-device sync module through the exports against the simulated
// data server, as a careless caller or a lost server leave it: the group or
// the devices changed while a synchronisation is under way, the data server
// gone, a module finished while it held its group, and what ends the
// synchronisation that a finish left.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "modules/sync/SyncCalls.hpp"

namespace vantrel {
namespace {

using testing::SyncCalls;

constexpr char kLossPrefix[] = "Error: Lost the connection to the data server: ";
constexpr char kCalibrating[] = "Trigger line delay calibration...";

class SyncCallerChanges : public SyncCalls {
 protected:
  // A module on group 0 synchronising "dev1,dev2" of four VRX devices,
  // monitoring or (dev2 stalling the first wait for 5 s) mid-sync; with
  // `ownTimes` every device counts from a time of its own.
  void underWay(bool whenMonitoring, bool ownTimes, const char* what, std::uint64_t& module) {
    connectTo({"dev1:VRXDT", "dev2:VRXDT", "dev3:VRXDT", "dev4:VRXDT"}, false, [&](sim::SimConfig& config) {
      if (ownTimes) {
        for (std::size_t k = 0; k < config.devices.size(); ++k) {
          config.devices[k].timeOffsetTicks = static_cast<std::int64_t>(100 * (k + 1));
        }
      }
      if (!whenMonitoring) config.mds.neverReady = {"dev2"};
    });
    module = startModule(0, "dev1,dev2");
    if (whenMonitoring) {
      ASSERT_TRUE(waitForSynchronised(module)) << what << ": " << modString(module, "/message");
    } else {
      ASSERT_TRUE(waitFor([&] { return modString(module, "/message") == kCalibrating; }))
          << what << ": " << modString(module, "/message");
    }
  }
  // The session that wrote first to the node: a module's own session, once
  // it claimed its group.
  std::uint64_t firstWriter(const std::string& path) {
    for (const auto& w : server_->writeLog().entries()) {
      if (w.path == path) return w.session;
    }
    ADD_FAILURE() << "nobody wrote " << path;
    return 0;
  }
  // Paths below the prefix that the session wrote from the write log's entry `from` on.
  std::set<std::string> writtenBy(std::uint64_t session, const std::string& prefix, std::size_t from = 0) {
    std::set<std::string> paths;
    const auto entries = server_->writeLog().entries();
    for (std::size_t k = from; k < entries.size(); ++k) {
      if (entries[k].session == session && entries[k].path.rfind(prefix, 0) == 0) paths.insert(entries[k].path);
    }
    return paths;
  }
  // A parameter of the module, or nothing when the call fails: the first
  // call on the handle after the module thread ended reports the failure
  // that ended it, once.
  std::optional<std::int64_t> modIntOrNothing(std::uint64_t module, const char* path) {
    std::int64_t value = 0;
    if (vqAPIModGetInteger(handle_, module, path, &value) != 0) return std::nullopt;
    return value;
  }
  std::optional<std::string> modStringOrNothing(std::uint64_t module, const char* path) {
    std::vector<char> buffer(4096);
    std::int32_t length = 0;
    if (vqAPIModGetString(handle_, module, path, buffer.data(), &length, static_cast<std::uint32_t>(buffer.size())) !=
        0) {
      return std::nullopt;
    }
    return std::string(buffer.data());
  }
  std::string groupPath(std::int64_t group, const char* leaf) {
    return "/vq/mds/groups/" + std::to_string(group) + "/" + leaf;
  }
};

// Session B synchronises group 3; session A synchronises group 2 and then
// sets its group to 3. A ends its own synchronisation and releases group 2,
// then finds group 3 held and only shows it; nothing of A reaches group 3,
// not even when A stops.
TEST_F(SyncCallerChanges, AGroupChangeWhileRunningLeavesAnotherClientsGroupAlone) {
  connectTo({"dev1:VRXDT", "dev2:VRXDT", "dev3:VRXDT", "dev4:VRXDT"});
  VQConnectionProxy* other = connectAnother();
  const std::uint64_t theirs = startModule(3, "dev3,dev4", other);
  ASSERT_TRUE(waitForSynchronised(theirs, 3, other)) << modString(theirs, "/message", other);
  const std::uint64_t mine = startModule(2, "dev1,dev2");
  ASSERT_TRUE(waitForSynchronised(mine, 2)) << modString(mine, "/message");
  const std::uint64_t mySession = firstWriter(groupPath(2, "keepalive"));

  setModInt(mine, "/group", 3);
  ASSERT_TRUE(waitFor([&] { return modString(mine, "/message") == testing::kHeldByOther; }))
      << modString(mine, "/message");
  EXPECT_TRUE(waitFor([&] { return modString(mine, "/devices") == "dev3,dev4"; })) << modString(mine, "/devices");
  EXPECT_EQ(modInt(mine, "/status"), 2);
  // Its own group is free, its status 0, its devices no longer synchronising.
  EXPECT_EQ(lockedSeenByANewClient(2), 0);
  EXPECT_EQ(nodeInt(groupPath(2, "status")), 0);
  EXPECT_EQ(nodeInt("/dev1/raw/mds/start"), 0);
  EXPECT_EQ(nodeInt("/dev2/raw/mds/start"), 0);

  setModInt(mine, "/start", 0);
  // The finish is taken on a pass after the one that took "start" 0.
  ASSERT_EQ(vqAPIModFinish(handle_, mine), 0u) << lastError();
  EXPECT_EQ(writtenBy(mySession, groupPath(3, "")), std::set<std::string>{});
  EXPECT_EQ(lockedSeenByANewClient(3), 1);
  EXPECT_EQ(nodeInt(groupPath(3, "status")), 2);
  EXPECT_EQ(nodeString(groupPath(3, "devices")), "dev3,dev4");
  EXPECT_EQ(modInt(theirs, "/status", other), 2);
  EXPECT_EQ(modString(theirs, "/message", other), testing::kVrxDone);
  EXPECT_EQ(vqAPIDestroy(other), 0u);
}

// A change of "devices" while synchronising or monitoring ends the
// synchronisation on the old devices (their start codes back to 0) and
// starts anew with the new ones: status 2 comes only with the group's
// DEVICES naming the devices synchronised, whose times then agree.
TEST_F(SyncCallerChanges, ADeviceChangeWhileRunningStartsAnew) {
  struct Case {
    const char* what;
    bool whenMonitoring;  // else while the first step waits
    const char* devices;  // the new list
    std::vector<std::string> synchronised;
    std::vector<std::string> dropped;
  };
  bool first = true;
  for (const Case& c : {Case{"mid-sync, three devices", false, "dev3,dev4,dev1", {"dev3", "dev4", "dev1"}, {"dev2"}},
                        Case{"monitoring, two others", true, "dev3,dev4", {"dev3", "dev4"}, {"dev1", "dev2"}},
                        Case{"mid-sync, none", false, "", {}, {"dev1", "dev2"}}}) {
    if (!first) {
      ASSERT_NO_FATAL_FAILURE(startAfresh());
    }
    first = false;
    // dev2 stalls a synchronisation in its first wait unless it is dropped.
    std::uint64_t module = 0;
    ASSERT_NO_FATAL_FAILURE(underWay(c.whenMonitoring, true, c.what, module));
    ASSERT_EQ(vqAPIModSetString(handle_, module, "/devices", c.devices), 0u) << lastError();
    if (c.synchronised.empty()) {
      ASSERT_TRUE(waitForFailure(module)) << c.what << ": " << modString(module, "/message");
      EXPECT_EQ(modString(module, "/message"), "Error: Too few devices detected!") << c.what;
    } else {
      ASSERT_TRUE(waitForStatus(module, 2)) << c.what << ": " << modString(module, "/message");
      EXPECT_EQ(nodeString("/vq/mds/groups/0/devices"), c.devices) << c.what;
      EXPECT_EQ(modString(module, "/message"), testing::kVrxDone) << c.what;
      const std::int64_t leader = nodeInt("/" + c.synchronised.front() + "/status/time");
      for (const std::string& device : c.synchronised) {
        EXPECT_EQ(nodeInt("/" + device + "/status/time"), leader) << c.what << ": " << device;
      }
    }
    for (const std::string& device : c.dropped) {
      EXPECT_EQ(nodeInt("/" + device + "/raw/mds/start"), 0) << c.what << ": " << device;
    }
    EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << c.what << ": " << lastError();
  }
}

// The data server ends while the module monitors or synchronises: the
// module shows the failure (status -1, "start" 0, the loss in "message"),
// and keeps showing it once its thread has ended.
TEST_F(SyncCallerChanges, ALostServerShowsTheFailure) {
  struct Case {
    const char* what;
    bool whenMonitoring;  // else while the first step waits
  };
  bool first = true;
  for (const Case& c : {Case{"monitoring", true}, Case{"synchronizing", false}}) {
    if (!first) {
      ASSERT_NO_FATAL_FAILURE(startAfresh());
    }
    first = false;
    connectTo({"dev2000:VRXDT", "dev2001:VRXDT"}, false, [&](sim::SimConfig& config) {
      if (!c.whenMonitoring) config.mds.neverReady = {"dev2001"};
    });
    const std::uint64_t module = startModule(0, "dev2000,dev2001");
    ASSERT_TRUE(waitForStatus(module, c.whenMonitoring ? 2 : 1)) << c.what << ": " << modString(module, "/message");
    server_->stop();
    const auto showsTheLoss = [&] {
      return modIntOrNothing(module, "/status") == std::optional<std::int64_t>(-1) &&
             modIntOrNothing(module, "/start") == std::optional<std::int64_t>(0) &&
             modStringOrNothing(module, "/message").value_or("").rfind(kLossPrefix, 0) == 0;
    };
    ASSERT_TRUE(waitFor(showsTheLoss)) << c.what << ": " << modStringOrNothing(module, "/message").value_or("?");
    // Calls that need the module thread say that it stopped on the loss;
    // what it shows stays.
    EXPECT_EQ(vqAPIModExecute(handle_, module), 0x8000u) << c.what;
    EXPECT_NE(lastError().find("lost its connection to the data server"), std::string::npos) << c.what;
    EXPECT_TRUE(waitFor(showsTheLoss)) << c.what;
  }
}

// A finished module renews nothing and holds nothing: it gives its group up
// at once, so another client can claim it; a later clear writes nothing to
// the group, and a later execute claims the group again before it goes on
// (here: it finds the group held and only shows it).
TEST_F(SyncCallerChanges, AFinishedModuleGivesItsGroupUp) {
  struct Case {
    const char* what;
    bool clear;  // else execute
  };
  bool first = true;
  for (const Case& c : {Case{"clear", true}, Case{"execute", false}}) {
    if (!first) {
      ASSERT_NO_FATAL_FAILURE(startAfresh());
    }
    first = false;
    connectTo({"dev2000:VRXDT", "dev2001:VRXDT"});
    const std::uint64_t mine = startModule(0, "dev2000,dev2001");
    ASSERT_TRUE(waitForSynchronised(mine)) << c.what << ": " << modString(mine, "/message");
    const std::uint64_t mySession = firstWriter(groupPath(0, "keepalive"));
    ASSERT_EQ(vqAPIModFinish(handle_, mine), 0u) << lastError();
    EXPECT_EQ(lockedSeenByANewClient(), 0) << c.what;
    // The group's status stays, as a clear leaves it.
    EXPECT_EQ(nodeInt(groupPath(0, "status")), 2) << c.what;

    VQConnectionProxy* other = connectAnother();
    const std::uint64_t theirs = startModule(0, "dev2000,dev2001", other);
    ASSERT_TRUE(waitForSynchronised(theirs, 0, other)) << c.what << ": " << modString(theirs, "/message", other);
    const std::size_t from = server_->writeLog().size();
    if (c.clear) {
      ASSERT_EQ(vqAPIModClear(handle_, mine), 0u) << lastError();
    } else {
      ASSERT_EQ(vqAPIModExecute(handle_, mine), 0u) << lastError();
      ASSERT_TRUE(waitFor([&] { return modString(mine, "/message") == testing::kHeldByOther; }))
          << c.what << ": " << modString(mine, "/message");
      ASSERT_EQ(vqAPIModFinish(handle_, mine), 0u) << lastError();
    }
    EXPECT_EQ(writtenBy(mySession, groupPath(0, ""), from), std::set<std::string>{}) << c.what;
    EXPECT_EQ(lockedSeenByANewClient(), 1) << c.what;
    EXPECT_EQ(modInt(theirs, "/status", other), 2) << c.what;
    EXPECT_EQ(vqAPIDestroy(other), 0u);
  }
}

// A finish gives the claim up but leaves the devices as they are; whatever
// ends a synchronisation ends the one a finish left as it ends one under
// way, monitoring or mid-sync: "start" 0 and an execute, a change of the
// group or of the devices end it (status 0, message empty, the devices'
// start codes 0, the group's status 0, the group free); a clear leaves the
// group's status and the devices for a recover, as it does without a finish.
TEST_F(SyncCallerChanges, WhatEndsASynchronisationEndsItAfterAFinish) {
  enum class End { startZero, groupChange, deviceChange, clear };
  struct Case {
    const char* what;
    bool whenMonitoring;  // else while the first step waits
    End end;
  };
  bool first = true;
  for (const Case& c :
       {Case{"monitoring, start 0", true, End::startZero}, Case{"mid-sync, start 0", false, End::startZero},
        Case{"monitoring, group change", true, End::groupChange},
        Case{"mid-sync, group change", false, End::groupChange},
        Case{"monitoring, device change", true, End::deviceChange},
        Case{"mid-sync, device change", false, End::deviceChange}, Case{"monitoring, clear", true, End::clear},
        Case{"mid-sync, clear", false, End::clear}}) {
    if (!first) {
      ASSERT_NO_FATAL_FAILURE(startAfresh());
    }
    first = false;
    std::uint64_t module = 0;
    ASSERT_NO_FATAL_FAILURE(underWay(c.whenMonitoring, false, c.what, module));
    // The start codes of monitoring and of the first step.
    const std::int64_t code = c.whenMonitoring ? 9 : 2;
    ASSERT_TRUE(waitFor([&] {
      return nodeInt("/dev1/raw/mds/start") == code && nodeInt("/dev2/raw/mds/start") == code;
    })) << c.what;
    const std::int64_t groupStatus = c.whenMonitoring ? 2 : 1;
    ASSERT_EQ(vqAPIModFinish(handle_, module), 0u) << c.what << ": " << lastError();
    ASSERT_EQ(lockedSeenByANewClient(), 0) << c.what;

    switch (c.end) {
      case End::startZero:
        setModInt(module, "/start", 0);
        ASSERT_EQ(vqAPIModExecute(handle_, module), 0u) << c.what << ": " << lastError();
        break;
      case End::groupChange: setModInt(module, "/group", 1); break;
      case End::deviceChange:
        ASSERT_EQ(vqAPIModSetString(handle_, module, "/devices", "dev3,dev4"), 0u) << c.what << ": " << lastError();
        break;
      case End::clear:
        ASSERT_EQ(vqAPIModClear(handle_, module), 0u) << c.what << ": " << lastError();
        // Nothing is ended: a recover can take the group over.
        EXPECT_EQ(nodeInt(groupPath(0, "status")), groupStatus) << c.what;
        EXPECT_EQ(nodeInt("/dev1/raw/mds/start"), code) << c.what;
        EXPECT_EQ(nodeInt("/dev2/raw/mds/start"), code) << c.what;
        EXPECT_EQ(lockedSeenByANewClient(), 0) << c.what;
        continue;
    }
    const auto ended = [&] {
      return modInt(module, "/status") == 0 && modString(module, "/message").empty() &&
             nodeInt("/dev1/raw/mds/start") == 0 && nodeInt("/dev2/raw/mds/start") == 0;
    };
    EXPECT_TRUE(waitFor(ended)) << c.what << ": status " << modInt(module, "/status") << ", \""
                                << modString(module, "/message") << "\", start codes " << nodeInt("/dev1/raw/mds/start")
                                << ", " << nodeInt("/dev2/raw/mds/start");
    EXPECT_EQ(nodeInt(groupPath(0, "status")), 0) << c.what;
    EXPECT_EQ(lockedSeenByANewClient(), 0) << c.what;
    EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << c.what << ": " << lastError();
  }
}

// A finish leaves the group to other clients: when another one holds it by
// the time "start" 0 ends the synchronisation, the module writes neither
// the group nor the devices, which are that client's now.
TEST_F(SyncCallerChanges, AnEndAfterAFinishLeavesAGroupAnotherClientTookAlone) {
  connectTo({"dev2000:VRXDT", "dev2001:VRXDT"});
  const std::uint64_t mine = startModule(0, "dev2000,dev2001");
  ASSERT_TRUE(waitForSynchronised(mine)) << modString(mine, "/message");
  const std::uint64_t mySession = firstWriter(groupPath(0, "keepalive"));
  ASSERT_EQ(vqAPIModFinish(handle_, mine), 0u) << lastError();
  VQConnectionProxy* other = connectAnother();
  const std::uint64_t theirs = startModule(0, "dev2000,dev2001", other);
  ASSERT_TRUE(waitForSynchronised(theirs, 0, other)) << modString(theirs, "/message", other);
  const std::size_t from = server_->writeLog().size();

  setModInt(mine, "/start", 0);
  ASSERT_EQ(vqAPIModExecute(handle_, mine), 0u) << lastError();
  ASSERT_TRUE(waitFor([&] { return modString(mine, "/message") == testing::kHeldByOther; }))
      << modString(mine, "/message");
  EXPECT_EQ(writtenBy(mySession, "/", from), std::set<std::string>{});
  EXPECT_EQ(nodeInt("/dev2000/raw/mds/start"), 9);
  EXPECT_EQ(nodeInt("/dev2001/raw/mds/start"), 9);
  EXPECT_EQ(modInt(theirs, "/status", other), 2);
  EXPECT_EQ(vqAPIDestroy(other), 0u);
}

// The data server ends while the module is finished: nothing shows the loss
// until the next execute, which returns 0; the pass it starts shows the
// loss (status -1, "start" 0, the loss in "message"). A running module of
// the same program has shown it by then.
TEST_F(SyncCallerChanges, ALostServerShowsOnAFinishedModuleAfterTheNextExecute) {
  connectTo({"dev2000:VRXDT", "dev2001:VRXDT", "dev2002:VRXDT", "dev2003:VRXDT"});
  const std::uint64_t running = startModule(1, "dev2002,dev2003");
  const std::uint64_t finished = startModule(0, "dev2000,dev2001");
  ASSERT_TRUE(waitForSynchronised(running, 1)) << modString(running, "/message");
  ASSERT_TRUE(waitForSynchronised(finished)) << modString(finished, "/message");
  ASSERT_EQ(vqAPIModFinish(handle_, finished), 0u) << lastError();
  server_->stop();
  const auto showsTheLoss = [&](std::uint64_t module) {
    return modIntOrNothing(module, "/status") == std::optional<std::int64_t>(-1) &&
           modIntOrNothing(module, "/start") == std::optional<std::int64_t>(0) &&
           modStringOrNothing(module, "/message").value_or("").rfind(kLossPrefix, 0) == 0;
  };
  ASSERT_TRUE(waitFor([&] { return showsTheLoss(running); }));

  EXPECT_EQ(modInt(finished, "/status"), 2);
  EXPECT_EQ(modString(finished, "/message"), testing::kVrxDone);
  EXPECT_EQ(modInt(finished, "/start"), 1);
  EXPECT_EQ(vqAPIModExecute(handle_, finished), 0u) << lastError();
  EXPECT_TRUE(waitFor([&] { return showsTheLoss(finished); }))
      << modStringOrNothing(finished, "/message").value_or("?");
}

// The same devices in another letter case are no change: monitoring goes
// on (no start code written, the claim renewed, status 2), and the module
// names the devices in the new spelling.
TEST_F(SyncCallerChanges, ADeviceChangeOfLetterCaseOnlyRestartsNothing) {
  connectTo({"dev1:VRXDT", "dev2:VRXDT"});
  const std::uint64_t module = startModule(0, "dev1,dev2");
  ASSERT_TRUE(waitForSynchronised(module)) << modString(module, "/message");
  const std::uint64_t mySession = firstWriter(groupPath(0, "keepalive"));
  const std::size_t from = server_->writeLog().size();

  ASSERT_EQ(vqAPIModSetString(handle_, module, "/devices", "DEV1,dev2"), 0u) << lastError();
  // A read waits for the set to be taken.
  EXPECT_EQ(modString(module, "/devices"), "DEV1,dev2");
  EXPECT_EQ(modInt(module, "/status"), 2);
  // The next renewal of the claim comes from a pass after the change.
  ASSERT_TRUE(waitFor([&] { return writtenBy(mySession, groupPath(0, "keepalive"), from).size() == 1; }));
  EXPECT_EQ(modInt(module, "/status"), 2);
  EXPECT_EQ(modString(module, "/message"), testing::kVrxDone);
  EXPECT_EQ(writtenBy(mySession, "/", from), std::set<std::string>{groupPath(0, "keepalive")});

  server_->setInteger("/dev1/system/extclk", 0);
  ASSERT_TRUE(waitForFailure(module)) << modString(module, "/message");
  EXPECT_EQ(modString(module, "/message"), "Lost external clock with DEV1.");
}

}  // namespace
}  // namespace vantrel
