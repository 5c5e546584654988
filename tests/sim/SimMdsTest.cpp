// The simulated server's side of a multi-device synchronisation, through a
// hand-written client: the trigger-loop block of the VRX devices, the
// timestamp pulse that travels around the loop, and group claims that lapse
// once nobody renews them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/RawClient.hpp"
#include "sim/SimServer.hpp"

namespace vantrel::sim {
namespace {

using test::Msg;
using test::Payload;
using test::RawClient;

using namespace test::message_type;

constexpr std::uint16_t kGetValueTypeInteger = 2;
constexpr std::uint16_t kGetValueTypeIntegerTs = 33;
constexpr std::int64_t kBase = (std::int64_t{1} << 37) + 5000;

SimConfig configOf(const std::vector<std::string>& devices) {
  SimConfig config;
  config.manualClock = true;
  for (const std::string& device : devices) config.devices.push_back(DeviceSetup::parse(device));
  return config;
}

// A connected client with one request in flight at a time.
class Client {
 public:
  explicit Client(const SimServer& server) : raw_(server.port()) { raw_.hello(); }

  // The node's integer value; nothing for a path that is no node.
  std::optional<std::int64_t> get(const std::string& path) {
    const std::uint16_t ref = next();
    raw_.send(kGet, ref, Payload().text(path));
    const auto status = raw_.readUntil([&](const Msg& m) { return m.ref == ref; });
    if (!status || status->type != kGetReply) throw std::runtime_error("no reply to the get of " + path);
    if (status->at<std::uint32_t>(0) != 1) return std::nullopt;
    const auto value = raw_.readUntil([&](const Msg& m) { return m.ref == ref && m.type == kNodeValue; });
    if (!value) throw std::runtime_error("no value of " + path);
    const std::size_t offset = value->valuesOffset();
    if (value->valueType() == kGetValueTypeIntegerTs) return value->at<std::int64_t>(offset + 8);
    if (value->valueType() != kGetValueTypeInteger) throw std::runtime_error("no integer at " + path);
    return value->at<std::int64_t>(offset);
  }

  // The set reply's status (1 applied, 0 no such node); an error frame gives
  // its code with the sign flipped.
  std::int64_t set(const std::string& path, std::int64_t value) {
    const std::uint16_t ref = next();
    raw_.send(kSetInteger, ref, Payload().text(path).put<std::int64_t>(value));
    const auto reply = raw_.readUntil([&](const Msg& m) { return m.ref == ref && m.type != kNodeValue; });
    if (!reply) throw std::runtime_error("no reply to the set of " + path);
    if (reply->type == kError) return -static_cast<std::int64_t>(reply->at<std::uint16_t>(0));
    return reply->at<std::uint32_t>(0);
  }

