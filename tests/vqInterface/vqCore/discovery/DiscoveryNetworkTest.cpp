// Discovery on networks of the tests' own, each in a network namespace of
// its own (skipped where none can be made): devices that one data server
// announces as connected to another, devices of two servers, addresses
// that are host names, a flood after a genuine answer, scans repeated over
// fresh ids, and networks of 500 data servers, paced and all at once.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "DiscoveryTestSupport.hpp"
#include "HostileDiscovery.hpp"
#include "api/common/VQException.hpp"
#include "logging/LogCapture.hpp"
#include "support/HeapInUse.hpp"
#include "support/PrivateNetwork.hpp"
#include "vqInterface/vqCore/discovery/CoreDefaultDeviceConnectivity.hpp"
#include "vqInterface/vqCore/discovery/DiscoveryMessages.hpp"

namespace vantrel {
namespace {

using test::PrivateScan;

CoreDefaultDeviceConnectivity makeFrontEnd(PrivateScan& scan) {
  return CoreDefaultDeviceConnectivity(scan.responder.ports(), scan.environment());
}

// Runs `body` in a private network that also has PrivateScan's further
// address; skips the test where no such network can be made.
#define VQ_ON_PRIVATE_NETWORK(...)                                                                                 \
  do {                                                                                                             \
    const std::string noNetwork = vantrel::testing::runInPrivateNetwork(__VA_ARGS__, {PrivateScan::otherAddress}); \
    if (!noNetwork.empty()) GTEST_SKIP() << noNetwork;                                                             \
  } while (false)

TEST(DiscoveryOnAPrivateNetwork, ADeviceConnectedToAnotherServerIsReachedThroughIt) {
  VQ_ON_PRIVATE_NETWORK([] {
    for (const bool firstServerListedFirst : {true, false}) {
      SCOPED_TRACE(firstServerListedFirst ? "s1 listed first" : "s2 listed first");
      PrivateScan scan;
      test::announceThroughAnotherServer(scan, firstServerListedFirst);
      auto frontEnd = makeFrontEnd(scan);
      for (const bool all : {true, false}) {
        SCOPED_TRACE(all ? "findAll" : "find");
        scan.expectScan();
        if (all) {
          EXPECT_EQ(frontEnd.findAll(), std::vector<std::string>{"DEV9999"});
        } else {
          EXPECT_EQ(frontEnd.find("dev9999"), "DEV9999");
        }
        const auto properties = frontEnd.get("DEV9999");
        EXPECT_EQ(properties.serveraddress, "127.0.0.2");
        EXPECT_EQ(properties.serverport, 8014);
        EXPECT_EQ(properties.serverversion, "24.01");
        EXPECT_EQ(properties.owner, "alice");
      }
    }
  });
}

TEST(DiscoveryOnAPrivateNetwork, AnNkDeviceOfTwoServersHasTheInterfacesOfBoth) {
  const auto answer = [](const char* uid, const char* link) {
    return [uid, link](const std::string& id, std::size_t) {
      return test::serverAnswer(id, uid, 8004, "23.02",
                                std::string(R"([{"serial":"DEV3456","type":"NKD","interfaces":[")") + link +
                                    R"("],"connected":")" + link + R"(","connectedServerUid":")" + uid + R"("}])");
    };
  };
  VQ_ON_PRIVATE_NETWORK([&] {
    for (const bool pcieFirst : {true, false}) {
      SCOPED_TRACE(pcieFirst ? "PCIe listed first" : "1GbE listed first");
      PrivateScan scan;
      scan.answerNothing();
      scan.everySleep([&](std::uint64_t elapsed) {
        if (elapsed > 100) return;
        for (std::size_t port = 0; port < 3; ++port) {
          scan.send(pcieFirst ? scan.fromSecond : scan.fromLoopback, "", port, answer("s2", "1GbE"));
          scan.send(pcieFirst ? scan.fromLoopback : scan.fromSecond, "", port, answer("s1", "PCIe"));
        }
      });
      auto frontEnd = makeFrontEnd(scan);
      for (const bool all : {true, false}) {
        SCOPED_TRACE(all ? "findAll" : "find");
        scan.expectScan();
        if (all) {
          EXPECT_EQ(frontEnd.findAll(), std::vector<std::string>{"DEV3456"});
        } else {
          EXPECT_EQ(frontEnd.find("dev3456"), "DEV3456");
        }
        // Best link first, whichever server listed it.
        EXPECT_EQ(frontEnd.getPropString("DEV3456", "interfaces"), "PCIe\n1GbE");
      }
    }
  });
}

