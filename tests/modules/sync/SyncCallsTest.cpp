// The multi-device sync module through the exports against the simulated
// data server: a VRX group that synchronises (its devices' times then agree),
// a synchronisation that fails and leaves its group free for the next module,
// the release of a group by a clear or a destroy, and a claim that the data
// server drops once nobody renews it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "modules/sync/SyncCalls.hpp"

namespace vantrel {
namespace {

using testing::SyncCalls;

constexpr std::int64_t kLead = std::int64_t{1} << 37;

class SyncGroupCalls : public SyncCalls {};

TEST_F(SyncGroupCalls, VrxDevicesSynchroniseAndTheirTimesAgree) {
  connectTo({"dev2000:VRXDT", "dev2001:VRXDT", "dev2002:VRXDT"}, false, [](sim::SimConfig& config) {
    config.devices[0].timeOffsetTicks = 100;
    config.devices[1].timeOffsetTicks = 300;
    config.devices[2].timeOffsetTicks = 200;
  });
  const std::uint64_t module = startModule(0, "dev2000,dev2001,dev2002");
  ASSERT_TRUE(waitForStatus(module, 2)) << modString(module, "/message");
  EXPECT_EQ(modString(module, "/message"), testing::kVrxDone);
  EXPECT_EQ(nodeInt("/vq/mds/groups/0/locked"), 1);
  EXPECT_TRUE(waitForSynchronised(module));
  EXPECT_EQ(nodeString("/vq/mds/groups/0/devices"), "dev2000,dev2001,dev2002");

  // Every device counts from the latest device time plus 2^37 ticks, as of
  // the moment the leader's pulse left: the times agree to the tick.
  const auto tick = static_cast<std::int64_t>(server_->deviceTick());
  for (const char* device : {"/dev2000", "/dev2001", "/dev2002"}) {
    EXPECT_EQ(nodeInt(std::string(device) + "/status/time"), tick + 300 + kLead - 8) << device;
  }

  setModInt(module, "/start", 0);
  ASSERT_TRUE(waitFor([&] { return nodeInt("/vq/mds/groups/0/locked") == 0 && modInt(module, "/status") == 0; }));
  EXPECT_EQ(modString(module, "/message"), "");
  EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
}

// A device node that cannot be read fails the synchronisation; the group is
// free afterwards, for any client, and the next module on it is not refused.
// Three fresh servers in turn, on the real clock.
TEST_F(SyncGroupCalls, AFailedSynchronisationLeavesTheGroupFree) {
  for (int round = 0; round < 3; ++round) {
    if (round > 0) {
      ASSERT_NO_FATAL_FAILURE(startAfresh());
    }
    connectTo({"dev1111:VRXDT", "dev2222:VRXDT"}, true);
    server_->hideNodes("/dev*/raw/mds/ready");
    const std::uint64_t failing = startModule(0, "dev1111,dev2222");
    ASSERT_TRUE(waitForFailure(failing)) << round << ": " << modString(failing, "/message");
    EXPECT_EQ(modString(failing, "/message").rfind("Error: Synchronization failed: ", 0), 0u) << round;
    EXPECT_NE(modString(failing, "/message").find("/dev1111/raw/mds/ready"), std::string::npos) << round;
    EXPECT_EQ(nodeInt("/vq/mds/groups/0/status"), -1) << round;
    // Nothing is left queued: the clear removes the module at once.
    EXPECT_EQ(vqAPIModClear(handle_, failing), 0u) << round << ": " << lastError();
    EXPECT_EQ(lockedSeenByANewClient(), 0) << round;

    server_->showNodes("/dev*/raw/mds/ready");
    const std::uint64_t next = startModule(0, "dev1111,dev2222");
    bool refused = false;
    ASSERT_TRUE(reachesStatusUnrefused(next, 2, refused)) << round << ": " << modString(next, "/message");
    EXPECT_FALSE(refused) << round;
    EXPECT_EQ(vqAPIModClear(handle_, next), 0u) << round << ": " << lastError();
    EXPECT_EQ(lockedSeenByANewClient(), 0) << round;
  }
}

// On a fresh server the devices of the other families have none of their
// synchronisation nodes: each attempt fails on its first one, and the group
// stays free for the next module, which is not refused but fails by itself.
TEST_F(SyncGroupCalls, FamiliesWithoutTheirNodesFailAndLeaveTheGroupFree) {
  struct Case {
    const char* type;
    const char* firstNode;  // the node the attempt fails on
  };
  bool first = true;
  for (const Case& c : {Case{"TQ2DT", "/dev1111/system/extclk"}, Case{"NKDT", "/dev1111/raw/mds/enable"},
                        Case{"KPGEN8", "/dev1111/system/clocks/referenceclock/status"}}) {
    if (!first) {
      ASSERT_NO_FATAL_FAILURE(startAfresh());
    }
    first = false;
    connectTo({std::string("dev1111:") + c.type, std::string("dev2222:") + c.type}, true);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::uint64_t module = startModule(0, "dev1111,dev2222");
      bool refused = false;
      ASSERT_TRUE(reachesStatusUnrefused(module, -1, refused)) << c.type << ": " << modString(module, "/message");
      EXPECT_FALSE(refused) << c.type << " " << attempt;
      ASSERT_TRUE(waitForFailure(module)) << c.type << ": " << modString(module, "/message");
      EXPECT_EQ(modString(module, "/message").rfind("Error: Synchronization failed: ", 0), 0u) << c.type;
      EXPECT_NE(modString(module, "/message").find(c.firstNode), std::string::npos)
          << c.type << ": " << modString(module, "/message");
      EXPECT_EQ(vqAPIModClear(handle_, module), 0u) << c.type << ": " << lastError();
      EXPECT_EQ(lockedSeenByANewClient(), 0) << c.type;
    }
  }
}

// A module that holds its group gives it up when it is cleared or its handle
// destroyed; the group's status stays, for a later recovery.
TEST_F(SyncGroupCalls, AClearOrADestroyReleasesTheGroup) {
  connectTo({"dev2000:VRXDT", "dev2001:VRXDT"});
  const std::uint64_t module = startModule(0, "dev2000,dev2001");
  ASSERT_TRUE(waitForSynchronised(module)) << modString(module, "/message");
  ASSERT_EQ(vqAPIModClear(handle_, module), 0u) << lastError();
  EXPECT_EQ(nodeInt("/vq/mds/groups/0/locked"), 0);
  EXPECT_EQ(nodeInt("/vq/mds/groups/0/status"), 2);

  // Group 1, synchronised by a module of another handle that is then destroyed.
  VQConnectionProxy* other = connectAnother();
  const std::uint64_t theirs = startModule(1, "dev2000,dev2001", other);
  ASSERT_TRUE(waitForStatus(theirs, 2, other));
  ASSERT_EQ(nodeInt("/vq/mds/groups/1/locked"), 1);
  ASSERT_EQ(vqAPIDestroy(other), 0u);
  EXPECT_EQ(nodeInt("/vq/mds/groups/1/locked"), 0);
}

// The module renews its claim while it synchronises or monitors, and gives
// it up when it is finished; a claim that nobody renews any more (here: one
// that a client made and then left) is dropped by the data server after its
// lifetime, and the group serves another module.
TEST_F(SyncGroupCalls, AClaimWhoseKeepAliveStoppedLapses) {
  connectTo({"dev2000:VRXDT", "dev2001:VRXDT"}, false,
            [](sim::SimConfig& config) { config.mds.claimLifetimeSeconds = 10.0; });
  const std::uint64_t module = startModule(0, "dev2000,dev2001");
  ASSERT_TRUE(waitForStatus(module, 2)) << modString(module, "/message");
  const auto keepAlives = [&] {
    std::size_t count = 0;
    for (const auto& w : server_->writeLog().entries()) count += w.path == "/vq/mds/groups/0/keepalive" ? 1 : 0;
    return count;
  };
  // Renewed within every lifetime: the claim stays.
  for (int renewal = 0; renewal < 2; ++renewal) {
    server_->advanceClock(9.0);
    const std::size_t before = keepAlives();
    ASSERT_TRUE(waitFor([&] { return keepAlives() > before; })) << renewal;
    EXPECT_EQ(nodeInt("/vq/mds/groups/0/locked"), 1) << renewal;
  }
  // Finished, the module holds nothing.
  ASSERT_EQ(vqAPIModFinish(handle_, module), 0u) << lastError();
  EXPECT_EQ(lockedSeenByANewClient(), 0);

  // A claim left behind by a client that renews nothing.
  ASSERT_EQ(vqAPISetValueI(handle_, "/vq/mds/groups/0/keepalive", 1), 0u) << lastError();
  ASSERT_EQ(lockedSeenByANewClient(), 1);
  server_->advanceClock(10.5);
  EXPECT_EQ(lockedSeenByANewClient(), 0);

  const std::uint64_t next = startModule(0, "dev2000,dev2001");
  bool refused = false;
  ASSERT_TRUE(reachesStatusUnrefused(next, 2, refused)) << modString(next, "/message");
  EXPECT_FALSE(refused);
  EXPECT_EQ(nodeInt("/vq/mds/groups/0/locked"), 1);
}

}  // namespace
}  // namespace vantrel