 private:
  std::uint16_t next() { return ++ref_; }
  RawClient raw_;
  std::uint16_t ref_ = 0;
};

TEST(SimMds, VrxDevicesHaveTheirTriggerLoopBlock) {
  SimServer server(configOf({"dev2000:VRXDT", "dev100:TQ2DT"}));
  server.start();
  Client c(server);
  for (const char* leaf : {"system/extclk", "raw/mds/start", "raw/mds/ready", "raw/mds/index", "raw/mds/measure",
                           "raw/mds/trigdelay", "raw/mds/timestamp"}) {
    EXPECT_EQ(c.get(std::string("/dev2000/") + leaf), 0) << leaf;
    // Only the VRX family has it unless the whole device side is asked for.
    EXPECT_EQ(c.get(std::string("/dev100/") + leaf), std::nullopt) << leaf;
  }
  // A phase is acknowledged with the ready bit; start code 0 takes it back.
  EXPECT_EQ(c.set("/dev2000/raw/mds/start", 2), 1);
  EXPECT_EQ(c.get("/dev2000/raw/mds/ready"), 4);
  EXPECT_EQ(c.set("/dev2000/raw/mds/start", 0), 1);
  EXPECT_EQ(c.get("/dev2000/raw/mds/ready"), 0);
  // The device locks to the external clock; what it measured is its own.
  EXPECT_EQ(c.set("/dev2000/system/extclk", 1), 1);
  EXPECT_EQ(c.get("/dev2000/system/extclk"), 1);
  EXPECT_EQ(c.set("/dev2000/raw/mds/measure", 5), -0x8013);
}

// Three devices of the loop, each given its index and timestamp and armed;
// then the leader's start code 7. Returns the devices' times afterwards.
std::vector<std::int64_t> pulseAroundTheLoop(Client& c, const std::vector<std::int64_t>& stamps, bool armLast = true) {
  const std::vector<std::string> devices = {"/dev2000", "/dev2001", "/dev2002"};
  for (std::size_t k = 0; k < devices.size(); ++k) {
    EXPECT_EQ(c.set(devices[k] + "/raw/mds/index", static_cast<std::int64_t>(k)), 1);
    EXPECT_EQ(c.set(devices[k] + "/raw/mds/timestamp", stamps[k]), 1);
    if (k != 0 && (armLast || k + 1 != devices.size())) {
      EXPECT_EQ(c.set(devices[k] + "/raw/mds/start", 8), 1);
    }
  }
  EXPECT_EQ(c.set(devices[0] + "/raw/mds/start", 7), 1);
  std::vector<std::int64_t> times;
  for (const std::string& device : devices) times.push_back(c.get(device + "/status/time").value_or(-1));
  return times;
}

TEST(SimMds, TheLeadersPulseLoadsTheTimestampsAroundTheLoop) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> stamps;  // leader, first follower, second follower
    bool armLast;
    std::vector<std::int64_t> times;  // read at the tick of the pulse
  };
  // The pulse reaches the followers 8 and 16 ticks after it left and the
  // leader 24 ticks after: a device that loads its time 8 ticks later than
  // the one before it must load 8 more.
  for (const Case& c :
       {Case{"staggered by the loop", {kBase + 16, kBase, kBase + 8}, true, {kBase - 8, kBase - 8, kBase - 8}},
        Case{"one value for all", {kBase, kBase, kBase}, true, {kBase - 24, kBase - 8, kBase - 16}},
        Case{"a follower not armed", {kBase + 8, kBase, kBase + 8}, false, {kBase - 8, kBase - 8, 1}}}) {
    SimServer server(configOf({"dev2000:VRXDT", "dev2001:VRXDT", "dev2002:VRXDT"}));
    server.start();
    Client client(server);
    const auto tick = static_cast<std::int64_t>(server.deviceTick());
    std::vector<std::int64_t> expected = c.times;
    // A device that loaded nothing keeps the server tick.
    if (!c.armLast) expected.back() = tick;
    EXPECT_EQ(pulseAroundTheLoop(client, c.stamps, c.armLast), expected) << c.what;
    // Their times run on with the device clock.
    server.advanceClock(1.0);
    const auto later = client.get("/dev2001/status/time").value_or(-1);
    EXPECT_EQ(later, expected[1] + static_cast<std::int64_t>(server.deviceTick()) - tick) << c.what;
  }
}

// A started server of one VRX device whose group claims last this long.
std::unique_ptr<SimServer> serverWithClaimLifetime(double seconds) {
  SimConfig config = configOf({"dev2000:VRXDT"});
  config.mds.claimLifetimeSeconds = seconds;
  auto server = std::make_unique<SimServer>(config);
  server->start();
  return server;
}

TEST(SimMds, AClaimLapsesOnceNobodyRenewsIt) {
  const auto started = serverWithClaimLifetime(10.0);
  SimServer& server = *started;
  Client c(server);
  const std::string group = "/vq/mds/groups/1/";
  EXPECT_EQ(c.get(group + "locked"), 0);
  EXPECT_EQ(c.set(group + "keepalive", 1), 1);
  EXPECT_EQ(c.set(group + "status", 2), 1);
  EXPECT_EQ(c.get(group + "locked"), 1);
  // Each keep-alive renews the claim for the whole lifetime.
  for (int renewal = 0; renewal < 3; ++renewal) {
    server.advanceClock(9.5);
    EXPECT_EQ(c.get(group + "locked"), 1) << renewal;
    EXPECT_EQ(c.set(group + "keepalive", 1), 1);
  }
  server.advanceClock(10.5);
  EXPECT_EQ(c.get(group + "locked"), 0);
  EXPECT_EQ(server.integerValue(group + "locked"), 0);
  // The group's status is the last client's.
  EXPECT_EQ(c.get(group + "status"), 2);
  // Claimed again.
  EXPECT_EQ(c.set(group + "keepalive", 1), 1);
  EXPECT_EQ(c.get(group + "locked"), 1);
  // The other groups were never claimed.
  EXPECT_EQ(c.get("/vq/mds/groups/0/locked"), 0);
}

TEST(SimMds, AClaimWithoutLifetimeNeverLapses) {
  const auto started = serverWithClaimLifetime(0.0);
  SimServer& server = *started;
  Client c(server);
  EXPECT_EQ(c.set("/vq/mds/groups/0/keepalive", 1), 1);
  server.advanceClock(1e6);
  EXPECT_EQ(c.get("/vq/mds/groups/0/locked"), 1);
  // A client's release.
  EXPECT_EQ(c.set("/vq/mds/groups/0/locked", 0), 1);
  EXPECT_EQ(c.get("/vq/mds/groups/0/locked"), 0);
}

}  // namespace
}  // namespace vantrel::sim