// An address text of an answer is kept by findAll where it is an IP address
// or a host name as RFC 1123 writes it (no device id); anything else, the
// empty text included, gives way to the address the answer came from. A
// find of the id always takes the address of the server that listed it.
TEST(DiscoveryOnAPrivateNetwork, FindAllKeepsAddressesThatAreIpAddressesOrHostNamesFindTakesTheServers) {
  struct Case {
    std::string address;
    bool kept;
  };
  const std::string label63(63, 'a');
  // Four labels and their dots: 253 characters.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'd');
  const std::vector<Case> cases = {
      {"kpgen-dev9999.local", true},
      {"KPGEN-DEV9999.lab", true},
      {"evil.example", true},
      {"myhost", true},
      {"host-2.lab9", true},
      {"8host.example", true},
      {label63 + ".example", true},
      {name253, true},
      {"192.0.2.77", true},
      {"2001:db8::7", true},
      {"dev9999.local", false},  // a device name with domain needs its prefix
      {"dev9999", false},        // a device id, no host
      {"kpgen-dev9999", false},  // a device name without domain
      {"myhost:8004", false},    // with a port
      {"999.999.999.999", false},
      {"1.2.3", false},
      {"1.2.3.4\nx", false},
      {"my host", false},
      {"not*an*address", false},
      {"a_b", false},
      {"-bad", false},
      {"bad-.example", false},
      {"a/b;c", false},
      {"host.example.", false},
      {"a..b", false},
      {std::string(64, 'a') + ".example", false},
      {std::string(300, 'a'), false},
      {name253 + "d", false},
      {"", false},  // none given
  };
  VQ_ON_PRIVATE_NETWORK([&] {
    PrivateScan scan;
    boost::json::array devices;
    for (std::size_t n = 0; n < cases.size(); ++n) {
      devices.push_back({{"serial", "DEV" + std::to_string(n + 1)}, {"address", cases[n].address}});
    }
    scan.responder.setOrigin("192.0.2.1");
    scan.responder.setServers(R"([{"uid":"a","type":"dataserver","devices":)" + boost::json::serialize(devices) + "}]");
    auto frontEnd = makeFrontEnd(scan);
    scan.expectScan();
    ASSERT_EQ(frontEnd.findAll().size(), cases.size());
    for (std::size_t n = 0; n < cases.size(); ++n) {
      EXPECT_EQ(frontEnd.getPropString("DEV" + std::to_string(n + 1), "serveraddress"),
                cases[n].kept ? cases[n].address : "192.0.2.1")
          << cases[n].address;
    }
    for (std::size_t n = 0; n < cases.size(); ++n) {
      const std::string id = "DEV" + std::to_string(n + 1);
      scan.expectScan();
      ASSERT_EQ(frontEnd.find(id), id);
      EXPECT_EQ(frontEnd.getPropString(id, "serveraddress"), "192.0.2.1") << cases[n].address;
      EXPECT_EQ(frontEnd.getPropInteger(id, "discoverable"), 1u) << cases[n].address;
    }
  });
}

TEST(DiscoveryOnAPrivateNetwork, AnAnswerBeforeAFloodIsKept) {
  VQ_ON_PRIVATE_NETWORK([] {
    for (const auto& arrangement : test::floodArrangements()) {
      SCOPED_TRACE(arrangement.name);
      PrivateScan scan(arrangement.addresses);
      std::size_t sent = 0;
      test::floodAfterGenuine(scan, arrangement, sent);
      auto frontEnd = makeFrontEnd(scan);
      for (const bool all : {true, false}) {
        SCOPED_TRACE(all ? "findAll" : "find");
        scan.expectScan();
        if (all) {
          const auto ids = frontEnd.findAll();
          EXPECT_NE(std::find(ids.begin(), ids.end(), "DEV8123"), ids.end());
        } else {
          EXPECT_EQ(frontEnd.find("dev8123"), "DEV8123");
        }
        const auto properties = frontEnd.get("DEV8123");
        EXPECT_EQ(properties.discoverable, true);
        EXPECT_EQ(properties.serveraddress, "127.0.0.1");
        EXPECT_EQ(properties.serverversion, "23.02");
        EXPECT_EQ(properties.owner, "alice");
        // The flood was more than a scan keeps.
        const auto& budget = frontEnd.discovery().lastScanBudget();
        EXPECT_GT(budget.droppedRecords + budget.droppedDatagrams, 0u);
        EXPECT_LE(test::heldRecords(frontEnd.discovery().servers()), discoveryMaxRecords);
      }
    }
  });
}

