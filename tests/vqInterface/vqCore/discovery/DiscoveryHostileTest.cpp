// Discovery answers from anyone on the network: answers of many devices, a
// flood of them, serials that are no device ids, and answers that try to
// re-address another answer's device.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "DiscoveryTestSupport.hpp"
#include "HostileDiscovery.hpp"
#include "api/common/VQException.hpp"
#include "vqInterface/vqCore/discovery/CoreDefaultDeviceConnectivity.hpp"
#include "vqInterface/vqCore/discovery/DiscoveryMessages.hpp"

namespace vantrel {
namespace {

DiscoveryRequest serversRequest() {
  DiscoveryRequest request;
  request.kind = DISCOVERY_KIND_REQUEST;
  request.version = 3;
  request.id = "host-1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  request.contents = DISCOVERY_CONTENTS_SERVERS;
  return request;
}

std::size_t heldBytesOf(const std::vector<DiscoveredServer>& servers) {
  std::size_t bytes = 0;
  for (const auto& server : servers) {
    bytes += heldBytesWithoutDevices(server);
    for (const auto& device : server.devices) bytes += heldBytes(device);
  }
  return bytes;
}

// Many answers read with one budget, as one scan reads them: what is kept
// stays within the limits, the earliest answers are kept whole, and the
// rest is counted as dropped.
TEST(DiscoveryAnswerLimits, AScanKeepsBoundedRecordsAndBytes) {
  const DiscoveryRequest request = serversRequest();
  struct Case {
    const char* name;
    std::function<std::string(std::size_t n)> make;
    bool devicesAreIds;
  };
  const std::string longOptions(3800, 'o');
  const std::vector<Case> cases = {
      {"empty device objects",
       [&](std::size_t n) { return test::floodAnswer(test::FloodKind::emptyDevices, request.id, n); }, false},
      {"small numbered devices",
       [&](std::size_t n) { return test::floodAnswer(test::FloodKind::numbered, request.id, n); }, true},
      {"one device with long texts",
       [&](std::size_t n) {
         return test::serverAnswer(
             request.id, "s" + std::to_string(n), 8004, "1",
             R"([{"serial":"DEV)" + std::to_string(n) + R"(","options":")" + longOptions + "\"}]");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiscoveryScanBudget budget;
    DiscoveryAnswerRecords records;
    std::size_t firstAnswerDevices = 0;
    for (std::size_t n = 0; n < 3 * 1024; ++n) {
      const std::string datagram = c.make(n);
      ASSERT_LE(datagram.size(), 4096u);
      takeDiscoveryAnswer(datagram, "127.0.0.1", request, budget, records);
      if (n == 0) {
        ASSERT_EQ(records.servers.size(), 1u);
        firstAnswerDevices = records.servers[0].devices.size();
      }
    }
    EXPECT_LE(test::heldRecords(records.servers), discoveryMaxRecords);
    EXPECT_EQ(test::heldRecords(records.servers), budget.records);
    // A server's own texts may pass the byte limit by one datagram at most.
    EXPECT_LE(heldBytesOf(records.servers), discoveryMaxHeldBytes + 4096);
    if (c.devicesAreIds) {
      EXPECT_GT(budget.droppedRecords + budget.droppedDatagrams, 0u);
      EXPECT_GT(firstAnswerDevices, 0u);
      EXPECT_EQ(budget.droppedDeviceIds, 0u);
    } else {
      // Devices without serial are no devices at all; none is held.
      EXPECT_EQ(firstAnswerDevices, 0u);
      EXPECT_GT(budget.droppedDeviceIds, 1000u);
    }
  }
}

class HostileDiscovery : public ::testing::Test {
 protected:
  CoreDefaultDeviceConnectivity makeFrontEnd() {
    return CoreDefaultDeviceConnectivity(responder.ports(), test::loopbackEnvironment(source, clock));
  }
  void expectScan() {
    clock.clearExpectations();
    clock.expect(responder, 3);
  }
  void answerWith(std::vector<test::MakeAnswer> answers) { test::answerWith(responder, std::move(answers)); }

  vqsim::DiscoveryResponder responder;
  test::LoopbackOnlySource source;
  test::ResponderClock clock;
};

TEST_F(HostileDiscovery, SerialsThatAreNoDeviceIdsAreNotListed) {
  answerWith({[](const std::string& id) {
    return test::serverAnswer(id, "a", 8004, "23.02",
                              R"([{"serial":"DEV1111\nDEV2222"},{"serial":"DEV3333)"
                              "\n"  // a raw line feed, repaired into the text
                              R"(DEV4444"},{"serial":"DEV8123\u0000X"},{"serial":""},{"type":"KPGEN8"},)"
                              R"({"serial":"DEV5\u001f"},{"serial":"DEV6\u007f"},{"serial":"\tDEV7"},)"
                              R"({"serial":"DEV8123","type":"KPGEN8"},{"serial":"dev8123","type":"NKD"},)"
                              R"({"serial":"DEV77","type":"KPGEN8"}])");
  }});
  auto frontEnd = makeFrontEnd();
  expectScan();
  // Three answers of the same devices (one per port): each id once, as
  // first announced, whatever its letter case.
  EXPECT_EQ(frontEnd.findAll(), (std::vector<std::string>{"DEV77", "DEV8123"}));
  EXPECT_EQ(frontEnd.getPropString("DEV8123", "devicetype"), "KPGEN8");
  for (const char* id : {"DEV1111", "DEV2222", "DEV3333", "DEV8123\nDEV8123", ""}) {
    EXPECT_THROW(frontEnd.get(id), VQAPIException) << id;
  }
  EXPECT_EQ(frontEnd.discovery().lastScanBudget().droppedDeviceIds, 3u * 8u);
}

