/*
 * Checks which addresses listLocalAddresses reports for a mask of wanted kinds and a mask of
 * options. A fake source supplies interfaces, names and host name, so the results do not depend on
 * the machine, except in the one test that asks the real system. In the results kind 1 is
 * loopback, 8 an interface's own address or a .local name, and 4 an address with another resolved
 * name.
 */
#include "utils/LocalAddresses.hpp"

#include <map>

#include <gtest/gtest.h>

namespace vantrel {
namespace {

class FakeSource : public LocalAddressSource {
 public:
  // No value stands for a failed enumeration, which is not the same as an empty list.
  std::optional<std::vector<InterfaceAddress>> list;
  std::map<std::string, std::string> names;
  std::string host = "bench";

  std::optional<std::vector<InterfaceAddress>> interfaces() const override { return list; }
  std::string nameOf(const InterfaceAddress& a) const override {
    const auto it = names.find(a.numeric);
    // An address without an entry gives its numeric text, as a lookup that finds no name.
    return it == names.end() ? a.numeric : it->second;
  }
  std::string hostName() const override { return host; }
};

InterfaceAddress entry(const char* name, bool loopback, AddressFamily family, const char* numeric) {
  InterfaceAddress a;
  a.interfaceName = name;
  a.loopback = loopback;
  a.family = family;
  a.numeric = numeric;
  return a;
}

class LocalAddressesTest : public ::testing::Test {
 protected:
  // eth0 comes before lo so that sorting by kind shows. The entries of family other and none have
  // no text and must not appear in a result.
  void SetUp() override {
    source.list = std::vector<InterfaceAddress>{
        entry("eth0", false, AddressFamily::ipv4, "192.0.2.10"),
        entry("lo", true, AddressFamily::ipv4, "127.0.0.1"),
        entry("eth0", false, AddressFamily::ipv6, "2001:db8::10"),
        entry("eth0", false, AddressFamily::other, ""),
        entry("tun0", false, AddressFamily::none, ""),
    };
  }
  FakeSource source;
};

TEST_F(LocalAddressesTest, DiscoveryListsNumericIpv4SortedByKind) {
  const auto result = listLocalAddresses(15, 17, source);
  const std::vector<LocalAddress> expected = {{1, "127.0.0.1"}, {8, "192.0.2.10"}};
  EXPECT_EQ(result, expected);
}

// With no options, IPv4 addresses outside loopback are listed. Option 2 adds IPv6, 8 the host name
// with ".local", and 16 loopback. In the last call the kind mask 1 drops the host name, which has
// kind 8, although its option is set.
TEST_F(LocalAddressesTest, OptionsSelectFamiliesLoopbackAndHostName) {
  EXPECT_EQ(listLocalAddresses(15, 0, source), (std::vector<LocalAddress>{{8, "192.0.2.10"}}));
  EXPECT_EQ(listLocalAddresses(15, 2, source), (std::vector<LocalAddress>{{8, "192.0.2.10"}, {8, "2001:db8::10"}}));
  EXPECT_EQ(listLocalAddresses(15, 8, source), (std::vector<LocalAddress>{{8, "192.0.2.10"}, {8, "bench.local"}}));
  EXPECT_EQ(listLocalAddresses(1, 16 | 8, source), (std::vector<LocalAddress>{{1, "127.0.0.1"}}));
}

// A name outside .local moves the numeric entry to kind 4 along with the name, so asking for kind
// 8 then gives nothing. The loopback pair keeps kind 1.
TEST_F(LocalAddressesTest, ResolvedNamesChangeTheKind) {
  source.names["192.0.2.10"] = "lab-pc.example.org";
  source.names["127.0.0.1"] = "localhost.local";
  const auto all = listLocalAddresses(15, 16 | 4, source);
  const std::vector<LocalAddress> expected = {
      {1, "127.0.0.1"}, {1, "localhost.local"}, {4, "192.0.2.10"}, {4, "lab-pc.example.org"}};
  EXPECT_EQ(all, expected);
  // Only the wanted kinds are kept.
  EXPECT_EQ(listLocalAddresses(8, 16 | 4, source), std::vector<LocalAddress>{});
}

TEST_F(LocalAddressesTest, NumericNameGivesOneEntry) {
  // The lookup yields the numeric form: name and address are the same text.
  EXPECT_EQ(listLocalAddresses(15, 4, source), (std::vector<LocalAddress>{{8, "192.0.2.10"}}));
}

// A failed enumeration is no error to the caller: the host name still comes, and without that
// option the list is empty.
TEST_F(LocalAddressesTest, FailedEnumerationStillGivesHostName) {
  source.list.reset();
  EXPECT_EQ(listLocalAddresses(15, 8, source), (std::vector<LocalAddress>{{8, "bench.local"}}));
  EXPECT_TRUE(listLocalAddresses(15, 17, source).empty());
}

TEST(SystemLocalAddressesTest, LoopbackIsListedAndHostNameIsKnown) {
  const auto result = listLocalAddresses(15, 17);
  bool loopback = false;
  for (const auto& a : result) loopback = loopback || (a.kind == 1 && a.text == "127.0.0.1");
  EXPECT_TRUE(loopback);
  EXPECT_FALSE(getHostName().empty());
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// A name counts as a dotted number when it is, as a whole, four groups of one to three digits with
// any one character between them. So "1111111" fits, while "1234.1.1.1" and "1.1.1.1." do not.
TEST(LocalAddressesNameFormTest, DottedNumberNamesKeepTheInterfaceKind) {
  FakeSource source;
  InterfaceAddress a = entry("eth0", false, AddressFamily::ipv4, "192.0.2.1");
  source.list = std::vector<InterfaceAddress>{a};
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"10.0.0.1", 8}, {"1x2y3z4", 8},       {"1111111", 8}, {"1234.1.1.1", 4}, {"1.1.1", 4},
      {"1.1.1.1.", 4}, {"printer.local", 8}, {"host", 4},    {"a.1.1.1", 4},
  };
  for (const auto& [name, kind] : cases) {
    source.names["192.0.2.1"] = name;
    const auto result = listLocalAddresses(15, 4, source);
    // Must stop the test, because front() on an empty vector is undefined.
    ASSERT_FALSE(result.empty()) << name;
    EXPECT_EQ(result.front().kind, kind) << name;
  }
}

}  // namespace
}  // namespace vantrel
