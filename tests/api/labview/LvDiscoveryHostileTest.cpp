// DiscoveryforLV against answers from a hostile responder beside the
// simulated data server: the genuine device's cluster keeps its own answer's
// address, port and version, and a flood of large answers is read within
// the record limit; the id a find handed out, passed back, gives the cluster
// of its copy. On a private network: a device announced as connected to
// another server, and a genuine answer before a flood.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/c/ConnectionProxy.hpp"
#include "api/labview/LvHost.hpp"
#include "support/PrivateNetwork.hpp"
#include "vqInterface/vqCore/discovery/CoreDefaultDeviceConnectivity.hpp"
#include "vqInterface/vqCore/discovery/DiscoveryMessages.hpp"
#include "vqInterface/vqCore/discovery/DiscoveryTestSupport.hpp"
#include "vqInterface/vqCore/discovery/HostileDiscovery.hpp"
#include "vqLabVIEW.h"

namespace vantrel {
namespace {

using lvtest::Cluster;
using lvtest::handleText;

// Byte offsets in the discovery cluster.
struct HostileClusterAt {
  static constexpr std::size_t deviceId = 8, serverAddress = 24, serverPort = 32, discoverable = 40, owner = 72,
                               serverVersion = 96;
};

class LvHostileDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    lvtest::resetHost();
    ASSERT_EQ(vqAPIInit(&conn_), 0u);
    conn_->discoveryFrontEnd =
        std::make_unique<CoreDefaultDeviceConnectivity>(responder_.ports(), test::loopbackEnvironment(source_, clock_));
  }
  void TearDown() override { EXPECT_EQ(vqAPIDestroy(conn_), 0u); }
  void answerWith(std::vector<test::MakeAnswer> answers) { test::answerWith(responder_, std::move(answers)); }
  // DiscoveryforLV of dev8123 in one scan; the cluster must be the genuine
  // device's.
  void expectGenuineCluster() {
    clock_.clearExpectations();
    clock_.expect(responder_, responder_.ports().size());
    Cluster cluster(104);
    cluster.handlesAt({8, 16, 24, 48, 56, 72, 80, 88, 96});
    char error[1024] = {};
    ASSERT_EQ(DiscoveryforLV(conn_, "dev8123", error, cluster.data()), 0u) << error;
    EXPECT_EQ(handleText(cluster.slot(HostileClusterAt::deviceId)), "DEV8123");
    EXPECT_EQ(handleText(cluster.slot(HostileClusterAt::serverAddress)), "127.0.0.1");
    EXPECT_EQ(cluster.at<std::int32_t>(HostileClusterAt::serverPort), 8004);
    EXPECT_EQ(handleText(cluster.slot(HostileClusterAt::serverVersion)), "23.02");
    EXPECT_EQ(handleText(cluster.slot(HostileClusterAt::owner)), "alice");
  }

  vqsim::DiscoveryResponder responder_;
  test::LoopbackOnlySource source_;
  test::ResponderClock clock_;
  VQConnectionProxy* conn_ = nullptr;
};

TEST_F(LvHostileDiscovery, AnswersOfOthersLeaveTheGenuineClusterAlone) {
  for (const auto& [name, answers] : test::hostileArrangements()) {
    SCOPED_TRACE(name);
    answerWith(answers);
    expectGenuineCluster();
  }
}

TEST_F(LvHostileDiscovery, AFloodOfLargeAnswersStaysWithinTheRecordLimit) {
  answerWith({test::genuineAnswer});
  test::HostileSender hostile;
  std::size_t sent = 0;
  for (const auto kind : {test::FloodKind::emptyDevices, test::FloodKind::numbered}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const std::size_t earlier = responder_.requests().size();
    clock_.setAfterSleep([&](std::uint64_t) {
      sent += hostile.sendToRequesters(
          responder_, [&](const std::string& id, std::size_t n) { return test::floodAnswer(kind, id, n); }, 12,
          earlier);
    });
    const auto started = std::chrono::steady_clock::now();
    expectGenuineCluster();
    // The scan's wait is virtual here: the bound is its processing alone.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_LE(test::heldRecords(conn_->discoveryFrontEnd->discovery().servers()), discoveryMaxRecords);
    clock_.setAfterSleep(nullptr);
  }
  EXPECT_GT(sent, 0u);
}

