/*
 * Runs CoreDefaultDeviceConnectivity against responders inside the test process, over loopback and
 * on a clock the tests control. A test gives a responder its server list as JSON, builds a front
 * end on the responder's ports, announces the coming scan to the clock, calls find or findAll, and
 * then reads the stored record by device id. The announcement has to be renewed before each call
 * that scans; an address that already names a host needs none. Records outlive the call that made
 * them, so several tests check which later call replaces or evicts them.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <stdexcept>

#include "DiscoveryTestSupport.hpp"
#include "api/common/VQException.hpp"
#include "vqInterface/vqCore/discovery/CoreDefaultDeviceConnectivity.hpp"

namespace vantrel {
namespace {

// The front ends are locals of the test bodies, so they are destroyed before the source and clock
// their environment was built from.
class DiscoveryFrontEnd : public ::testing::Test {
 protected:
  // Joins the ports of all given responders into one list, so a single scan reaches them all. The
  // responders' order sets the port order.
  CoreDefaultDeviceConnectivity makeFrontEnd(std::vector<vqsim::DiscoveryResponder*> responders) {
    std::vector<std::uint16_t> ports;
    for (auto* responder : responders) {
      for (const auto port : responder->ports()) ports.push_back(port);
    }
    return CoreDefaultDeviceConnectivity(ports, test::loopbackEnvironment(source, clock));
  }
  // Before each scan: every responder gets its three requests.
  void expectScan(std::vector<vqsim::DiscoveryResponder*> responders) {
    // Drops what an earlier scan expected, so a test can scan repeatedly and still count three
    // requests per responder for each scan.
    clock.clearExpectations();
    for (auto* responder : responders) clock.expect(*responder, 3);
  }

  vqsim::DiscoveryResponder responder;
  test::LoopbackOnlySource source;
  test::ResponderClock clock;
};

TEST_F(DiscoveryFrontEnd, FindAllListsDataServerDevicesInNaturalOrder) {
  // DEV10 is listed before DEV2 on purpose, and DEV1 belongs to a server of another type than
  // dataserver. The options text has line feeds at both ends and between its entries.
  responder.setServers(
      R"([{"uid":"a","type":"dataserver","port":8004,"devices":[)"
      R"({"serial":"DEV10","type":"VRXDT","interfaces":["USB"],"connected":"USB","connectedServerUid":"a"},)"
      R"({"serial":"DEV2","type":"KPGEN8","available":true,"status":"free","options":"\nMF\nPID\n"}]},)"
      R"({"uid":"b","type":"orchestrator","devices":[{"serial":"DEV1"}]}])");
  auto frontEnd = makeFrontEnd({&responder});
  expectScan({&responder});
  // Plain text order would put DEV10 first, since '1' sorts before '2'; natural order compares the
  // numbers, 2 before 10. DEV1 is left out.
  EXPECT_EQ(frontEnd.findAll(), (std::vector<std::string>{"DEV2", "DEV10"}));

  EXPECT_EQ(frontEnd.getPropInteger("DEV2", "available"), 0u);  // a JSON true is no flag
  // The announced "free" is translated, not passed through.
  EXPECT_EQ(frontEnd.getPropString("DEV2", "status"), "Available");
  // The answer gives no minserverrev; the property then reads as 2^32 - 1, not 0.
  EXPECT_EQ(frontEnd.getPropInteger("DEV2", "minserverrev"), 4294967295u);
  EXPECT_EQ(frontEnd.getPropInteger("dev2", "discoverable"), 1u);
  // Line feeds at the ends are trimmed and the one between the entries stays: "\nMF\nPID\n"
  // becomes "MF\nPID".
  EXPECT_EQ(frontEnd.getPropString("DEV2", "options"), "MF\nPID");
  EXPECT_EQ(frontEnd.getPropString("DEV2", "devicetype"), "KPGEN8");
  EXPECT_EQ(frontEnd.getPropString("DEV10", "serveraddress"), "127.0.0.1");
  EXPECT_EQ(frontEnd.getPropString("DEV10", "interfaces"), "USB");
  EXPECT_EQ(frontEnd.getPropString("DEV10", "connected"), "USB");
  EXPECT_THROW(frontEnd.get("DEV1"), VQAPIException);  // served by no data server
}

TEST_F(DiscoveryFrontEnd, AnnouncedAndExplicitPortsAreKept) {
  // minClientRev is announced as text and must come back as the integer 2300, while serverVersion
  // stays text.
  responder.setServers(R"([{"uid":"a","type":"dataserver","port":8010,"serverVersion":"23.02","minClientRev":"2300",)"
                       R"("devices":[{"serial":"DEV8123","type":"KPGEN8","connected":"1GbE","connectedServerUid":"a"},)"
                       R"({"serial":"DEV1500","type":"TQ2LI"}]}])");
  auto frontEnd = makeFrontEnd({&responder});

  expectScan({&responder});
  EXPECT_EQ(frontEnd.find("dev8123"), "DEV8123");
  EXPECT_EQ(frontEnd.getPropInteger("DEV8123", "serverport"), 8010u);  // the server's own port
  EXPECT_EQ(frontEnd.getPropString("DEV8123", "serverversion"), "23.02");
  EXPECT_EQ(frontEnd.getPropInteger("DEV8123", "minclientrev"), 2300u);

  expectScan({&responder});
  // The port belongs to the address, not to the id: find still scans for DEV8123, returns the bare
  // id and changes only the port of the record.
  EXPECT_EQ(frontEnd.find("dev8123:8020"), "DEV8123");
  EXPECT_EQ(frontEnd.getPropInteger("DEV8123", "serverport"), 8020u);  // the user's port wins

  expectScan({&responder});
  // The port given by the user lasts only as long as that find's record; findAll replaces it with
  // the announced 8010.
  frontEnd.findAll();
  EXPECT_EQ(frontEnd.getPropInteger("DEV8123", "serverport"), 8010u);
}

TEST_F(DiscoveryFrontEnd, ConnectedServerOfTheSameAnswerDecides) {
  // The device names server "b" of its own answer; another answer's server
  // "b" (anyone can send one) re-addresses nothing.
  vqsim::DiscoveryResponder other;
  // Different origins make the winning answer visible in serveraddress.
  responder.setOrigin("192.0.2.1");
  responder.setServers(R"([{"uid":"a","type":"dataserver","port":8004,"devices":[)"
                       R"({"serial":"DEV8123","type":"KPGEN8","connected":"1GbE","connectedServerUid":"b"}]},)"
                       R"({"uid":"b","type":"dataserver","port":8011,"serverVersion":"23.02","devices":[]}])");
  other.setOrigin("192.0.2.2");
  other.setServers(R"([{"uid":"b","type":"dataserver","port":8012,"serverVersion":"6.6","devices":[]}])");
  auto frontEnd = makeFrontEnd({&responder, &other});
  // find and findAll must agree on the address, port and version of the same device.
  for (const bool all : {false, true}) {
    expectScan({&responder, &other});
    if (all) {
      frontEnd.findAll();
    } else {
      frontEnd.find("DEV8123");
    }
    EXPECT_EQ(frontEnd.getPropString("DEV8123", "serveraddress"), "192.0.2.1") << all;
    // Each wrong choice would show as another port: 8004 is the server that lists the device, 8012
    // the "b" of the other answer.
    EXPECT_EQ(frontEnd.getPropInteger("DEV8123", "serverport"), 8011u) << all;
    EXPECT_EQ(frontEnd.getPropString("DEV8123", "serverversion"), "23.02") << all;
  }
}

TEST_F(DiscoveryFrontEnd, CandidatePreference) {
  vqsim::DiscoveryResponder other;
  // The answers of `other` come first in the scan's list; the preference
  // must still pick the disconnected record of `responder`.
  responder.setOrigin("192.0.2.1");
  responder.setServers(R"([{"uid":"a","type":"dataserver","devices":[)"
                       R"({"serial":"DEV3456","type":"NKD","interfaces":["PCIe"]}]}])");
  other.setOrigin("192.0.2.2");
  other.setServers(R"([{"uid":"b","type":"dataserver","devices":[)"
                   R"({"serial":"DEV3456","type":"NKD","interfaces":["1GbE"],"connected":"1GbE"}]}])");
  auto frontEnd = makeFrontEnd({&responder, &other});
  expectScan({&responder, &other});
  frontEnd.find("dev3456");
  EXPECT_EQ(frontEnd.getPropString("DEV3456", "serveraddress"), "192.0.2.1");
  // Empty text shows that the connection state, too, comes from the chosen record and not from the
  // "1GbE" of the other one.
  EXPECT_EQ(frontEnd.getPropString("DEV3456", "connected"), "");
}

TEST_F(DiscoveryFrontEnd, FallbacksWhenNothingAnswers) {
  // The requests still arrive at all three ports but get no answer, so find has to derive the
  // record from the name alone.
  responder.setSilentPorts({0, 1, 2});
  auto frontEnd = makeFrontEnd({&responder});
  struct Expected {
    const char* address;
    const char* id;
    const char* serverAddress;
    std::uint64_t port;
    std::uint64_t apiLevel;
    const char* interfaces;
  };
  // The number in the name selects the defaults. 3456 gets a prefixed host name and PCIe, 1500
  // gets port 8005 and API level 1. 15000 shows that leading digits are not enough: it is not
  // treated like 1500 and has no interfaces. A port in the address, as in the last row, replaces
  // the default 8004.
  const std::vector<Expected> cases = {
      {"dev3456", "DEV3456", "nk-dev3456", 8004, 6, "PCIe"},
      {"dev1500", "DEV1500", "127.0.0.1", 8005, 1, "USB"},
      {"dev15000", "DEV15000", "127.0.0.1", 8004, 6, ""},
      {"dev8123:8010", "DEV8123", "127.0.0.1", 8010, 6, "USB\n1GbE"},
  };
  for (const auto& c : cases) {
    expectScan({&responder});
    EXPECT_EQ(frontEnd.find(c.address), c.id);
    EXPECT_EQ(frontEnd.getPropString(c.id, "serveraddress"), c.serverAddress) << c.address;
    EXPECT_EQ(frontEnd.getPropInteger(c.id, "serverport"), c.port) << c.address;
    EXPECT_EQ(frontEnd.getPropInteger(c.id, "apilevel"), c.apiLevel) << c.address;
    EXPECT_EQ(frontEnd.getPropString(c.id, "interfaces"), c.interfaces) << c.address;
    // Zero marks a record that was derived and not announced by a server.
    EXPECT_EQ(frontEnd.getPropInteger(c.id, "discoverable"), 0u) << c.address;
  }
  // Three requests for each of the four cases, 12 in all: a find that heard nothing does not spare
  // the next one its scan.
  EXPECT_EQ(responder.requests().size(), 3 * cases.size());
}

TEST_F(DiscoveryFrontEnd, HostAddressesNeedNoScan) {
  auto frontEnd = makeFrontEnd({&responder});
  struct Expected {
    const char* address;
    const char* id;
    const char* serverAddress;
    std::uint64_t port;
    const char* interfaces;
  };
  // A prefixed device host yields the device id, and any other host yields its own name in upper
  // case. The server address keeps the spelling of the input, as "KPGEN-DEV8123.local" shows, and
  // a missing port becomes 8004.
  const std::vector<Expected> cases = {
      {"192.0.2.20:8004", "192.0.2.20", "192.0.2.20", 8004, ""},
      {"kpgen-dev8123.local", "DEV8123", "kpgen-dev8123.local", 8004, "USB\n1GbE"},
      {"KPGEN-DEV8123.local:8010", "DEV8123", "KPGEN-DEV8123.local", 8010, "USB\n1GbE"},
      {"myhost:8004", "MYHOST", "myhost", 8004, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frontEnd.find(c.address), c.id);
    EXPECT_EQ(frontEnd.getPropString(c.id, "serveraddress"), c.serverAddress) << c.address;
    EXPECT_EQ(frontEnd.getPropInteger(c.id, "serverport"), c.port) << c.address;
    EXPECT_EQ(frontEnd.getPropInteger(c.id, "apilevel"), 6u) << c.address;
    EXPECT_EQ(frontEnd.getPropString(c.id, "interfaces"), c.interfaces) << c.address;
  }
  // No request sent and no sleep taken: the record comes from the address text alone, without
  // network traffic or waiting.
  EXPECT_TRUE(responder.requests().empty());
  EXPECT_EQ(clock.sleeps(), 0u);
}

TEST_F(DiscoveryFrontEnd, ErrorsCarryTheirCodes) {
  auto frontEnd = makeFrontEnd({&responder});
  // Compares code and text, because different errors share the code 0x801B. An exception of
  // another type is not caught here and fails the test.
  const auto expectError = [](auto call, std::int32_t code, const std::string& text) {
    try {
      call();
      ADD_FAILURE() << "no exception for " << text;
    } catch (const VQAPIException& e) {
      EXPECT_EQ(e.getCode(), code);
      EXPECT_EQ(std::string(e.what()), text);
    }
  };
  expectError([&] { frontEnd.find("dev8123.local"); }, 0x801B,
              "Use prefixed device name (e.g. 'nk-devNNN') in hostname context.");
  expectError([&] { frontEnd.get("DEV1"); }, 0x801B, "Device not found.");
  frontEnd.find("myhost:8004");
  // Property names are case-sensitive although device ids are not: "myhost" finds MYHOST, but
  // "Serverport" does not find serverport.
  expectError([&] { frontEnd.getPropInteger("myhost", "Serverport"); }, 0x800E,
              "Property 'Serverport' of type Integer not found.");
  // The requested type is part of the lookup, so an integer property is not converted to text but
  // reported as not found.
  expectError([&] { frontEnd.getPropString("myhost", "serverport"); }, 0x800E,
              "Property 'serverport' of type String not found.");
  // Earlier records survive failed calls.
  EXPECT_EQ(frontEnd.get("MYHOST").serverport, 8004);
}

TEST_F(DiscoveryFrontEnd, FailingDiscoveryFallsBackToNameResolution) {
  auto frontEnd = makeFrontEnd({&responder});
  // The exception comes out of the scan's wait. find must absorb it and give the same record as
  // for a device that nobody answered for.
  clock.setOnSleep([] { throw std::runtime_error("clock broke"); });
  EXPECT_EQ(frontEnd.find("dev3456"), "DEV3456");
  EXPECT_EQ(frontEnd.getPropString("DEV3456", "serveraddress"), "nk-dev3456");
  EXPECT_EQ(frontEnd.getPropString("DEV3456", "interfaces"), "PCIe");
}

// The records of the latest findAll stay, however many finds follow; of the
// finds, the latest discoveryMaxRecentFinds keep theirs.
TEST_F(DiscoveryFrontEnd, TheRecordsOfTheLatestFindAllAndFindsAreKept) {
  responder.setServers(R"([{"uid":"a","type":"dataserver","devices":[{"serial":"DEV8123","type":"KPGEN8"}]}])");
  auto frontEnd = makeFrontEnd({&responder});
  expectScan({&responder});
  ASSERT_EQ(frontEnd.findAll(), std::vector<std::string>{"DEV8123"});
  constexpr std::size_t extra = 10;
  // Addresses with host and port need no scan, so this loop needs no expectScan. With 10 finds
  // beyond the limit, host0 to host9 are evicted and host10 is the oldest one kept.
  for (std::size_t n = 0; n < discoveryMaxRecentFinds + extra; ++n) {
    EXPECT_EQ(frontEnd.find("host" + std::to_string(n) + ":8004"), "HOST" + std::to_string(n));
  }
  // The one record of findAll is counted apart from the finds and does not use up their limit.
  EXPECT_EQ(frontEnd.storedRecords(), 1 + discoveryMaxRecentFinds);
  EXPECT_EQ(frontEnd.getPropString("DEV8123", "devicetype"), "KPGEN8");
  EXPECT_THROW(frontEnd.get("host" + std::to_string(extra - 1)), VQAPIException);
  EXPECT_EQ(frontEnd.getPropString("host" + std::to_string(extra), "serveraddress"), "host" + std::to_string(extra));
  // They are the latest distinct ids: finding one id again and again evicts
  // nothing but the id found longest ago, once.
  for (int n = 0; n < 5000; ++n) ASSERT_EQ(frontEnd.find("again:8004"), "AGAIN");
  EXPECT_EQ(frontEnd.storedRecords(), 1 + discoveryMaxRecentFinds);
  // The first find of AGAIN pushed out host10; the 4999 that followed pushed out nothing, so
  // host11 and later ids must still be there.
  EXPECT_THROW(frontEnd.get("host" + std::to_string(extra)), VQAPIException);
  for (std::size_t n = extra + 1; n < discoveryMaxRecentFinds + extra; ++n) {
    ASSERT_NO_THROW(frontEnd.get("host" + std::to_string(n))) << n;
  }
  // A find of an id found before renews it: the id found longest ago is
  // then the next one.
  frontEnd.find("host" + std::to_string(extra + 1) + ":8004");
  // The find before moved host11 to the newest place, which leaves host12 as the oldest, and this
  // new id evicts it.
  frontEnd.find("new:8004");
  EXPECT_NO_THROW(frontEnd.get("host" + std::to_string(extra + 1)));
  EXPECT_THROW(frontEnd.get("host" + std::to_string(extra + 2)), VQAPIException);

  // A find of a listed id holds the newer record until the next findAll.
  expectScan({&responder});
  frontEnd.find("dev8123:8020");
  EXPECT_EQ(frontEnd.getPropInteger("DEV8123", "serverport"), 8020u);
  expectScan({&responder});
  frontEnd.findAll();
  // The server announces no port, so the listed record has the default 8004 again.
  EXPECT_EQ(frontEnd.getPropInteger("DEV8123", "serverport"), 8004u);
}

TEST_F(DiscoveryFrontEnd, JsonKeepsOrderAndWritesStrings) {
  auto frontEnd = makeFrontEnd({&responder});
  frontEnd.find("192.0.2.20:8004");
  const auto value = boost::json::parse(frontEnd.getAsJson("192.0.2.20"));
  const auto& object = value.as_object();
  // Boost.JSON objects keep insertion order, so walking the parsed object shows the order in which
  // the keys were written.
  const std::vector<std::string> keys = {"timestamp", "deviceid",      "devicetype",   "serveraddress", "serverport",
                                         "apilevel",  "serverversion", "minclientrev", "discoverable",  "interfaces",
                                         "connected", "available",     "owner",        "status",        "statusflags",
                                         "options",   "firmwarerev",   "minserverrev"};
  std::vector<std::string> seen;
  for (const auto& member : object) seen.emplace_back(member.key());
  EXPECT_EQ(seen, keys);
  // Numbers and flags are written as JSON strings, not as JSON numbers or booleans.
  EXPECT_EQ(object.at("serverport"), "8004");
  EXPECT_EQ(object.at("discoverable"), "false");
  EXPECT_EQ(object.at("interfaces"), "");
  EXPECT_EQ(object.at("deviceid"), "192.0.2.20");

  frontEnd.find("kpgen-dev8123.local");
  const auto device = boost::json::parse(frontEnd.getAsJson("dev8123"));
  // A list of two interfaces becomes a JSON array, whereas getPropString joins them with a line
  // feed and an empty list is written as an empty string.
  EXPECT_EQ(device.at("interfaces"), (boost::json::array{"USB", "1GbE"}));
}

}  // namespace
}  // namespace vantrel