// A socket keeps at most discoveryMaxDatagramsPerSocket datagrams a scan,
// counted as they arrive whatever they hold: as many one-byte datagrams
// sent before the genuine answer hide it, one fewer do not, and datagrams
// that cannot be an answer count for nothing. The scan's log line counts
// what was dropped, the datagrams that were no answer included (each that
// could not be read is also logged with its reason).
TEST(DiscoveryOnAPrivateNetwork, ASocketKeepsAtMostItsCountOfDatagramsAndTheLogCountsTheRest) {
  struct Case {
    const char* junk;
    std::size_t count;
    bool listed;
    const char* logged;
    std::size_t parseErrors;
  };
  const std::vector<Case> cases = {
      {"{", discoveryMaxDatagramsPerSocket - 1, true,
       "dropped 0 further records, 0 further datagrams (beyond what a scan keeps) and 1023 datagrams that were no "
       "answer to this scan",
       discoveryMaxDatagramsPerSocket - 1},
      {"{", discoveryMaxDatagramsPerSocket, false,
       "kept 0 records (0 bytes), dropped 0 further records, 1 further datagrams (beyond what a scan keeps) and 1024 "
       "datagrams that were no answer to this scan",
       discoveryMaxDatagramsPerSocket},
      {"x", 2 * discoveryMaxDatagramsPerSocket, true,
       "dropped 0 further records, 0 further datagrams (beyond what a scan keeps) and 2048 datagrams that were no "
       "answer to this scan",
       0},
  };
  VQ_ON_PRIVATE_NETWORK([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.junk) + " x " + std::to_string(c.count));
      vantrel::testing::LogCapture log("vqDiscJ");
      ASSERT_TRUE(log.started());
      PrivateScan scan;
      scan.answerNothing();
      std::size_t junk = 0;
      std::size_t genuine = 0;
      scan.everySleep([&](std::uint64_t elapsed) {
        if (elapsed > 100) return;
        junk += scan.send(
            scan.fromLoopback, "", 0, [&](const std::string&, std::size_t) { return std::string(c.junk); }, c.count);
        genuine += scan.send(scan.fromLoopback, "", 0,
                             [](const std::string& id, std::size_t) { return test::genuineAnswer(id); });
      });
      auto frontEnd = makeFrontEnd(scan);
      scan.expectScan();
      const auto ids = frontEnd.findAll();
      ASSERT_EQ(junk, c.count);
      ASSERT_EQ(genuine, 1u);
      EXPECT_EQ(ids == std::vector<std::string>{"DEV8123"}, c.listed) << ids.size();
      EXPECT_EQ(log.count(c.logged), 1u) << log.count("Discovery answers dropped");
      EXPECT_EQ(log.count("Error parsing discovery JSON"), c.parseErrors);
    }
  });
}

// Large answers to every socket of a scan over two local addresses, more
// than their sockets could keep together: what the scan keeps and reads
// stays within its bound of received text, the earliest answers first.
TEST(DiscoveryOnAPrivateNetwork, AFloodToManySocketsIsBoundedInWhatIsKept) {
  VQ_ON_PRIVATE_NETWORK([] {
    PrivateScan scan({"127.0.0.1", PrivateScan::otherAddress});
    scan.responder.setAnswerMaker([](const std::string&, const std::string& id, std::size_t port) {
      return port == 0 ? std::vector<std::string>{test::genuineAnswer(id)} : std::vector<std::string>{};
    });
    std::size_t sent = 0;
    scan.everySleep([&](std::uint64_t) {
      for (std::size_t port = 0; port < 3; ++port) {
        sent += scan.send(
            scan.fromAnywhere, "", port,
            [](const std::string& id, std::size_t n) {
              return test::floodAnswer(test::FloodKind::emptyDevices, id, n);
            },
            60);
      }
    });
    auto frontEnd = makeFrontEnd(scan);
    scan.expectScan();
    const auto ids = frontEnd.findAll();
    EXPECT_NE(std::find(ids.begin(), ids.end(), "DEV8123"), ids.end());
    const std::size_t floodBytes = test::floodAnswer(test::FloodKind::emptyDevices, "x", 0).size();
    ASSERT_GT(sent * floodBytes, 2 * discoveryMaxReceivedBytes);
    const auto& budget = frontEnd.discovery().lastScanBudget();
    EXPECT_LE(budget.answers * (floodBytes - 64), discoveryMaxReceivedBytes);
    EXPECT_GT(budget.droppedDatagrams, 0u);
  });
}

