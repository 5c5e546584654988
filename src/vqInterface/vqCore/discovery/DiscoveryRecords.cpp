#include "vqInterface/vqCore/discovery/DiscoveryRecords.hpp"

#include <strings.h>

#include <boost/json.hpp>
#include <limits>
#include <optional>
#include <string_view>

#include "device/common/DeviceInterface.hpp"
#include "utils/AsciiText.hpp"

namespace vantrel {
namespace {

const boost::json::value* member(const boost::json::object& object, std::string_view key) {
  return object.if_contains(key);
}

std::string readText(const boost::json::object& object, std::string_view key) {
  const auto* value = member(object, key);
  if (value != nullptr && value->is_string()) return std::string(value->get_string());
  return {};
}

std::vector<std::string> readTextList(const boost::json::object& object, std::string_view key) {
  std::vector<std::string> list;
  const auto* value = member(object, key);
  if (value == nullptr || !value->is_array()) return list;
  for (const auto& element : value->get_array()) {
    list.push_back(element.is_string() ? std::string(element.get_string()) : std::string());
  }
  return list;
}

struct SignedDigits {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

// The whole text must be an optional sign followed by at least one decimal
// digit, and the digits must not exceed `limit`.
std::optional<SignedDigits> parseSignedDigits(std::string_view text, std::uint64_t limit, bool allowMinus = true) {
  SignedDigits result;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || (allowMinus && text[i] == '-'))) {
    result.negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (result.magnitude > (limit - digit) / 10) return std::nullopt;
    result.magnitude = result.magnitude * 10 + digit;
  }
  return result;
}

std::int32_t readInteger(const boost::json::object& object, std::string_view key, std::int32_t fallback) {
  const auto* value = member(object, key);
  if (value == nullptr) return fallback;
  if (value->is_int64()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value->get_int64()));
  if (value->is_string()) {
    const auto digits = parseSignedDigits(value->get_string(), std::numeric_limits<std::uint32_t>::max());
    if (!digits) return fallback;
    auto bits = static_cast<std::uint32_t>(digits->magnitude);
    if (digits->negative) bits = 0u - bits;
    return static_cast<std::int32_t>(bits);
  }
  return fallback;
}

std::int64_t readInteger64(const boost::json::object& object, std::string_view key) {
  const auto* value = member(object, key);
  if (value == nullptr) return 0;
  if (value->is_int64()) return value->get_int64();
  if (value->is_string()) {
    const auto digits = parseSignedDigits(value->get_string(), std::numeric_limits<std::uint64_t>::max());
    if (!digits) return 0;
    std::uint64_t bits = digits->magnitude;
    if (digits->negative) bits = 0u - bits;
    return static_cast<std::int64_t>(bits);
  }
  return 0;
}

std::uint16_t readPort(const boost::json::object& object, std::string_view key) {
  const auto* value = member(object, key);
  if (value == nullptr) return 0;
  if (value->is_int64()) return static_cast<std::uint16_t>(static_cast<std::uint64_t>(value->get_int64()));
  if (value->is_string()) {
    const auto digits = parseSignedDigits(value->get_string(), std::numeric_limits<std::uint16_t>::max());
    if (!digits) return 0;
    auto port = static_cast<std::uint16_t>(digits->magnitude);
    if (digits->negative) port = static_cast<std::uint16_t>(0u - port);
    return port;
  }
  return 0;
}

// True for a signed-integer member other than 0 and for the texts "1",
// "+1", "001", ...; a JSON boolean reads as false.
bool readFlag(const boost::json::object& object, std::string_view key) {
  const auto* value = member(object, key);
  if (value == nullptr) return false;
  if (value->is_int64()) return value->get_int64() != 0;
  if (value->is_string()) {
    std::string_view text = value->get_string();
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
    return text == "1";
  }
  return false;
}

template <class Record, class Reader>
std::vector<Record> readRecordList(const boost::json::object& object, std::string_view key, Reader reader) {
  std::vector<Record> list;
  const auto* value = member(object, key);
  if (value == nullptr || !value->is_array()) return list;
  for (const auto& element : value->get_array()) {
    // Elements other than objects carry nothing that could be read.
    if (element.is_object()) list.push_back(reader(element.get_object()));
  }
  return list;
}

}  // namespace

bool DiscoveredServer::isDataServer() const noexcept {
  static constexpr std::string_view expected = "dataserver";
  return equalsIgnoreAsciiCase(type, expected);
}

DiscoveredDevice readDiscoveryDevice(const boost::json::object& object) {
  DiscoveredDevice device;
  device.serial = readText(object, "serial");
  device.type = readText(object, "type");
  device.address = readText(object, "address");
  for (const auto& name : readTextList(object, "interfaces")) {
    const std::uint32_t value = toDeviceInterface(name);
    if (value != 0) device.interfaces.insert(value);
  }
  device.connected = toDeviceInterface(readText(object, "connected"));
  device.connectedServerUid = readText(object, "connectedServerUid");
  device.available = readFlag(object, "available");
  device.owner = readText(object, "owner");
  if (equalsIgnoreAsciiCase(device.owner, "none")) device.owner.clear();
  device.status = readText(object, "status");
  if (device.status == "free") device.status = "Available";
  device.statusFlags = readInteger(object, "statusFlags", 0);
  device.options = readText(object, "options");
  device.firmwareRev = readInteger(object, "firmwareRev", 0);
  device.minServRev = readInteger(object, "minServRev", 0);
  if (device.minServRev == 0) device.minServRev = -1;
  device.vqComVersion = readInteger(object, "vqComVersion", 0);
  device.lastRefresh = readInteger64(object, "lastRefresh");
  return device;
}

DiscoveredServer readDiscoveryServer(const boost::json::object& object) {
  DiscoveredServer server;
  server.uid = readText(object, "uid");
  server.type = readText(object, "type");
  server.addresses = readTextList(object, "addresses");
  server.port = readPort(object, "port");
  server.apiVersion = readInteger(object, "apiVersion", 0);
  server.serverVersion = readText(object, "serverVersion");
  server.minClientRev = readInteger(object, "minClientRev", 0);
  server.devices = readRecordList<DiscoveredDevice>(object, "devices", readDiscoveryDevice);
  return server;
}

std::string interfaceText(std::uint32_t flags) {
  if (flags == 0) return {};
  return deviceInterfaceToString(flags);
}

}  // namespace vantrel
