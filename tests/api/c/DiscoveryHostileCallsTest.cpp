// The discovery exports against answers from a hostile responder beside the
// simulated data server: serials that are no device ids, answers that try to
// re-address the genuine device, and a flood of large answers through a
// real scan's wait. On a private network: a device announced as connected
// to another server, a genuine answer before a flood, 500 data servers
// answering at once, and scans of fresh ids whose every text is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/c/ConnectionProxy.hpp"
#include "api/c/DiscoveryCallsFixture.hpp"
#include "support/HeapInUse.hpp"
#include "support/PrivateNetwork.hpp"
#include "vqAPI.h"
#include "vqInterface/vqCore/discovery/CoreDefaultDeviceConnectivity.hpp"
#include "vqInterface/vqCore/discovery/DiscoveryMessages.hpp"
#include "vqInterface/vqCore/discovery/DiscoveryTestSupport.hpp"
#include "vqInterface/vqCore/discovery/HostileDiscovery.hpp"

namespace vantrel {
namespace {

class HostileDiscoveryCalls : public test::DiscoveryCallsFixture {
 protected:
  void SetUp() override { ASSERT_EQ(vqAPIInit(&handle_), 0u); }
  // Scans of the handle reach the responder on loopback; without a clock
  // they wait the real time.
  void installFrontEnd(DiscoveryClock* clock) {
    DiscoveryEnvironment environment = test::loopbackEnvironment(source_, clock_);
    environment.clock = clock;
    handle_->discoveryFrontEnd = std::make_unique<CoreDefaultDeviceConnectivity>(responder_.ports(), environment);
  }
  void answerWith(std::vector<test::MakeAnswer> answers) { test::answerWith(responder_, std::move(answers)); }
  std::string findAll() {
    std::vector<char> ids(1 << 20);  // room for the ids of every record a scan keeps
    EXPECT_EQ(vqAPIDiscoveryFindAll(handle_, ids.data(), static_cast<std::uint32_t>(ids.size())), 0u) << lastError();
    return ids.data();
  }
  std::string text(const char* id, const char* name) {
    const char* value = nullptr;
    EXPECT_EQ(vqAPIDiscoveryGetValueS(handle_, id, name, &value), 0u) << name << ": " << lastError();
    return value != nullptr ? value : "";
  }
  std::int64_t number(const char* id, const char* name) {
    std::int64_t value = -1;
    EXPECT_EQ(vqAPIDiscoveryGetValueI(handle_, id, name, &value), 0u) << name << ": " << lastError();
    return value;
  }
  void expectGenuine() {
    EXPECT_EQ(text("DEV8123", "serveraddress"), "127.0.0.1");
    EXPECT_EQ(number("DEV8123", "serverport"), 8004);
    EXPECT_EQ(text("DEV8123", "serverversion"), "23.02");
    EXPECT_EQ(text("DEV8123", "owner"), "alice");
  }
};

TEST_F(HostileDiscoveryCalls, FindAllListsOnlyAnnouncedIds) {
  installFrontEnd(&clock_);
  answerWith({[](const std::string& id) {
    return test::serverAnswer(id, "a", 8004, "23.02",
                              R"([{"serial":"DEV1111\nDEV2222"},{"serial":"DEV8123\u0000X"},{"serial":""},)"
                              R"({"serial":"DEV8123","type":"KPGEN8"},{"serial":"Dev8123"},{"serial":"DEV77"}])");
  }});
  expectScan();
  EXPECT_EQ(findAll(), "DEV77\nDEV8123");
  const char* value = nullptr;
  EXPECT_EQ(vqAPIDiscoveryGetValueS(handle_, "DEV1111", "serveraddress", &value), 0x801Bu);
  EXPECT_EQ(text("DEV8123", "devicetype"), "KPGEN8");
}

TEST_F(HostileDiscoveryCalls, AnswersOfOthersLeaveTheGenuineDeviceAlone) {
  installFrontEnd(&clock_);
  for (const auto& [name, answers] : test::hostileArrangements()) {
    SCOPED_TRACE(name);
    answerWith(answers);
    expectScan();
    EXPECT_EQ(findAll(), "DEV8123");
    expectGenuine();
    expectScan();
    const char* id = nullptr;
    ASSERT_EQ(vqAPIDiscoveryFind(handle_, "dev8123", &id), 0u) << lastError();
    EXPECT_STREQ(id, "DEV8123");
    expectGenuine();
  }
}

// A real scan (the real clock) while a hostile responder floods every socket
// of the scan with answers of about 120 NK devices for as long as the call
// runs: the call returns within its wait and a generous margin, holds no
// more records than the limit, and lists the genuine device as announced.
TEST_F(HostileDiscoveryCalls, AFloodDuringARealScanKeepsTheCallBounded) {
  installFrontEnd(nullptr);
  answerWith({test::genuineAnswer});
  std::atomic<bool> done{false};
  std::size_t sent = 0;
  std::thread flood([&] {
    test::HostileSender hostile;
    // The genuine answers go out before the responder counts a request.
    if (!responder_.waitForRequests(responder_.ports().size(), std::chrono::seconds(30))) return;
    while (!done.load()) {
      sent += hostile.sendToRequesters(
          responder_,
          [](const std::string& id, std::size_t n) { return test::floodAnswer(test::FloodKind::nkDevices, id, n); }, 4);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  const std::string ids = findAll();
  const auto took = std::chrono::steady_clock::now() - started;
  done = true;
  flood.join();
  EXPECT_LT(took, std::chrono::milliseconds(discoveryScanWaitMs) + std::chrono::seconds(5));
  EXPECT_GT(sent, 0u);
  EXPECT_NE(ids.find("DEV8123"), std::string::npos);
  const DiscoveryContext& scan = handle_->discoveryFrontEnd->discovery();
  EXPECT_LE(test::heldRecords(scan.servers()), discoveryMaxRecords);
  expectGenuine();
}

// A handle whose scans reach the scan world of a private network; made
// and destroyed on the network's thread.
class PrivateHandle {
 public:
  explicit PrivateHandle(test::PrivateScan& scan) : scan_(scan) {
    EXPECT_EQ(vqAPIInit(&handle_), 0u);
    handle_->discoveryFrontEnd =
        std::make_unique<CoreDefaultDeviceConnectivity>(scan.responder.ports(), scan.environment());
  }
  ~PrivateHandle() { EXPECT_EQ(vqAPIDestroy(handle_), 0u); }
  PrivateHandle(const PrivateHandle&) = delete;
  PrivateHandle& operator=(const PrivateHandle&) = delete;

  std::string findAll() {
    scan_.expectScan();
    std::vector<char> ids(1 << 20);
    EXPECT_EQ(vqAPIDiscoveryFindAll(handle_, ids.data(), static_cast<std::uint32_t>(ids.size())), 0u);
    return ids.data();
  }
  std::string find(const char* address) {
    scan_.expectScan();
    const char* id = nullptr;
    EXPECT_EQ(vqAPIDiscoveryFind(handle_, address, &id), 0u);
    return id != nullptr ? id : "";
  }
  std::string text(const char* id, const char* name) {
    const char* value = nullptr;
    EXPECT_EQ(vqAPIDiscoveryGetValueS(handle_, id, name, &value), 0u) << name;
    return value != nullptr ? value : "";
  }
  std::int64_t number(const char* id, const char* name) {
    std::int64_t value = -1;
    EXPECT_EQ(vqAPIDiscoveryGetValueI(handle_, id, name, &value), 0u) << name;
    return value;
  }
  VQConnectionProxy* get() const { return handle_; }

 private:
  test::PrivateScan& scan_;
  VQConnectionProxy* handle_ = nullptr;
};

TEST(DiscoveryCallsOnAPrivateNetwork, ADeviceConnectedToAnotherServerIsReachedThroughIt) {
  const std::string noNetwork = vantrel::testing::runInPrivateNetwork([] {
    test::PrivateScan scan;
    test::announceThroughAnotherServer(scan, true);
    PrivateHandle handle(scan);
    EXPECT_EQ(handle.findAll(), "DEV9999");
    EXPECT_EQ(handle.text("DEV9999", "serveraddress"), "127.0.0.2");
    EXPECT_EQ(handle.number("DEV9999", "serverport"), 8014);
    EXPECT_EQ(handle.find("dev9999"), "DEV9999");
    EXPECT_EQ(handle.text("DEV9999", "serveraddress"), "127.0.0.2");
    EXPECT_EQ(handle.text("DEV9999", "serverversion"), "24.01");
  });
  if (!noNetwork.empty()) GTEST_SKIP() << noNetwork;
}

TEST(DiscoveryCallsOnAPrivateNetwork, AnAnswerBeforeAFloodIsKept) {
  const std::string noNetwork = vantrel::testing::runInPrivateNetwork(
      [] {
        for (const auto& arrangement : test::floodArrangements()) {
          SCOPED_TRACE(arrangement.name);
          test::PrivateScan scan(arrangement.addresses);
          std::size_t sent = 0;
          test::floodAfterGenuine(scan, arrangement, sent);
          PrivateHandle handle(scan);
          const std::string ids = handle.findAll();
          EXPECT_NE(("\n" + ids + "\n").find("\nDEV8123\n"), std::string::npos);
          EXPECT_EQ(handle.text("DEV8123", "serveraddress"), "127.0.0.1");
          EXPECT_EQ(handle.find("dev8123"), "DEV8123");
          EXPECT_EQ(handle.number("DEV8123", "discoverable"), 1);
          EXPECT_EQ(handle.text("DEV8123", "owner"), "alice");
          EXPECT_GT(sent, 0u);
        }
      },
      {test::PrivateScan::otherAddress});
  if (!noNetwork.empty()) GTEST_SKIP() << noNetwork;
}

// Every scan announces 2,000 ids never seen before and the program reads
// every text of every id: what the handle holds stays that of the latest
// scan.
TEST(DiscoveryCallsOnAPrivateNetwork, ScansOfFreshIdsWithEveryTextReadStayBounded) {
  constexpr std::size_t idsPerScan = 2000;
  constexpr int scans = 15;
  const std::vector<const char*> texts = {"deviceid", "devicetype", "serveraddress", "interfaces",   "connected",
                                          "owner",    "status",     "options",       "serverversion"};
  const std::string noNetwork = vantrel::testing::runInPrivateNetwork([&] {
    test::PrivateScan scan;
    // The ids of a scan carry the end of its scan id.
    scan.responder.setAnswerMaker([&](const std::string&, const std::string& id, std::size_t port) {
      if (port != 0) return std::vector<std::string>{};
      const std::string mark = id.substr(id.size() - 12);
      return test::manyDeviceAnswers(id, idsPerScan,
                                     [&](std::size_t k) { return "F" + mark + "X" + std::to_string(k); });
    });
    PrivateHandle handle(scan);
    std::uint64_t heldAfterFirst = 0;
    std::size_t unread = 0;
    for (int n = 0; n < scans; ++n) {
      const std::string ids = handle.findAll();
      std::size_t listed = 0;
      for (std::size_t at = 0; at < ids.size();) {
        const std::size_t end = std::min(ids.find('\n', at), ids.size());
        const std::string id = ids.substr(at, end - at);
        ++listed;
        for (const char* name : texts) {
          const char* value = nullptr;
          if (vqAPIDiscoveryGetValueS(handle.get(), id.c_str(), name, &value) != 0 || value == nullptr) ++unread;
        }
        const char* json = nullptr;
        if (vqAPIDiscoveryGet(handle.get(), id.c_str(), &json) != 0 || json == nullptr) ++unread;
        at = end + 1;
      }
      ASSERT_EQ(listed, idsPerScan) << n;
      if (n == 0) heldAfterFirst = vantrel::testing::heapBytesInUse();
    }
    EXPECT_EQ(unread, 0u);
    EXPECT_LT(vantrel::testing::heapBytesInUse(), heldAfterFirst + (std::uint64_t{20} << 20));
  });
  if (!noNetwork.empty()) GTEST_SKIP() << noNetwork;
}

TEST(DiscoveryCallsOnAPrivateNetwork, FiveHundredServersAnsweringAtOnceAreAllListed) {
  constexpr std::size_t servers = 500;
  const std::string noNetwork = vantrel::testing::runInPrivateNetwork([&] {
    test::PrivateScan scan;
    scan.responder.setAnswerMaker([&](const std::string&, const std::string& id, std::size_t port) {
      std::vector<std::string> answers;
      for (std::size_t n = 0; port == 0 && n < servers; ++n) answers.push_back(test::networkServerAnswer(id, n, 8));
      return answers;
    });
    PrivateHandle handle(scan);
    const std::string ids = handle.findAll();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), '\n') + 1, static_cast<std::ptrdiff_t>(servers * 8));
    const std::string last = test::networkDeviceId(servers - 1, 7);
    EXPECT_EQ(handle.text(last.c_str(), "serveraddress"), test::networkServerAddress(servers - 1));
  });
  if (!noNetwork.empty()) GTEST_SKIP() << noNetwork;
}

}  // namespace
}  // namespace vantrel