// Every scan announces 4,096 ids never seen before: what the front end
// holds stays that of the latest scan, and every id it listed answers.
TEST(DiscoveryOnAPrivateNetwork, ScansOfFreshIdsHoldOnlyWhatTheLatestListed) {
  constexpr std::size_t idsPerScan = 4096;
  constexpr int scans = 30;
  VQ_ON_PRIVATE_NETWORK([&] {
    PrivateScan scan;
    // The ids of a scan carry the end of its scan id.
    scan.responder.setAnswerMaker([&](const std::string&, const std::string& id, std::size_t port) {
      if (port != 0) return std::vector<std::string>{};
      const std::string mark = id.substr(id.size() - 12);
      return test::manyDeviceAnswers(id, idsPerScan,
                                     [&](std::size_t k) { return "F" + mark + "X" + std::to_string(k); });
    });
    auto frontEnd = makeFrontEnd(scan);
    std::vector<std::string> firstIds;
    std::uint64_t heldAfterFirst = 0;
    std::vector<std::string> ids;
    for (int n = 0; n < scans; ++n) {
      scan.expectScan();
      ids = frontEnd.findAll();
      ASSERT_EQ(ids.size(), idsPerScan) << n;
      if (n == 0) {
        firstIds = ids;
        heldAfterFirst = vantrel::testing::heapBytesInUse();
      }
    }
    const std::uint64_t heldAfterLast = vantrel::testing::heapBytesInUse();
    EXPECT_LT(heldAfterLast, heldAfterFirst + (std::uint64_t{20} << 20));
    EXPECT_EQ(frontEnd.storedRecords(), idsPerScan);
    for (const auto& id : ids) ASSERT_NO_THROW(frontEnd.get(id)) << id;
    EXPECT_THROW(frontEnd.get(firstIds.front()), VQAPIException);
  });
}

// A network of 500 data servers of 8 devices each, every server answering
// on all three ports, its answers spread over the wait.
TEST(DiscoveryOnAPrivateNetwork, EveryDeviceOfFiveHundredServersIsListed) {
  constexpr std::size_t servers = 500;
  // After every sleep but the last, which ends the wait.
  constexpr std::size_t sleeps = discoveryScanWaitMs / 100 - 1;
  constexpr std::size_t perSleep = (servers + sleeps - 1) / sleeps;
  VQ_ON_PRIVATE_NETWORK([&] {
    PrivateScan scan;
    scan.answerNothing();
    scan.everySleep([&](std::uint64_t elapsed) {
      const std::size_t first = (elapsed / 100 - 1) * perSleep;
      for (std::size_t n = first; n < first + perSleep && n < servers; ++n) {
        for (std::size_t port = 0; port < 3; ++port) {
          scan.send(scan.fromAnywhere, "", port,
                    [n](const std::string& id, std::size_t) { return test::networkServerAnswer(id, n, 8); });
        }
      }
    });
    auto frontEnd = makeFrontEnd(scan);
    scan.expectScan();
    const auto ids = frontEnd.findAll();
    EXPECT_EQ(ids.size(), servers * 8);
    std::size_t misplaced = 0;
    for (std::size_t n = 0; n < servers; ++n) {
      for (std::size_t k = 0; k < 8; ++k) {
        const auto id = test::networkDeviceId(n, k);
        try {
          if (frontEnd.getPropString(id, "serveraddress") != test::networkServerAddress(n)) ++misplaced;
        } catch (const VQAPIException&) {
          ++misplaced;
        }
      }
    }
    EXPECT_EQ(misplaced, 0u);

    scan.expectScan();
    const auto last = test::networkDeviceId(servers - 1, 7);
    EXPECT_EQ(frontEnd.find(last), last);
    EXPECT_EQ(frontEnd.getPropString(last, "serveraddress"), test::networkServerAddress(servers - 1));
    EXPECT_EQ(frontEnd.getPropInteger(last, "discoverable"), 1u);
  });
}

