// The NK, VRX and KPGEN procedures of the multi-device sync module against
// the simulated devices: node writes and their order, the values computed
// from the devices' readings, and the time-outs and errors of each family.
#include <gtest/gtest.h>

#include "modules/sync/BoardRevision.hpp"
#include "modules/sync/SyncTestSupport.hpp"

namespace vantrel {
namespace {

using testing::syncConfig;
using testing::SyncDevice;
using testing::SyncModuleTest;

using Values = std::vector<std::int64_t>;
using Paths = std::vector<std::string>;

// Distance from the latest device time to the common timestamp, 2^37 ticks. The VRX and KPGEN
// expectations below both add it to a device tick taken from the server.
constexpr std::int64_t kLead = std::int64_t{1} << 37;

// --- NK -----------------------------------------------------------------------

TEST(NkBoardRevision, OldRevisions) {
  // Anything below 1.4 is old, and so is text that gives no usable major and minor number: "abc",
  // "1" without a minor, "1..4", the empty string and a major as large as 99999999999. A leading
  // blank, a plus sign or trailing letters do no harm, so "+1.5x" counts as 1.5.
  struct Case {
    const char* text;
    bool old;
  };
  for (const Case& c : {Case{"1.4", false}, Case{"1.3", true}, Case{"2.0", false}, Case{"1.9", false},
                        Case{"0.9", true}, Case{"abc", true}, Case{"1", true}, Case{" 1.4", false}, Case{"1..4", true},
                        Case{"+1.5x", false}, Case{"99999999999.1", true}, Case{"", true}}) {
    EXPECT_EQ(isOldBoardRevision(c.text), c.old) << c.text;
  }
}

// The clock base sets the length of a tick: at the default 4.0 a tick lasts 1 / 4.0 = 0.25 s,
// which keeps the expected timestamps small enough to work out by hand.
sim::SimConfig nkPair(double clockbase = 4.0) {
  return syncConfig({{"dev3000", "NKDT"}, {"dev3001", "NKDT"}}, clockbase);
}

// Runs one NK pair through its whole life: waiting for the pulse, loading the timestamp,
// monitoring, and the clean-up once a device drops out. The two devices start from different
// times, and only the second has an old board revision, hence the warning of 1 out of 2.
TEST_F(SyncModuleTest, NkLoadsACommonTimestampOnTheSyncPulse) {
  // A timebase of 0.25 s: two seconds are 8 ticks.
  startWith(nkPair());
  server_->setInteger("/dev3000/raw/mds/timestamp", 1000);
  server_->setInteger("/dev3001/raw/mds/timestamp", 500);
  server_->setText("/dev3001/system/boardrevisions/0", "1.3");
  startSync("dev3000,dev3001");
  ASSERT_TRUE(waitFor([&] { return message() == "Waiting for pulse to start sync."; })) << message();
  // No pulse yet: the step waits.
  EXPECT_TRUE(writes("/dev3000/raw/mds/dspreset").empty());
  // The push sits inside the polled condition, so pulses keep coming until the step moves on; the
  // test does not hang on a single push arriving at the right moment.
  ASSERT_TRUE(waitFor([&] {
    server_->pushNodeValue("/dev3000/raw/mds/timestamp");
    return message() != "Waiting for pulse to start sync.";
  }));
  ASSERT_TRUE(waitForStatus(2));
  EXPECT_EQ(message(),
            "Sync Done. Monitoring...\nWarning: found 1 out of 2 devices with hardware revision < 1.4. "
            "Degraded precision is expected.");
  // 1000 read from dev3000 plus the 8 ticks of two seconds gives 1008. dev3001 gets the same value
  // although it read 500 itself; a sum made per device would have given it 508.
  EXPECT_EQ(writes("/dev3000/raw/mds/timestamp"), Values{1008});
  EXPECT_EQ(writes("/dev3001/raw/mds/timestamp"), Values{1008});
  // The first device listed leads: it alone drives the sync line, and only the follower is
  // switched to the external clock. The empty lists pin down that the other device is not written
  // at all.
  EXPECT_EQ(writes("/dev3000/raw/mds/drive"), Values{1});
  EXPECT_TRUE(writes("/dev3001/raw/mds/drive").empty());
  EXPECT_EQ(writes("/dev3001/system/extclk"), Values{1});
  EXPECT_TRUE(writes("/dev3000/system/extclk").empty());
  // Enable is written as 0 before 1, so the block is switched off first, whatever state an earlier
  // run left it in.
  EXPECT_EQ(writes("/dev3001/raw/mds/enable"), (Values{0, 1}));
  EXPECT_EQ(writes("/dev3001/raw/mds/epsilonhigh"), Values{15});

  // A device that can no longer synchronise ends the monitoring; the sync
  // block is switched off.
  server_->setInteger("/dev3001/raw/mds/armed", 0);
  ASSERT_TRUE(waitForFailure());
  EXPECT_EQ(message(), "Device dev3001 not able to synchronize.");
  // The last write counts here, since the start-up wrote to enable as well. dev3000 is checked
  // although dev3001 failed: the clean-up covers the whole group, not just the device at fault.
  EXPECT_EQ(writes("/dev3000/raw/mds/enable").back(), 0);
  EXPECT_EQ(writes("/dev3000/raw/mds/source").back(), 0);
  EXPECT_EQ(writes("/dev3000/raw/mds/drive").back(), 0);
  EXPECT_EQ(carrier_.pop(), nullptr);
}

// Covers the two NK waits in the order the procedure meets them: first a valid signal on all
// devices, then the pulse. Each has its own time-out message, so a caller can tell which one ran
// out.
TEST_F(SyncModuleTest, NkWaitsAreBounded) {
  // No sync signal at one device.
  auto config = nkPair();
  config.mds.noSyncSignal = {"dev3001"};
  startWith(config);
  startSync("dev3000,dev3001");
  ASSERT_TRUE(waitForFailure());
  EXPECT_EQ(message(), "Timeout while waiting for a valid sync signal on all devices.");
  EXPECT_EQ(writes("/dev3001/raw/mds/enable").back(), 0);

  // No sync pulse: the subscription is given up with the wait.
  restartWith(nkPair());
  // Nothing pushes the timestamp node in this half, so the pulse wait can only run out, and the
  // preset that would follow a pulse is never written.
  startSync("dev3000,dev3001");
  ASSERT_TRUE(waitForFailure());
  EXPECT_EQ(message(), "Timeout while waiting for the sync pulse.");
  EXPECT_TRUE(writes("/dev3000/raw/mds/dspreset").empty());
  EXPECT_EQ(carrier_.pop(), nullptr);
}

// --- VRX ----------------------------------------------------------------------

sim::SimConfig vrxTrio() {
  // The third value is the device's time offset in ticks. The largest, 300, belongs to a follower,
  // so a timestamp taken from the first device instead of the latest would show.
  return syncConfig({{"dev2000", "VRXDT", 100}, {"dev2001", "VRXDT", 300}, {"dev2002", "VRXDT", 200}});
}

TEST_F(SyncModuleTest, VrxSynchronisesOverTheTriggerLine) {
  startWith(vrxTrio());
  server_->setInteger("/dev2000/raw/mds/measure", 5);
  server_->setInteger("/dev2001/raw/mds/measure", 3);
  server_->setInteger("/dev2002/raw/mds/measure", 4);
  startSync("dev2000,dev2001,dev2002");
  ASSERT_TRUE(waitForStatus(2));
  EXPECT_EQ(message(), "Synchronization done. Monitoring...");

  // The leader and the followers share most start codes and part at three steps: 5 against 6, 11
  // against 12, and 7 against 8. Both end at 9, the code they hold while monitored.
  EXPECT_EQ(writes("/dev2000/raw/mds/start"), (Values{0, 2, 3, 5, 10, 11, 7, 9}));
  EXPECT_EQ(writes("/dev2001/raw/mds/start"), (Values{0, 2, 3, 6, 10, 12, 8, 9}));
  EXPECT_EQ(writes("/dev2002/raw/mds/index"), Values{2});
  // Running sums of the measured delays, then the rest of the loop.
  EXPECT_EQ(writes("/dev2001/raw/mds/trigdelay"), (Values{3, 9}));
  // With delays 5, 3 and 4 the loop is 12 long. The running sums are 3 for dev2001 and 3 + 4 = 7
  // for dev2002; the rests are 12 - 3 = 9 and 12 - 7 = 5. The first device closes the loop, so its
  // rest is 0.
  EXPECT_EQ(writes("/dev2002/raw/mds/trigdelay"), (Values{7, 5}));
  EXPECT_EQ(writes("/dev2000/raw/mds/trigdelay"), Values{0});
  // Code 10 goes out from the last device back to the first, so the leader gets it only when all
  // followers have it.
  EXPECT_EQ(writtenPaths("/raw/mds/start", 10),
            (Paths{"/dev2002/raw/mds/start", "/dev2001/raw/mds/start", "/dev2000/raw/mds/start"}));
  // The latest time plus 2^37, the followers 8 ticks apart, the first device last.
  const auto latest = static_cast<std::int64_t>(server_->deviceTick()) + 300;
  // Device k after the first gets (k - 1) * 8 extra ticks, 0 and 8 here, and the leader, written
  // last, gets 2 * 8 = 16. The sums match only while the server's tick has not moved since the
  // timestamps were written.
  EXPECT_EQ(writes("/dev2000/raw/mds/timestamp"), Values{latest + kLead + 16});
  EXPECT_EQ(writes("/dev2001/raw/mds/timestamp"), Values{latest + kLead});
  EXPECT_EQ(writes("/dev2002/raw/mds/timestamp"), Values{latest + kLead + 8});

  module_->setInt("/phasesync", 1);
  EXPECT_TRUE(waitFor([&] { return message() == "Osc sync not supported on VRX."; }));
  EXPECT_EQ(carrier_.pop(), nullptr);
}

// Tells a time-out from a reported error by the message: a time-out replaces the step's name with
// its own text, naming the devices when the lock is missing, while a device error leaves the name
// standing.
TEST_F(SyncModuleTest, VrxTimeoutsAndDeviceErrorsFail) {
  struct Case {
    const char* what;
    std::function<void(sim::SimConfig&)> setUp;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a device never ready", [](sim::SimConfig& c) { c.mds.neverReady = {"dev2001"}; },
       "Timeout during trigger cable delay calibration. Please check the trigger cables."},
      {"a device never locks", [](sim::SimConfig& c) { c.mds.unlockable = {"dev2002"}; },
       "Timeout during external lock wait. The following device(s) did not lock in time:\nDevice dev2002"},
      // The ready bit and the error bit: the wait fails at once.
      {"a device reports an error", [](sim::SimConfig& c) { c.mds.readyValue = 12; },
       "Trigger line delay calibration..."},
  };
  bool first = true;
  for (const Case& c : cases) {
    sim::SimConfig config = vrxTrio();
    c.setUp(config);
    if (first) {
      startWith(config);
    } else {
      restartWith(config);
    }
    first = false;
    startSync("dev2000,dev2001,dev2002");
    ASSERT_TRUE(waitForFailure()) << c.what;
    EXPECT_EQ(message(), c.message) << c.what;
    // The failure switches the start codes off.
    EXPECT_EQ(writes("/dev2002/raw/mds/start").back(), 0) << c.what;
    EXPECT_EQ(carrier_.pop(), nullptr);
  }
}

// --- KPGEN ----------------------------------------------------------------------

sim::SimConfig kpgenTrio(std::vector<std::string> cable, bool closed = true) {
  auto config = syncConfig({{"dev8000", "KPGEN8", 0}, {"dev8001", "KPGEN8", 50}, {"dev8002", "KPGEN8", 20}});
  config.mds.triggerCable = std::move(cable);
  config.mds.cableClosed = closed;
  return config;
}

// The list and the cable disagree on purpose: only a procedure that finds the order from the
// pulses can number dev8001 as 1 and dev8002 as 2.
TEST_F(SyncModuleTest, KpgenFollowsTheTriggerCable) {
  // Listed A, C, B; the cable runs A -> B -> C -> A.
  startWith(kpgenTrio({"dev8000", "dev8001", "dev8002"}));
  server_->setInteger("/dev8000/raw/mds/measure", 5);
  server_->setInteger("/dev8001/raw/mds/measure", 3);
  server_->setInteger("/dev8002/raw/mds/measure", 4);
  startSync("dev8000,dev8002,dev8001");
  ASSERT_TRUE(waitForStatus(2));
  EXPECT_EQ(message(), "Synchronization done. Monitoring...");
  // Numbered and addressed in cable order.
  EXPECT_EQ(writes("/dev8000/raw/mds/index"), Values{0});
  EXPECT_EQ(writes("/dev8001/raw/mds/index"), Values{1});
  EXPECT_EQ(writes("/dev8002/raw/mds/index"), Values{2});
  EXPECT_EQ(writtenPaths("/raw/mds/start", 10),
            (Paths{"/dev8002/raw/mds/start", "/dev8001/raw/mds/start", "/dev8000/raw/mds/start"}));
  // The rest of the loop plus 3333 per remaining hop.
  EXPECT_EQ(writes("/dev8000/raw/mds/trigdelay"), Values{0});
  // The loop is 5 + 3 + 4 = 12. dev8001 has 12 - 3 = 9 left and two hops to go: 9 + 2 * 3333 =
  // 6675. dev8002 has 12 - 7 = 5 left and one hop: 5 + 3333 = 3338.
  EXPECT_EQ(writes("/dev8001/raw/mds/trigdelay"), Values{6675});
  EXPECT_EQ(writes("/dev8002/raw/mds/trigdelay"), Values{3338});
  // The latest device is dev8001 with its offset of 50. Unlike VRX, all devices get the same
  // timestamp, with no 8-tick steps between them.
  const auto common = static_cast<std::int64_t>(server_->deviceTick()) + 50 + kLead;
  for (const char* device : {"dev8000", "dev8001", "dev8002"}) {
    EXPECT_EQ(writes(std::string("/") + device + "/raw/system/mds/timestamp"), Values{common}) << device;
    EXPECT_EQ(writes(std::string("/") + device + "/raw/system/mds/mode"), Values{1}) << device;
    EXPECT_EQ(writes(std::string("/") + device + "/system/clocks/referenceclock/source"), Values{1}) << device;
  }
  // No pass held the module thread anywhere near the callers' 5 s bound.
  EXPECT_LE(clock_.longestPassMs(), 1000);

  // Oscillator phase linking.
  module_->setInt("/phasesync", 1);
  ASSERT_TRUE(waitFor([&] { return module_->getInt("/phasesync") == 0; }));
  EXPECT_EQ(message(), "Osc phase sync done.\nMonitoring...");
  EXPECT_EQ(writes("/dev8000/raw/mds/start").back(), 9);
  EXPECT_EQ(writtenPaths("/raw/mds/start", 15), Paths{"/dev8000/raw/mds/start"});

  // A device not at the monitoring code stops the linking before any write.
  server_->setInteger("/dev8001/raw/mds/start", 1);
  // Taken after the start code was changed above, so the loop below sees only what followed the
  // phase sync request.
  const std::size_t before = server_->writeLog().size();
  module_->setInt("/phasesync", 1);
  ASSERT_TRUE(waitFor([&] { return message() == "Not all devices were ready for oscillator linking, stopped\n"; }));
  ASSERT_TRUE(waitFor([&] { return module_->getInt("/phasesync") == 0; }));
  const auto entries = server_->writeLog().entries();
  for (std::size_t k = before; k < entries.size(); ++k) {
    EXPECT_EQ(entries[k].path.find("/raw/mds/"), std::string::npos) << entries[k].path;
  }

  // A lost reference clock ends the monitoring.
  server_->setInteger("/dev8002/system/clocks/referenceclock/source", 0);
  // The refused linking has not ended the monitoring: the module still notices the lost clock and
  // fails on it.
  ASSERT_TRUE(waitForFailure());
  EXPECT_EQ(message(), "Lost external clock with dev8002.");
  EXPECT_EQ(writes("/dev8002/raw/system/mds/mode").back(), 0);
  EXPECT_EQ(carrier_.pop(), nullptr);
}

// A failed link is no failed synchronisation: the module reports the cabling, clears the request
// and goes on monitoring.
TEST_F(SyncModuleTest, KpgenPhaseLinkWithoutThePulse) {
  auto config = kpgenTrio({"dev8000", "dev8001", "dev8002"});
  config.mds.noLinkPulse = {"dev8001"};
  startWith(config);
  startSync("dev8000,dev8001,dev8002");
  ASSERT_TRUE(waitForStatus(2));
  module_->setInt("/phasesync", 1);
  ASSERT_TRUE(waitFor([&] { return module_->getInt("/phasesync") == 0; }));
  EXPECT_EQ(message(), "Not all devices received sync. pulse, review cabling and retry!\nMonitoring...");
  // Two chain-search rounds, the procedure, then the failed link and back to monitoring.
  EXPECT_EQ(writes("/dev8002/raw/mds/start"), (Values{17, 17, 2, 3, 10, 12, 9, 14, 18, 9}));
}

TEST_F(SyncModuleTest, KpgenCablingErrors) {
  struct Case {
    const char* what;
    sim::SimConfig config;
    std::string devices;
    std::string message;
  };
  auto quartet = kpgenTrio({"dev8000", "dev8001", "dev8002", "dev8001"}, false);
  // The fourth device is a copy of dev8002 under a new serial. The cable of this case runs A, B,
  // C, B and never reaches it.
  quartet.devices.push_back(quartet.devices.back());
  quartet.devices.back().serial = "dev8003";
  const std::vector<Case> cases = {
      {"C unconnected", kpgenTrio({"dev8000", "dev8001"}, false), "dev8000,dev8001,dev8002",
       "Error: Check if devices are correctly connected! (no activity found)"},
      {"the last pulse returns to B", kpgenTrio({"dev8000", "dev8001", "dev8002", "dev8001"}, false),
       "dev8000,dev8001,dev8002", "Error: Check if devices are correctly connected! (loop not closed)"},
      // Found twice before D: the chain would leave D out.
      {"B found again", quartet, "dev8000,dev8001,dev8002,dev8003",
       "Error: Check if devices are correctly connected! (loop not closed)"},
  };
  bool first = true;
  for (const Case& c : cases) {
    if (first) {
      startWith(c.config);
    } else {
      restartWith(c.config);
    }
    first = false;
    startSync(c.devices);
    ASSERT_TRUE(waitForFailure()) << c.what;
    EXPECT_EQ(message(), c.message) << c.what;
    // The cable is checked before any device is numbered, so a bad chain leaves the index
    // unwritten, while the mode is still switched off.
    EXPECT_TRUE(writes("/dev8001/raw/mds/index").empty()) << c.what;
    EXPECT_EQ(writes("/dev8000/raw/system/mds/mode").back(), 0) << c.what;
  }
}

// One device's reference clock never becomes ready. The wait has to end in a time-out without
// holding a single pass longer than 1000 ms, so it must be spread over many passes.
TEST_F(SyncModuleTest, KpgenReferenceClockWaitIsBoundedPassByPass) {
  startWith(kpgenTrio({"dev8000", "dev8001", "dev8002"}));
  server_->setInteger("/dev8001/system/clocks/referenceclock/status", 1);
  startSync("dev8000,dev8001,dev8002");
  ASSERT_TRUE(waitForFailure());
  EXPECT_EQ(message(), "Timeout while waiting for extclock to be ready.");
  // The status is awaited before any source is switched, so a time-out here leaves the reference
  // clock selection of dev8000 untouched.
  EXPECT_TRUE(writes("/dev8000/system/clocks/referenceclock/source").empty());
  EXPECT_LE(clock_.longestPassMs(), 1000);
}

}  // namespace
}  // namespace vantrel
