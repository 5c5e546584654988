/*
 * Checks the text side of discovery: writing a request, repairing and reading an answer, and
 * mapping message kinds to their texts. Most tests pair scanRequest with answer, which must carry
 * the same id for takeDiscoveryAnswer to use it. That function appends what it accepts to the
 * records passed in, so the tests use a fresh record set wherever they look at a single answer,
 * while one budget runs through all calls of a test.
 */
#include <gtest/gtest.h>

#include "vqInterface/vqCore/discovery/DiscoveryMessages.hpp"

namespace vantrel {
namespace {

// The fixed id lets the serialised text be compared as a whole; contents decides which lists of an
// answer are taken.
DiscoveryRequest scanRequest(std::uint32_t contents = DISCOVERY_CONTENTS_SERVERS) {
  DiscoveryRequest request;
  request.kind = DISCOVERY_KIND_REQUEST;
  request.version = 3;
  request.id = "host-1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  request.contents = contents;
  return request;
}

std::string answer(const std::string& id, const std::string& more = "") {
  return R"({"request":"vq-discovery-answer","version":"3","id":")" + id + "\"" + more +
         R"(,"servers":[{"uid":"s1","type":"dataserver","addresses":["1.1.1.1"],"port":8004,)"
         R"("devices":[{"serial":"DEV8123","address":"inner"}]}],"devices":[{"serial":"DEV8123"}]})";
}

TEST(DiscoveryMessages, RequestSerialisation) {
  DiscoveryRequest request = scanRequest();
  // Device ids without the devices flag in contents must not be written. Servers are asked for
  // without ids, which gives an empty array and not a missing key.
  request.deviceIds = {"DEV1"};
  EXPECT_EQ(
      serializeDiscoveryRequest(request),
      R"({"request":"vq-discovery-request","version":"3","id":"host-1b4e28ba-2fa1-41d2-883f-0016d3cca427","servers":[]})");
  request.contents = DISCOVERY_CONTENTS_DEVICES | DISCOVERY_CONTENTS_SERVERS;
  // The empty id in the middle is dropped, leaving ["DEV1","DEV2"].
  request.deviceIds = {"DEV1", "", "DEV2"};
  request.serverIds = {"s"};
  request.minDiscoveryVersion = 2;
  // No kind has this number, so its text is empty; the rest of the request is still written.
  request.kind = 7;
  EXPECT_EQ(
      serializeDiscoveryRequest(request),
      R"({"request":"","version":"3","id":"host-1b4e28ba-2fa1-41d2-883f-0016d3cca427","minDiscoveryVersion":"2","devices":["DEV1","DEV2"],"servers":["s"]})");
}

TEST(DiscoveryMessages, NewlineRepairOnlyInsideQuotes) {
  // Only the line feeds between quotes become the two characters \n; those between the tokens stay
  // as they are.
  EXPECT_EQ(repairDiscoveryNewlines("{\n\"a\nb\":\"c\n\"\n}"), "{\n\"a\\nb\":\"c\\n\"\n}");
  // A quote that is never closed leaves the text unchanged.
  EXPECT_EQ(repairDiscoveryNewlines("\"open\nend"), "\"open\nend");
  EXPECT_EQ(repairDiscoveryNewlines(""), "");
}

TEST(DiscoveryMessages, AnswerTakesServersWithOriginAsOnlyAddress) {
  DiscoveryScanBudget budget;
  const DiscoveryRequest request = scanRequest();
  DiscoveryAnswerRecords records;
  takeDiscoveryAnswer(answer(request.id), "127.0.0.1", request, budget, records);
  ASSERT_EQ(records.servers.size(), 1u);
  EXPECT_EQ(records.servers[0].addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(records.servers[0].devices.at(0).address, "inner");  // device records inside servers keep theirs
  EXPECT_TRUE(records.devices.empty());                          // devices are not asked for

  DiscoveryAnswerRecords withOrigin;
  takeDiscoveryAnswer(answer(request.id, R"(,"origin":"192.0.2.7")"), "127.0.0.1", request, budget, withOrigin);
  ASSERT_EQ(withOrigin.servers.size(), 1u);
  // A valid origin in the answer takes precedence over the sender's address.
  EXPECT_EQ(withOrigin.servers[0].addresses, std::vector<std::string>{"192.0.2.7"});

  DiscoveryAnswerRecords withV6;
  takeDiscoveryAnswer(answer(request.id, R"(,"origin":"fe80::1")"), "127.0.0.1", request, budget, withV6);
  EXPECT_EQ(withV6.servers.at(0).addresses, std::vector<std::string>{"fe80::1"});
}

TEST(DiscoveryMessages, MalformedOriginKeepsSenderAddress) {
  DiscoveryScanBudget budget;
  const DiscoveryRequest request = scanRequest();
  // None of these is a bare IP address: a host name, an address with text after it, numbers above
  // 255, a port, and a leading blank. The answer itself is still used; only its origin is ignored.
  for (const char* origin : {"evil.example.com", "1.2.3.4; rm -rf /", "999.1.1.1", "1.2.3.4:8004", " 1.2.3.4"}) {
    DiscoveryAnswerRecords records;
    takeDiscoveryAnswer(answer(request.id, std::string(R"(,"origin":")") + origin + "\""), "127.0.0.1", request, budget,
                        records);
    ASSERT_EQ(records.servers.size(), 1u) << origin;
    EXPECT_EQ(records.servers[0].addresses, std::vector<std::string>{"127.0.0.1"}) << origin;
  }
  DiscoveryAnswerRecords emptyOrigin;
  // The different sender address shows that the fallback is the one passed to this call.
  takeDiscoveryAnswer(answer(request.id, R"(,"origin":"")"), "127.0.0.3", request, budget, emptyOrigin);
  EXPECT_EQ(emptyOrigin.servers.at(0).addresses, std::vector<std::string>{"127.0.0.3"});
}

TEST(DiscoveryMessages, DevicesTakeOriginWhenAskedFor) {
  DiscoveryScanBudget budget;
  // The reverse of the server scan: top-level devices are taken with the origin as their address,
  // and the servers of the same answer are left out.
  const DiscoveryRequest request = scanRequest(DISCOVERY_CONTENTS_DEVICES);
  DiscoveryAnswerRecords records;
  takeDiscoveryAnswer(answer(request.id, R"(,"origin":"192.0.2.9")"), "127.0.0.1", request, budget, records);
  ASSERT_EQ(records.devices.size(), 1u);
  EXPECT_EQ(records.devices[0].address, "192.0.2.9");
  EXPECT_TRUE(records.servers.empty());
}

TEST(DiscoveryMessages, SkippedAnswers) {
  DiscoveryScanBudget budget;
  const DiscoveryRequest request = scanRequest();
  // In order: a foreign id, a request instead of an answer, the kind in upper case, invalid JSON,
  // an array at the top, a text cut off after 40 characters, and arrays nested 33 deep.
  const std::vector<std::string> skipped = {
      answer("other-client-id"),
      R"({"request":"vq-discovery-request","version":"3","id":")" + request.id + R"(","servers":[]})",
      R"({"request":"VQ-DISCOVERY-ANSWER","id":")" + request.id + R"(","servers":[{"uid":"x"}]})",
      R"({"request":"vq-discovery-answer","id":")" + request.id + R"(","servers":[{"uid":"x"}],})",  // trailing comma
      R"([{"request":"vq-discovery-answer"}])",
      answer(request.id).substr(0, 40),
      std::string(33, '[') + std::string(33, ']'),
  };
  for (const auto& text : skipped) {
    DiscoveryAnswerRecords records;
    // Unusable text must be skipped without an exception, since one would end the test here.
    takeDiscoveryAnswer(text, "127.0.0.1", request, budget, records);
    EXPECT_TRUE(records.servers.empty()) << text;
  }
}

TEST(DiscoveryMessages, LenientAnswers) {
  DiscoveryScanBudget budget;
  const DiscoveryRequest request = scanRequest();
  // A JSON number as version reads as 0: logged as outdated, still used.
  DiscoveryAnswerRecords numeric;
  std::string text = answer(request.id);
  // 13 is the length of "version":"3" with its quotes, so exactly that member is replaced and the
  // text stays valid JSON.
  text.replace(text.find(R"("version":"3")"), 13, R"("version":3)");
  takeDiscoveryAnswer(text, "127.0.0.1", request, budget, numeric);
  EXPECT_EQ(numeric.servers.size(), 1u);

  // A raw line feed inside a string value is accepted.
  DiscoveryAnswerRecords lineFeed;
  // The escape in this ordinary literal puts a real line feed into the datagram, which strict JSON
  // forbids inside a string. It has to be repaired before parsing and come back as a line feed.
  takeDiscoveryAnswer(R"({"request":"vq-discovery-answer","version":"4","id":")" + request.id +
                          "\",\"servers\":[{\"uid\":\"s\",\"serverVersion\":\"a\nb\"}]}",
                      "127.0.0.1", request, budget, lineFeed);
  ASSERT_EQ(lineFeed.servers.size(), 1u);
  EXPECT_EQ(lineFeed.servers[0].serverVersion, "a\nb");

  // Two answers on one endpoint stay two records.
  DiscoveryAnswerRecords twice;
  takeDiscoveryAnswer(answer(request.id), "127.0.0.1", request, budget, twice);
  takeDiscoveryAnswer(answer(request.id), "127.0.0.1", request, budget, twice);
  // Reading does not merge answers, even with equal uid, address and port.
  EXPECT_EQ(twice.servers.size(), 2u);
}

TEST(DiscoveryMessages, KindTexts) {
  EXPECT_EQ(discoveryKindFromText("vq-discovery-identify"), DISCOVERY_KIND_IDENTIFY);
  // The whole text must match; one trailing blank makes the kind unknown.
  EXPECT_EQ(discoveryKindFromText("vq-discovery-answer "), DISCOVERY_KIND_UNKNOWN);
  EXPECT_EQ(discoveryKindText(DISCOVERY_KIND_ANSWER), "vq-discovery-answer");
  // A number that is no kind gives empty text and no error.
  EXPECT_EQ(discoveryKindText(-1), "");
}

}  // namespace
}  // namespace vantrel