// The same network answering all at once, as every server answers the
// same request: the socket holds the whole burst until the scan reads it.
TEST(DiscoveryOnAPrivateNetwork, FiveHundredServersAnsweringAtOnceAreAllListed) {
  constexpr std::size_t servers = 500;
  VQ_ON_PRIVATE_NETWORK([&] {
    PrivateScan scan;
    scan.responder.setAnswerMaker([&](const std::string&, const std::string& id, std::size_t port) {
      std::vector<std::string> answers;
      for (std::size_t n = 0; port == 0 && n < servers; ++n) answers.push_back(test::networkServerAnswer(id, n, 8));
      return answers;
    });
    auto frontEnd = makeFrontEnd(scan);
    scan.expectScan();
    EXPECT_EQ(frontEnd.findAll().size(), servers * 8);
    EXPECT_EQ(frontEnd.discovery().servers().size(), servers);
  });
}

std::uint64_t systemReceiveLimit() {
  std::ifstream limit("/proc/sys/net/core/rmem_max");
  std::uint64_t bytes = 0;
  limit >> bytes;
  return bytes;
}

// Takes from the calling thread the right to administer the network.
bool dropNetworkAdministration() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective &= ~CAP_TO_MASK(CAP_NET_ADMIN);
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Sockets that the system gives less room than asked for are reported,
// once, and the scan goes on.
TEST(DiscoveryOnAPrivateNetwork, ASmallerReceiveBufferThanAskedIsReported) {
  VQ_ON_PRIVATE_NETWORK([] {
    const std::uint64_t limit = systemReceiveLimit();
    ASSERT_GT(limit, 0u);
    ASSERT_TRUE(dropNetworkAdministration());
    vantrel::testing::LogCapture log("vqDiscT");
    ASSERT_TRUE(log.started());
    PrivateScan scan;
    scan.responder.setAnswerMaker([](const std::string&, const std::string& id, std::size_t) {
      return std::vector<std::string>{test::genuineAnswer(id)};
    });
    DiscoveryEnvironment environment = scan.environment();
    // Beyond what the system grants without the right to pass its limit.
    environment.receiveBufferBytes = 2 * limit + (std::size_t{2} << 20);
    CoreDefaultDeviceConnectivity frontEnd(scan.responder.ports(), environment);
    for (int n = 0; n < 2; ++n) {
      scan.expectScan();
      EXPECT_EQ(frontEnd.findAll(), std::vector<std::string>{"DEV8123"});
    }
    EXPECT_EQ(log.count("Discovery sockets hold only"), 1u) << log.all();
    EXPECT_EQ(log.count("net.core.rmem_max"), 1u);
  });
}

// A process that may administer the network gets the room it asks for
// beyond the system's limit, and nothing is reported.
TEST(DiscoveryOnAPrivateNetwork, AProcessThatAdministersTheNetworkPassesTheLimit) {
  VQ_ON_PRIVATE_NETWORK([] {
    const std::uint64_t limit = systemReceiveLimit();
    ASSERT_GT(limit, 0u);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    if ((data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) == 0) {
      GTEST_SKIP() << "this process may not administer the network";
    }
    vantrel::testing::LogCapture log("vqDiscA");
    ASSERT_TRUE(log.started());
    PrivateScan scan;
    scan.responder.setAnswerMaker([](const std::string&, const std::string& id, std::size_t) {
      return std::vector<std::string>{test::genuineAnswer(id)};
    });
    DiscoveryEnvironment environment = scan.environment();
    environment.receiveBufferBytes = 2 * limit + (std::size_t{2} << 20);
    CoreDefaultDeviceConnectivity frontEnd(scan.responder.ports(), environment);
    scan.expectScan();
    EXPECT_EQ(frontEnd.findAll(), std::vector<std::string>{"DEV8123"});
    EXPECT_EQ(log.count("Discovery sockets hold only"), 0u) << log.all();
  });
}

}  // namespace
}  // namespace vantrel