// The cluster of DiscoveryforLV of the id the handle's last find handed out
// is that of a copy of the id: the call reads the address before the find
// lets the handle's texts go.
TEST_F(LvHostileDiscovery, TheIdOfAFindPassedBackGivesTheClusterOfItsCopy) {
  answerWith({test::genuineAnswer});
  struct Case {
    const char* address;
    bool scans;
  };
  for (const Case& c : {Case{"dev8123", true}, Case{"a-rather-long-host-name-of-a-lab.example.org:8004", false}}) {
    SCOPED_TRACE(c.address);
    const auto discover = [&](const char* address) {
      clock_.clearExpectations();
      if (c.scans) clock_.expect(responder_, responder_.ports().size());
      Cluster cluster(104);
      cluster.handlesAt({8, 16, 24, 48, 56, 72, 80, 88, 96});
      char error[1024] = {};
      EXPECT_EQ(DiscoveryforLV(conn_, address, error, cluster.data()), 0u) << error;
      return handleText(cluster.slot(HostileClusterAt::deviceId)) + " " +
             handleText(cluster.slot(HostileClusterAt::serverAddress)) + ":" +
             std::to_string(cluster.at<std::int32_t>(HostileClusterAt::serverPort)) + " " +
             handleText(cluster.slot(HostileClusterAt::owner));
    };
    clock_.clearExpectations();
    if (c.scans) clock_.expect(responder_, responder_.ports().size());
    const char* id = nullptr;
    ASSERT_EQ(vqAPIDiscoveryFind(conn_, c.address, &id), 0u);
    const std::string copy = id;
    const std::string passedBack = discover(id);
    EXPECT_EQ(passedBack.substr(0, copy.size() + 1), copy + " ");
    EXPECT_EQ(passedBack, discover(copy.c_str()));
  }
}

// DiscoveryforLV of `address` on a handle whose scans reach `scan`: the
// cluster's id, server address, port, version and discoverable flag.
struct LvFound {
  std::string deviceId, serverAddress, serverVersion;
  std::int32_t serverPort = 0;
  std::uint8_t discoverable = 0;
};
LvFound discoverForLv(test::PrivateScan& scan, const char* address) {
  LvFound found;
  VQConnectionProxy* conn = nullptr;
  EXPECT_EQ(vqAPIInit(&conn), 0u);
  conn->discoveryFrontEnd = std::make_unique<CoreDefaultDeviceConnectivity>(scan.responder.ports(), scan.environment());
  scan.expectScan();
  Cluster cluster(104);
  cluster.handlesAt({8, 16, 24, 48, 56, 72, 80, 88, 96});
  char error[1024] = {};
  EXPECT_EQ(DiscoveryforLV(conn, address, error, cluster.data()), 0u) << error;
  found.deviceId = handleText(cluster.slot(HostileClusterAt::deviceId));
  found.serverAddress = handleText(cluster.slot(HostileClusterAt::serverAddress));
  found.serverVersion = handleText(cluster.slot(HostileClusterAt::serverVersion));
  found.serverPort = cluster.at<std::int32_t>(HostileClusterAt::serverPort);
  found.discoverable = cluster.at<std::uint8_t>(HostileClusterAt::discoverable);
  EXPECT_EQ(vqAPIDestroy(conn), 0u);
  return found;
}

TEST(LvDiscoveryOnAPrivateNetwork, ADeviceConnectedToAnotherServerAndAnAnswerBeforeAFlood) {
  lvtest::resetHost();
  const std::string noNetwork = vantrel::testing::runInPrivateNetwork(
      [] {
        {
          SCOPED_TRACE("connected to another server");
          test::PrivateScan scan;
          test::announceThroughAnotherServer(scan, true);
          const LvFound found = discoverForLv(scan, "dev9999");
          EXPECT_EQ(found.deviceId, "DEV9999");
          EXPECT_EQ(found.serverAddress, "127.0.0.2");
          EXPECT_EQ(found.serverPort, 8014);
          EXPECT_EQ(found.serverVersion, "24.01");
        }
        for (const auto& arrangement : test::floodArrangements()) {
          SCOPED_TRACE(arrangement.name);
          test::PrivateScan scan(arrangement.addresses);
          std::size_t sent = 0;
          test::floodAfterGenuine(scan, arrangement, sent);
          const LvFound found = discoverForLv(scan, "dev8123");
          EXPECT_EQ(found.deviceId, "DEV8123");
          EXPECT_EQ(found.discoverable, 1);
          EXPECT_EQ(found.serverAddress, "127.0.0.1");
          EXPECT_EQ(found.serverVersion, "23.02");
          EXPECT_GT(sent, 0u);
        }
      },
      {test::PrivateScan::otherAddress});
  if (!noNetwork.empty()) GTEST_SKIP() << noNetwork;
}

}  // namespace
}  // namespace vantrel
