// The discovery exports against the simulated discovery responder, reached on
// loopback through a discovery front end installed in the handle.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/c/ConnectionProxy.hpp"
#include "api/c/DiscoveryCallsFixture.hpp"
#include "vqAPI.h"
#include "vqInterface/vqCore/discovery/CoreDefaultDeviceConnectivity.hpp"
#include "vqInterface/vqCore/discovery/DiscoveryTestSupport.hpp"

namespace vantrel {
namespace {

class DiscoveryCalls : public test::DiscoveryCallsFixture {
 protected:
  void SetUp() override {
    responder_.setServers(
        R"([{"uid":"a","type":"dataserver","port":8004,"devices":[)"
        R"({"serial":"DEV10","type":"VRXDT","interfaces":["USB"],"connected":"USB","connectedServerUid":"a",)"
        R"("owner":"alice"},)"
        R"({"serial":"DEV2","type":"KPGEN8","available":true,"status":"free","owner":"bob"}]}])");
    ASSERT_EQ(vqAPIInit(&handle_), 0u);
    handle_->discoveryFrontEnd =
        std::make_unique<CoreDefaultDeviceConnectivity>(responder_.ports(), test::loopbackEnvironment(source_, clock_));
  }
  std::string findAll() {
    expectScan();
    char ids[64];
    EXPECT_EQ(vqAPIDiscoveryFindAll(handle_, ids, sizeof ids), 0u) << lastError();
    return ids;
  }
};

TEST_F(DiscoveryCalls, FindAllListsDevicesInNaturalOrderAndRespectsTheBuffer) {
  EXPECT_EQ(findAll(), "DEV2\nDEV10");

  const std::string expected = "DEV2\nDEV10";
  std::vector<char> buffer(expected.size() + 4, 'x');
  // The last error tells of the discovery only: a list too long for the
  // buffer leaves it empty, also over an earlier failure's text.
  std::int64_t value = 0;
  ASSERT_EQ(vqAPIDiscoveryGetValueI(handle_, "DEV2", "devicetype", &value), 0x800Eu);
  ASSERT_NE(lastError(), "");
  expectScan();
  EXPECT_EQ(vqAPIDiscoveryFindAll(handle_, buffer.data(), static_cast<std::uint32_t>(expected.size())), 0x8010u);
  EXPECT_EQ(buffer[0], 'x');  // untouched
  EXPECT_EQ(lastError(), "");
  expectScan();
  ASSERT_EQ(vqAPIDiscoveryFindAll(handle_, buffer.data(), static_cast<std::uint32_t>(expected.size() + 1)), 0u);
  EXPECT_EQ(std::string(buffer.data()), expected);
  EXPECT_EQ(buffer[expected.size()], '\0');
  EXPECT_EQ(buffer[expected.size() + 1], 'x');  // nothing past bufferSize

  EXPECT_EQ(vqAPIDiscoveryFindAll(handle_, nullptr, 10), 0x801Fu);
}

TEST_F(DiscoveryCalls, PropertiesAreCachedPerDeviceAndProperty) {
  ASSERT_EQ(findAll(), "DEV2\nDEV10");
  const char* owner2 = nullptr;
  const char* owner10 = nullptr;
  ASSERT_EQ(vqAPIDiscoveryGetValueS(handle_, "DEV2", "owner", &owner2), 0u) << lastError();
  ASSERT_EQ(vqAPIDiscoveryGetValueS(handle_, "DEV10", "owner", &owner10), 0u) << lastError();
  EXPECT_STREQ(owner2, "bob");
  EXPECT_STREQ(owner10, "alice");
  // The same device and property again: the same remembered text.
  const char* again = nullptr;
  ASSERT_EQ(vqAPIDiscoveryGetValueS(handle_, "dev2", "owner", &again), 0u);
  EXPECT_EQ(again, owner2);
  const char* type10 = nullptr;
  ASSERT_EQ(vqAPIDiscoveryGetValueS(handle_, "DEV10", "devicetype", &type10), 0u);
  EXPECT_STREQ(type10, "VRXDT");

  const char* json2 = nullptr;
  const char* json10 = nullptr;
  ASSERT_EQ(vqAPIDiscoveryGet(handle_, "DEV2", &json2), 0u) << lastError();
  ASSERT_EQ(vqAPIDiscoveryGet(handle_, "DEV10", &json10), 0u) << lastError();
  EXPECT_NE(std::string(json2).find("\"DEV2\""), std::string::npos) << json2;
  EXPECT_NE(std::string(json10).find("\"DEV10\""), std::string::npos) << json10;

  std::int64_t port = 0;
  ASSERT_EQ(vqAPIDiscoveryGetValueI(handle_, "DEV10", "serverport", &port), 0u) << lastError();
  EXPECT_EQ(port, 8004);
}

TEST_F(DiscoveryCalls, FailedRequestsReportTheirErrorAndAreNotRememberedAsSuccess) {
  ASSERT_EQ(findAll(), "DEV2\nDEV10");
  const char* text = nullptr;
  // A device not found on this handle, then (once it is found) the same request succeeds.
  EXPECT_EQ(vqAPIDiscoveryGetValueS(handle_, "DEV77", "owner", &text), 0x801Bu);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(lastError(), "Device not found.");
  EXPECT_EQ(vqAPIDiscoveryGetValueS(handle_, "DEV77", "owner", &text), 0x801Bu);  // not a cached success
  EXPECT_EQ(vqAPIDiscoveryGet(handle_, "DEV77", &text), 0x801Bu);
  EXPECT_EQ(vqAPIDiscoveryGet(handle_, "DEV77", &text), 0x801Bu);
  EXPECT_EQ(text, nullptr);

  std::int64_t value = -1;
  EXPECT_EQ(vqAPIDiscoveryGetValueI(handle_, "DEV2", "devicetype", &value), 0x800Eu);
  EXPECT_EQ(lastError(), "Property 'devicetype' of type Integer not found.");
  EXPECT_EQ(value, -1);
  EXPECT_EQ(vqAPIDiscoveryGetValueS(handle_, "DEV2", "serverport", &text), 0x800Eu);
  EXPECT_EQ(lastError(), "Property 'serverport' of type String not found.");
  EXPECT_EQ(vqAPIDiscoveryGetValueS(handle_, "DEV2", "serverport", &text), 0x800Eu);

  // A success afterwards clears the last error.
  ASSERT_EQ(vqAPIDiscoveryGetValueS(handle_, "DEV2", "owner", &text), 0u);
  EXPECT_EQ(lastError(), "");

  // Null arguments.
  EXPECT_EQ(vqAPIDiscoveryGetValueS(handle_, "DEV2", nullptr, &text), 0x801Fu);
  EXPECT_EQ(vqAPIDiscoveryGetValueS(handle_, "DEV2", "owner", nullptr), 0x801Fu);
  EXPECT_EQ(vqAPIDiscoveryGet(handle_, nullptr, &text), 0x801Fu);
  EXPECT_EQ(vqAPIDiscoveryFind(handle_, "DEV2", nullptr), 0x801Fu);
  EXPECT_EQ(vqAPIDiscoveryGetValueI(handle_, "DEV2", "serverport", nullptr), 0x801Fu);
}

TEST_F(DiscoveryCalls, FindResolvesAnAddressAndStartsAFreshCache) {
  const char* id = nullptr;
  expectScan();
  ASSERT_EQ(vqAPIDiscoveryFind(handle_, "dev10", &id), 0u) << lastError();
  EXPECT_STREQ(id, "DEV10");
  const char* status = nullptr;
  ASSERT_EQ(vqAPIDiscoveryGetValueS(handle_, id, "connected", &status), 0u) << lastError();
  EXPECT_STREQ(status, "USB");

  expectScan();
  const char* id2 = nullptr;
  ASSERT_EQ(vqAPIDiscoveryFind(handle_, "DEV2", &id2), 0u) << lastError();
  EXPECT_STREQ(id2, "DEV2");

  EXPECT_EQ(vqAPIDiscoveryFind(handle_, "1.2.3.4", &id2), 0x801Bu);
  EXPECT_NE(lastError(), "");
}

// A find-all replaces the records the texts came from: a text read after it
// is its value (as the JSON of the same id tells), and an id it no longer
// lists answers for no property at all.
TEST_F(DiscoveryCalls, ATextReadAfterAFindAllIsThatFindAllsValue) {
  responder_.setOrigin("10.0.0.1");
  ASSERT_EQ(findAll(), "DEV2\nDEV10");
  const char* before = nullptr;
  ASSERT_EQ(vqAPIDiscoveryGetValueS(handle_, "DEV10", "serveraddress", &before), 0u) << lastError();
  EXPECT_STREQ(before, "10.0.0.1");
  const char* jsonBefore = nullptr;
  ASSERT_EQ(vqAPIDiscoveryGet(handle_, "DEV10", &jsonBefore), 0u) << lastError();
  const char* owner2 = nullptr;
  ASSERT_EQ(vqAPIDiscoveryGetValueS(handle_, "DEV2", "owner", &owner2), 0u) << lastError();

  responder_.setOrigin("10.0.0.2");
  responder_.setServers(
      R"([{"uid":"a","type":"dataserver","port":8004,"devices":[)"
      R"({"serial":"DEV10","type":"VRXDT","interfaces":["USB"],"connected":"USB","connectedServerUid":"a",)"
      R"("owner":"carol"}]}])");
  ASSERT_EQ(findAll(), "DEV10");
  const char* address = nullptr;
  ASSERT_EQ(vqAPIDiscoveryGetValueS(handle_, "DEV10", "serveraddress", &address), 0u) << lastError();
  EXPECT_STREQ(address, "10.0.0.2");
  const char* owner = nullptr;
  ASSERT_EQ(vqAPIDiscoveryGetValueS(handle_, "DEV10", "owner", &owner), 0u) << lastError();
  EXPECT_STREQ(owner, "carol");
  const char* json = nullptr;
  ASSERT_EQ(vqAPIDiscoveryGet(handle_, "dev10", &json), 0u) << lastError();
  EXPECT_NE(std::string(json).find("\"serveraddress\": \"10.0.0.2\""), std::string::npos) << json;
  EXPECT_NE(std::string(json).find("\"owner\": \"carol\""), std::string::npos) << json;

  // DEV2 is gone with its record: its texts as its numbers.
  const char* text = nullptr;
  EXPECT_EQ(vqAPIDiscoveryGetValueS(handle_, "DEV2", "owner", &text), 0x801Bu);
  EXPECT_EQ(lastError(), "Device not found.");
  EXPECT_EQ(vqAPIDiscoveryGet(handle_, "DEV2", &text), 0x801Bu);
  std::int64_t value = 0;
  EXPECT_EQ(vqAPIDiscoveryGetValueI(handle_, "DEV2", "serverport", &value), 0x801Bu);
  EXPECT_EQ(text, nullptr);
}

// What a find of an address gives: its result, the id and where the id's
// record says the data server is.
struct Found {
  VQResult_enum result = VQ_RESULT_SUCCESS;
  std::string id, serverAddress;
  std::int64_t serverPort = -1;
  bool operator==(const Found&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << f.result << " " << f.id << " " << f.serverAddress << ":" << f.serverPort;
}

// A text the handle handed out, passed back to a find, gives what a find of
// its copy gives: the find reads its address before it lets the texts go
// (the id of the last find, a property text of any length).
TEST_F(DiscoveryCalls, AFindOfATextTheHandleHandedOutGivesWhatAFindOfItsCopyGives) {
  const std::string longHost = "a-rather-long-host-name-of-a-lab.example.org";
  struct Case {
    std::string address;   // found first
    const char* property;  // the text passed back: null for the find's id, else this property of it
    bool scans;            // the address and the text passed back need a scan
    const char* id;        // what either find gives
  };
  const std::vector<Case> cases = {
      {"myhost.example:8004", nullptr, false, "MYHOST.EXAMPLE"},
      {longHost + ":8004", nullptr, false, "A-RATHER-LONG-HOST-NAME-OF-A-LAB.EXAMPLE.ORG"},
      {"dev10", nullptr, true, "DEV10"},
      {longHost + ":8004", "deviceid", false, "A-RATHER-LONG-HOST-NAME-OF-A-LAB.EXAMPLE.ORG"},
      {"dev2", "deviceid", true, "DEV2"},
      {"myhost.example:8004", "serveraddress", false, "MYHOST.EXAMPLE"},
      {longHost + ":8004", "serveraddress", false, "A-RATHER-LONG-HOST-NAME-OF-A-LAB.EXAMPLE.ORG"},
  };
  const auto find = [&](const char* address, bool scans) {
    if (scans) expectScan();
    Found found;
    const char* id = nullptr;
    found.result = vqAPIDiscoveryFind(handle_, address, &id);
    if (found.result != VQ_RESULT_SUCCESS) return found;
    found.id = id;
    const char* text = nullptr;
    EXPECT_EQ(vqAPIDiscoveryGetValueS(handle_, id, "serveraddress", &text), 0u) << lastError();
    found.serverAddress = text != nullptr ? text : "";
    EXPECT_EQ(vqAPIDiscoveryGetValueI(handle_, id, "serverport", &found.serverPort), 0u) << lastError();
    return found;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + (c.property != nullptr ? c.property : "id"));
    const char* id = nullptr;
    if (c.scans) expectScan();
    ASSERT_EQ(vqAPIDiscoveryFind(handle_, c.address.c_str(), &id), 0u) << lastError();
    const char* handedOut = id;
    if (c.property != nullptr) {
      ASSERT_EQ(vqAPIDiscoveryGetValueS(handle_, id, c.property, &handedOut), 0u) << lastError();
    }
    const std::string copy = handedOut;
    const Found passedBack = find(handedOut, c.scans);
    EXPECT_EQ(passedBack.result, VQ_RESULT_SUCCESS) << lastError();
    EXPECT_EQ(passedBack.id, c.id);
    EXPECT_EQ(passedBack, find(copy.c_str(), c.scans));
  }
}

// The id of the last find stays valid, and answers for its device, over any
// number of find-alls until the next find; the property texts go at each.
TEST_F(DiscoveryCalls, TheIdOfTheLastFindOutlivesFindAlls) {
  const std::string host = "a-rather-long-host-name-of-a-lab.example.org";
  for (const int findAlls : {1, 3}) {
    SCOPED_TRACE(findAlls);
    const char* id = nullptr;
    ASSERT_EQ(vqAPIDiscoveryFind(handle_, (host + ":8010").c_str(), &id), 0u) << lastError();
    const std::string copy = id;
    for (int n = 0; n < findAlls; ++n) ASSERT_EQ(findAll(), "DEV2\nDEV10");
    EXPECT_EQ(std::string(id), copy);
    const char* address = nullptr;
    ASSERT_EQ(vqAPIDiscoveryGetValueS(handle_, id, "serveraddress", &address), 0u) << lastError();
    EXPECT_EQ(std::string(address), host);
    std::int64_t port = 0;
    ASSERT_EQ(vqAPIDiscoveryGetValueI(handle_, id, "serverport", &port), 0u) << lastError();
    EXPECT_EQ(port, 8010);
  }
  // A find of a listed device: after the find-alls its id answers with
  // their record.
  responder_.setOrigin("10.0.0.3");
  expectScan();
  const char* id = nullptr;
  ASSERT_EQ(vqAPIDiscoveryFind(handle_, "dev10", &id), 0u) << lastError();
  responder_.setOrigin("10.0.0.4");
  for (int n = 0; n < 3; ++n) ASSERT_EQ(findAll(), "DEV2\nDEV10");
  EXPECT_STREQ(id, "DEV10");
  const char* address = nullptr;
  ASSERT_EQ(vqAPIDiscoveryGetValueS(handle_, id, "serveraddress", &address), 0u) << lastError();
  EXPECT_STREQ(address, "10.0.0.4");
  // A scan that misses the device (an answer lost, the device busy) leaves
  // the find's record: the id answers with it, not "Device not found.".
  responder_.setServers(R"([{"uid":"b","type":"dataserver","port":8004,"devices":[{"serial":"DEV2"}]}])");
  ASSERT_EQ(findAll(), "DEV2");
  ASSERT_EQ(vqAPIDiscoveryGetValueS(handle_, id, "serveraddress", &address), 0u) << lastError();
  EXPECT_STREQ(address, "10.0.0.3");
}

// An answer's origin is its servers' address only when it is an IP address;
// any other origin gives way to the address the answer came from.
TEST_F(DiscoveryCalls, AnAnswersOriginIsUsedOnlyWhenItIsAnIpAddress) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"10.0.0.9", "10.0.0.9"},
      {"2001:db8::9", "2001:db8::9"},
      {"evil.example", "127.0.0.1"},
      {"10.0.0.9:8004", "127.0.0.1"},
      {"", "127.0.0.1"},
      {std::nullopt, "127.0.0.1"},
  };
  for (const auto& [origin, address] : cases) {
    SCOPED_TRACE(origin.value_or("(none)"));
    responder_.setOrigin(origin);
    ASSERT_EQ(findAll(), "DEV2\nDEV10");
    for (const char* id : {"DEV2", "DEV10"}) {
      const char* text = nullptr;
      ASSERT_EQ(vqAPIDiscoveryGetValueS(handle_, id, "serveraddress", &text), 0u) << lastError();
      EXPECT_EQ(std::string(text), address) << id;
    }
    expectScan();
    const char* id = nullptr;
    ASSERT_EQ(vqAPIDiscoveryFind(handle_, "dev10", &id), 0u) << lastError();
    const char* text = nullptr;
    ASSERT_EQ(vqAPIDiscoveryGetValueS(handle_, id, "serveraddress", &text), 0u) << lastError();
    EXPECT_EQ(std::string(text), address);
  }
}