// The genuine answer beside answers that name only its server, or a
// duplicate of its device, in either order: its device keeps the address,
// port and version of its own answer, found or listed.
TEST_F(HostileDiscovery, NoAnswerChangesAnotherAnswersDevice) {
  auto frontEnd = makeFrontEnd();
  for (const auto& c : test::hostileArrangements()) {
    answerWith(c.answers);
    for (const bool all : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (all ? ", findAll" : ", find"));
      expectScan();
      if (all) {
        EXPECT_EQ(frontEnd.findAll(), std::vector<std::string>{"DEV8123"});
      } else {
        EXPECT_EQ(frontEnd.find("dev8123"), "DEV8123");
      }
      const auto properties = frontEnd.get("DEV8123");
      EXPECT_EQ(properties.serveraddress, "127.0.0.1");
      EXPECT_EQ(properties.serverport, 8004);
      EXPECT_EQ(properties.serverversion, "23.02");
      EXPECT_EQ(properties.owner, "alice");
    }
  }
}

// A flood of large answers all through the wait, beside the genuine answer
// that came first: the scan keeps its records within the limit and takes
// time linear in them (the virtual wait costs no real time, so the bound
// below is the processing alone, generously), and the genuine device is
// found as announced.
TEST_F(HostileDiscovery, AFloodOfLargeAnswersIsBoundedInRecordsAndTime) {
  answerWith({test::genuineAnswer});
  test::HostileSender hostile;
  for (const auto kind : {test::FloodKind::nkDevices, test::FloodKind::emptyDevices, test::FloodKind::numbered}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto frontEnd = makeFrontEnd();
    const std::size_t earlier = responder.requests().size();
    std::size_t sent = 0;
    // Every 100 ms of the wait, a burst to each of the scan's sockets (a
    // burst fits in a socket's receive buffer).
    clock.setAfterSleep([&](std::uint64_t) {
      sent += hostile.sendToRequesters(
          responder, [&](const std::string& id, std::size_t n) { return test::floodAnswer(kind, id, n); }, 12, earlier);
    });
    for (const bool all : {true, false}) {
      expectScan();
      const auto started = std::chrono::steady_clock::now();
      if (all) {
        const auto ids = frontEnd.findAll();
        EXPECT_NE(std::find(ids.begin(), ids.end(), "DEV8123"), ids.end());
      } else {
        EXPECT_EQ(frontEnd.find("dev8123"), "DEV8123");
      }
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << all;
      EXPECT_LE(test::heldRecords(frontEnd.discovery().servers()), discoveryMaxRecords);
      EXPECT_EQ(frontEnd.getPropString("DEV8123", "serveraddress"), "127.0.0.1");
      EXPECT_EQ(frontEnd.getPropString("DEV8123", "serverversion"), "23.02");
    }
    EXPECT_GT(sent, 0u);
    const auto& budget = frontEnd.discovery().lastScanBudget();
    EXPECT_GT(budget.droppedRecords + budget.droppedDatagrams + budget.droppedDeviceIds, 0u);
    clock.setAfterSleep(nullptr);
  }
}

}  // namespace
}  // namespace vantrel
