#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "vqInterface/vqCore/discovery/DiscoveryRecords.hpp"

namespace vantrel {
namespace {

DiscoveredDevice device(const std::string& json) { return readDiscoveryDevice(boost::json::parse(json).as_object()); }
DiscoveredServer server(const std::string& json) { return readDiscoveryServer(boost::json::parse(json).as_object()); }

TEST(DiscoveryRecords, EmptyObjectsGiveDefaults) {
  const DiscoveredDevice d = device("{}");
  EXPECT_EQ(d.serial, "");
  EXPECT_TRUE(d.interfaces.empty());
  EXPECT_TRUE(d.isDisconnected());
  EXPECT_FALSE(d.available);
  EXPECT_EQ(d.statusFlags, 0);
  EXPECT_EQ(d.minServRev, -1);
  EXPECT_EQ(d.lastRefresh, 0);
  const DiscoveredServer s = server("{}");
  EXPECT_EQ(s.port, 0);
  EXPECT_TRUE(s.addresses.empty());
  EXPECT_TRUE(s.devices.empty());
  EXPECT_FALSE(s.isDataServer());
}

TEST(DiscoveryRecords, InterfacesCollapseAndSkipNone) {
  const DiscoveredDevice d = device(R"({"interfaces":["USB","PCIe","usb",7,"carrier pigeon"],"connected":"none"})");
  EXPECT_EQ(d.interfaces, (std::set<std::uint32_t>{1, 8, 16}));
  EXPECT_TRUE(d.isDisconnected());
  EXPECT_EQ(device(R"({"connected":"1GbE"})").connected, 2u);
  EXPECT_EQ(interfaceText(0), "");
  EXPECT_EQ(interfaceText(8), "PCIe");
}

TEST(DiscoveryRecords, OwnerAndStatusNormalisation) {
  EXPECT_EQ(device(R"({"owner":"NONE"})").owner, "");
  EXPECT_EQ(device(R"({"owner":"none "})").owner, "none ");
  EXPECT_EQ(device(R"({"owner":"alice"})").owner, "alice");
  EXPECT_EQ(device(R"({"status":"free"})").status, "Available");
  EXPECT_EQ(device(R"({"status":"Free"})").status, "Free");
  EXPECT_EQ(device(R"({"status":"busy"})").status, "busy");
}

TEST(DiscoveryRecords, FlagRule) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"true", false},   {"1", true},        {"0", false},       {"-3", true},     {R"("1")", true}, {R"("001")", true},
      {R"("+1")", true}, {R"("-1")", false}, {R"("1 ")", false}, {R"("")", false}, {"1.0", false},   {"null", false},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(device(std::string(R"({"available":)") + value + "}").available, expected) << value;
  }
}

TEST(DiscoveryRecords, IntegerRules) {
  const std::vector<std::pair<const char*, std::int32_t>> minServRev = {
      {"0", -1},       {R"("27000")", 27000}, {"27000", 27000}, {R"("4294967295")", -1}, {R"("4294967296")", -1},
      {R"(" 5")", -1}, {"5.0", -1},           {"true", -1},     {R"("-7")", -7},         {R"("+7")", 7},
      {R"("")", -1},
  };
  for (const auto& [value, expected] : minServRev) {
    EXPECT_EQ(device(std::string(R"({"minServRev":)") + value + "}").minServRev, expected) << value;
  }
  EXPECT_EQ(device(R"({"statusFlags":4294967297})").statusFlags, 1);
  EXPECT_EQ(device(R"({"statusFlags":"4294967297"})").statusFlags, 0);
  EXPECT_EQ(device(R"({"statusFlags":18446744073709551615})").statusFlags, 0);  // unsigned JSON kind
  EXPECT_EQ(device(R"({"lastRefresh":"-9000000000"})").lastRefresh, -9000000000LL);
  EXPECT_EQ(device(R"({"lastRefresh":9000000000})").lastRefresh, 9000000000LL);
  EXPECT_EQ(device(R"({"lastRefresh":"x"})").lastRefresh, 0);
}

TEST(DiscoveryRecords, PortRule) {
  const std::vector<std::pair<const char*, std::uint16_t>> cases = {
      {"8004", 8004}, {R"("8004")", 8004}, {"70000", 4464}, {R"("70000")", 0},
      {"8004.0", 0},  {R"("-1")", 65535},  {R"("80a")", 0}, {"[]", 0},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(server(std::string(R"({"port":)") + value + "}").port, expected) << value;
  }
}

TEST(DiscoveryRecords, ServerWithDevicesAndLists) {
  const DiscoveredServer s = server(
      R"({"uid":"u1","type":"DataServer","addresses":["10.0.0.1",3,"h"],"apiVersion":"6","serverVersion":"23.02",)"
      R"("minClientRev":"21000","devices":[{"serial":"DEV1","address":"x"},5,{"serial":"DEV2"}],"extra":1})");
  EXPECT_EQ(s.uid, "u1");
  EXPECT_TRUE(s.isDataServer());
  EXPECT_EQ(s.addresses, (std::vector<std::string>{"10.0.0.1", "", "h"}));
  EXPECT_EQ(s.apiVersion, 6);
  EXPECT_EQ(s.minClientRev, 21000);
  ASSERT_EQ(s.devices.size(), 2u);  // the non-object element carries nothing
  EXPECT_EQ(s.devices[0].address, "x");
  EXPECT_EQ(s.devices[1].serial, "DEV2");
  EXPECT_TRUE(server(R"({"devices":{"serial":"DEV1"}})").devices.empty());
  EXPECT_FALSE(server(R"({"type":"dataserverx"})").isDataServer());
}

}  // namespace
}  // namespace vantrel
