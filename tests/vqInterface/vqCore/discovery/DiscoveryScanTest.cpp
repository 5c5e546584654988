#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "DiscoveryTestSupport.hpp"
#include "vqInterface/vqCore/discovery/DiscoveryContext.hpp"

namespace vantrel {
namespace {

const char* oneServer = R"([{"uid":"srv-1","type":"dataserver","addresses":["ignored"],"port":8004,)"
                        R"("devices":[{"serial":"DEV8123","type":"KPGEN8"}]}])";

class DiscoveryScan : public ::testing::Test {
 protected:
  DiscoveryContext makeContext() {
    return DiscoveryContext(15, responder.ports(), 1, test::loopbackEnvironment(source, clock));
  }
  void scan(DiscoveryContext& context) {
    clock.clearExpectations();
    clock.expect(responder, 3);
    context.findAll();
  }

  vqsim::DiscoveryResponder responder;
  test::LoopbackOnlySource source;
  test::ResponderClock clock;
};

TEST_F(DiscoveryScan, SendsTheRequestToEveryPortFromLoopback) {
  DiscoveryContext context = makeContext();
  scan(context);
  const auto requests = responder.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string& id = context.lastScanId();
  ASSERT_EQ(id.size(), std::string("testhost-").size() + 36);
  EXPECT_EQ(id.rfind("testhost-", 0), 0u);
  const std::string uuid = id.substr(9);
  for (const std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[dash], '-');
  EXPECT_EQ(uuid[14], '4');                                          // version 4
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);  // RFC 4122 variant
  for (const char c : uuid) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << uuid;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].portIndex, i);
    EXPECT_EQ(requests[i].clientAddress, "127.0.0.1");
    EXPECT_EQ(requests[i].text,
              R"({"request":"vq-discovery-request","version":"3","id":")" + id + R"(","servers":[]})");
  }
  // Each endpoint is a socket of its own.
  EXPECT_NE(requests[0].clientPort, requests[1].clientPort);
  EXPECT_NE(requests[1].clientPort, requests[2].clientPort);
}

TEST_F(DiscoveryScan, EveryAnswerIsListedLoopbackInReversePortOrder) {
  responder.setAnswerMaker([](const std::string&, const std::string& id, std::size_t port) {
    const std::string servers =
        R"([{"uid":"port-)" + std::to_string(port) + R"(","type":"dataserver","addresses":[],"devices":[]}])";
    return std::vector<std::string>{vqsim::DiscoveryResponder::answerText(id, "\"3\"", std::nullopt, servers, "[]")};
  });
  DiscoveryContext context = makeContext();
  scan(context);
  const auto& servers = context.servers();
  ASSERT_EQ(servers.size(), 3u);
  // One loopback address: the last port's block comes first.
  EXPECT_EQ(servers[0].uid, "port-2");
  EXPECT_EQ(servers[1].uid, "port-1");
  EXPECT_EQ(servers[2].uid, "port-0");
  for (const auto& server : servers) EXPECT_EQ(server.addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(context.devices().empty());
  // The wait runs its full time even though every answer came at once.
  EXPECT_GE(clock.now(), 1000u + discoveryScanWaitMs);
}

// The last sleep of a wait ends at its deadline, so that the answers are
// read within the call's bound.
TEST_F(DiscoveryScan, TheWaitEndsAtItsDeadline) {
  DiscoveryContext context = makeContext();
  clock.expect(responder, 3);
  context.find("DEV8123", 250);
  EXPECT_EQ(clock.now(), 1000u + 250u);
}

TEST_F(DiscoveryScan, MalformedAndForeignAnswersDoNotSpoilTheScan) {
  responder.setServers(oneServer);
  responder.addExtraDatagram("{\"request\":\"vq-discovery-answer\",\"id\":\"$ID\"" + std::string(5000, ' ') + "}");
  responder.addExtraDatagram(
      R"({"request":"vq-discovery-answer","version":"3","id":"someone-else","servers":[{"uid":"x"}]})");
  responder.addExtraDatagram(R"({"request":"vq-discovery-request","version":"3","id":"$ID","servers":[]})");
  responder.addExtraDatagram("not json at all");
  responder.addExtraDatagram("{broken");
  DiscoveryContext context = makeContext();
  scan(context);
  ASSERT_EQ(context.servers().size(), 3u);
  for (const auto& server : context.servers()) {
    EXPECT_EQ(server.uid, "srv-1");
    EXPECT_EQ(server.devices.at(0).serial, "DEV8123");
  }
}

TEST_F(DiscoveryScan, ResultsOfEachScanReplaceTheLast) {
  responder.setServers(oneServer);
  DiscoveryContext context = makeContext();
  scan(context);
  ASSERT_EQ(context.servers().size(), 3u);
  const std::string firstId = context.lastScanId();

  responder.setSilentPorts({0, 1, 2});
  scan(context);
  EXPECT_TRUE(context.servers().empty());
  EXPECT_NE(context.lastScanId(), firstId);
}

TEST_F(DiscoveryScan, AnswersAfterTheWaitAreNotSeen) {
  responder.setServers(oneServer);
  responder.setHoldAnswers(true);
  DiscoveryContext context = makeContext();
  std::size_t released = 0;
  // The answers are released during the last sleep, after the final poll.
  clock.setAfterSleep([&](std::uint64_t now) {
    if (now >= 1000 + discoveryScanWaitMs) released += responder.releaseHeld();
  });
  scan(context);
  EXPECT_EQ(released, 3u);
  EXPECT_TRUE(context.servers().empty());

  // The next scan has a new id and new sockets; only its own answers count.
  responder.setHoldAnswers(false);
  clock.setAfterSleep(nullptr);
  scan(context);
  EXPECT_EQ(context.servers().size(), 3u);
}

TEST_F(DiscoveryScan, NoLocalAddressKeepsEarlierResults) {
  responder.setServers(oneServer);
  DiscoveryContext context = makeContext();
  scan(context);
  ASSERT_EQ(context.servers().size(), 3u);

  const std::string firstId = context.lastScanId();
  source.setAddresses({});
  const std::size_t before = responder.requests().size();
  context.findAll();
  EXPECT_EQ(responder.requests().size(), before);
  EXPECT_EQ(context.servers().size(), 3u);
  EXPECT_EQ(context.lastScanId(), firstId);
}

TEST(DiscoveryMerge, LoopbackBlocksFirstLastOneFirst) {
  const auto block = [](bool loopback, const std::string& uid) {
    DiscoveryEndpointResult result;
    result.loopback = loopback;
    result.servers.push_back({});
    result.servers.back().uid = uid + "a";
    result.servers.push_back({});
    result.servers.back().uid = uid + "b";
    result.devices.push_back({});
    result.devices.back().serial = uid;
    return result;
  };
  std::vector<DiscoveryEndpointResult> endpoints;
  endpoints.push_back(block(true, "L1"));
  endpoints.push_back(block(false, "N1"));
  endpoints.push_back(block(true, "L2"));
  endpoints.push_back(block(false, "N2"));
  std::vector<DiscoveredDevice> devices;
  std::vector<DiscoveredServer> servers;
  mergeDiscoveryResults(std::move(endpoints), devices, servers);
  std::vector<std::string> uids;
  for (const auto& server : servers) uids.push_back(server.uid);
  EXPECT_EQ(uids, (std::vector<std::string>{"L2a", "L2b", "L1a", "L1b", "N1a", "N1b", "N2a", "N2b"}));
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0].serial, "L2");
  EXPECT_EQ(devices[3].serial, "N2");
}

}  // namespace
}  // namespace vantrel