// A find of a serial: the port written stays though the scan lists the
// device; a serial no answer announces gives a guessed record, told from a
// found one by `discoverable`, and a find-all does not list it.
TEST_F(DiscoveryCalls, AFindKeepsTheWrittenPortAndGuessesADeviceNoAnswerAnnounces) {
  struct Case {
    const char* address;
    const char* id;
    const char* serverAddress;
    std::int64_t port;
    const char* type;
    std::int64_t discoverable;
  };
  const std::vector<Case> cases = {
      {"dev10", "DEV10", "127.0.0.1", 8004, "VRXDT", 1},
      {"dev10:8010", "DEV10", "127.0.0.1", 8010, "VRXDT", 1},
      {"dev9999", "DEV9999", "127.0.0.1", 8004, "", 0},
      {"dev9999:8020", "DEV9999", "127.0.0.1", 8020, "", 0},
      {"dev3456", "DEV3456", "nk-dev3456", 8004, "", 0},
      {"dev1500", "DEV1500", "127.0.0.1", 8005, "", 0},
      {"myhost.example:8004", "MYHOST.EXAMPLE", "myhost.example", 8004, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const char* id = nullptr;
    expectScan();
    ASSERT_EQ(vqAPIDiscoveryFind(handle_, c.address, &id), 0u) << lastError();
    EXPECT_STREQ(id, c.id);
    const char* text = nullptr;
    ASSERT_EQ(vqAPIDiscoveryGetValueS(handle_, id, "serveraddress", &text), 0u) << lastError();
    EXPECT_STREQ(text, c.serverAddress);
    ASSERT_EQ(vqAPIDiscoveryGetValueS(handle_, id, "devicetype", &text), 0u) << lastError();
    EXPECT_STREQ(text, c.type);
    std::int64_t value = -1;
    ASSERT_EQ(vqAPIDiscoveryGetValueI(handle_, id, "serverport", &value), 0u) << lastError();
    EXPECT_EQ(value, c.port);
    ASSERT_EQ(vqAPIDiscoveryGetValueI(handle_, id, "discoverable", &value), 0u) << lastError();
    EXPECT_EQ(value, c.discoverable);
  }
  EXPECT_EQ(findAll(), "DEV2\nDEV10");
}

// A find-all whose buffer is too small still ran its scan: its records
// replace those of the last one.
TEST_F(DiscoveryCalls, AFindAllWithTooSmallABufferStillReplacesTheRecords) {
  ASSERT_EQ(findAll(), "DEV2\nDEV10");
  responder_.setServers(
      R"([{"uid":"a","type":"dataserver","port":8004,"devices":[)"
      R"({"serial":"DEV10","type":"VRXDT","connectedServerUid":"a","owner":"carol"},{"serial":"DEV30"}]}])");
  char small[4] = {'x', 'x', 'x', 'x'};
  expectScan();
  ASSERT_EQ(vqAPIDiscoveryFindAll(handle_, small, sizeof small), 0x8010u);
  EXPECT_EQ(small[0], 'x');
  const char* text = nullptr;
  ASSERT_EQ(vqAPIDiscoveryGetValueS(handle_, "DEV10", "owner", &text), 0u) << lastError();
  EXPECT_STREQ(text, "carol");
  std::int64_t value = -1;
  EXPECT_EQ(vqAPIDiscoveryGetValueI(handle_, "DEV30", "discoverable", &value), 0u) << lastError();
  EXPECT_EQ(value, 1);
  EXPECT_EQ(vqAPIDiscoveryGetValueS(handle_, "DEV2", "owner", &text), 0x801Bu);
  EXPECT_EQ(lastError(), "Device not found.");
}

TEST(DiscoveryHandles, InvalidHandlesGiveTheCodesOfTheirPattern) {
  VQConnectionProxy* handle = nullptr;  // no handle
  const char* text = nullptr;
  std::int64_t value = 0;
  char buffer[16];
  EXPECT_EQ(vqAPIDiscoveryFind(handle, "DEV2", &text), 0x801Fu);
  EXPECT_EQ(vqAPIDiscoveryGet(handle, "DEV2", &text), 0x801Fu);
  EXPECT_EQ(vqAPIDiscoveryGetValueS(handle, "DEV2", "owner", &text), 0x801Fu);
  EXPECT_EQ(vqAPIDiscoveryGetValueI(handle, "DEV2", "serverport", &value), 0x800Cu);
  EXPECT_EQ(vqAPIDiscoveryFindAll(handle, buffer, sizeof buffer), 0x800Cu);
}

}  // namespace
}  // namespace vantrel
