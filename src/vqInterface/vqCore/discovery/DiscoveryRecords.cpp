/*
 * Converts the JSON objects of discovery answers into device and server records, and estimates the
 * memory those records hold. The small readers at the top tolerate missing members and wrong types
 * by returning a default, so the record readers need no error path of their own. A server's
 * devices pass a DiscoveredDeviceFilter twice, by serial before they are read and as a whole
 * afterwards, which lets a caller apply limits. The byte estimates serve such limits and leave a
 * server's devices out, so that those can be charged separately.
 */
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

// Elements that are no strings become empty texts instead of being skipped, so positions and
// length match the JSON array.
std::vector<std::string> readTextList(const boost::json::object& object, std::string_view key) {
  std::vector<std::string> list;
  const auto* value = member(object, key);
  if (value == nullptr || !value->is_array()) return list;
  for (const auto& element : value->get_array()) {
    list.push_back(element.is_string() ? std::string(element.get_string()) : std::string());
  }
  return list;
}

// The sign is kept apart so that the magnitude can use the full unsigned range; the callers apply
// it in the width they need.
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
  // Refuses empty text and a lone sign.
  if (i == text.size()) return std::nullopt;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests the limit before multiplying, so the product cannot overflow. For a limit of 65535 and
    // magnitude 6553, the digit 5 passes, as (65535 - 5) / 10 is 6553, while the digit 6 gives
    // 6552 and is refused. The limit must be at least 9, or the subtraction would wrap.
    if (result.magnitude > (limit - digit) / 10) return std::nullopt;
    result.magnitude = result.magnitude * 10 + digit;
  }
  return result;
}

// Numbers keep their low 32 bits, so 4294967295 reads as -1. Text may reach the same unsigned
// maximum; longer values and malformed text give the fallback.
std::int32_t readInteger(const boost::json::object& object, std::string_view key, std::int32_t fallback) {
  const auto* value = member(object, key);
  if (value == nullptr) return fallback;
  if (value->is_int64()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value->get_int64()));
  if (value->is_string()) {
    const auto digits = parseSignedDigits(value->get_string(), std::numeric_limits<std::uint32_t>::max());
    if (!digits) return fallback;
    auto bits = static_cast<std::uint32_t>(digits->magnitude);
    // Negates in unsigned arithmetic, where wrapping is defined: "-1" becomes 4294967295 and then
    // -1 as a signed value.
    if (digits->negative) bits = 0u - bits;
    return static_cast<std::int32_t>(bits);
  }
  return fallback;
}

std::int64_t readInteger64(const boost::json::object& object, std::string_view key) {
  const auto* value = member(object, key);
  if (value == nullptr) return 0;
  // The parser stores integers above the signed 64-bit range as unsigned, and those read as 0
  // here; as text they are accepted and keep their bits.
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
  // A number is reduced to its low 16 bits, whereas text above 65535 is refused and reads as 0.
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
    // Strips one plus sign and then leading zeros down to the last character: "+001" becomes "1"
    // and is true, "000" becomes "0" and is false. Text "2" is false although the number 2 is
    // true.
    std::string_view text = value->get_string();
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
    return text == "1";
  }
  return false;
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
    // A name that maps to 0 is skipped, and the set folds repeated names into one entry.
    const std::uint32_t value = toDeviceInterface(name);
    if (value != 0) device.interfaces.insert(value);
  }
  device.connected = toDeviceInterface(readText(object, "connected"));
  device.connectedServerUid = readText(object, "connectedServerUid");
  device.available = readFlag(object, "available");
  device.owner = readText(object, "owner");
  // "none" in any case becomes empty text, so a device without an owner has one form whether the
  // server wrote the word or left the member out.
  if (equalsIgnoreAsciiCase(device.owner, "none")) device.owner.clear();
  device.status = readText(object, "status");
  // Unlike the owner, this matches the exact lower-case word; other texts are kept as sent.
  if (device.status == "free") device.status = "Available";
  device.statusFlags = readInteger(object, "statusFlags", 0);
  device.options = readText(object, "options");
  device.firmwareRev = readInteger(object, "firmwareRev", 0);
  device.minServRev = readInteger(object, "minServRev", 0);
  // Absent, unreadable and zero revisions all end up as -1, so later code cannot tell them apart.
  if (device.minServRev == 0) device.minServRev = -1;
  device.vqComVersion = readInteger(object, "vqComVersion", 0);
  device.lastRefresh = readInteger64(object, "lastRefresh");
  return device;
}

namespace {

// Lets the overload without a filter share the reading code; even devices without a serial are
// kept.
class KeepEveryDevice final : public DiscoveredDeviceFilter {
 public:
  bool admitSerial(std::string_view) override { return true; }
  bool keep(const DiscoveredDevice&) override { return true; }
};

}  // namespace

DiscoveredServer readDiscoveryServer(const boost::json::object& object) {
  KeepEveryDevice every;
  return readDiscoveryServer(object, every);
}

DiscoveredServer readDiscoveryServer(const boost::json::object& object, DiscoveredDeviceFilter& filter) {
  DiscoveredServer server;
  server.uid = readText(object, "uid");
  server.type = readText(object, "type");
  server.addresses = readTextList(object, "addresses");
  server.port = readPort(object, "port");
  server.apiVersion = readInteger(object, "apiVersion", 0);
  server.serverVersion = readText(object, "serverVersion");
  server.minClientRev = readInteger(object, "minClientRev", 0);
  if (const auto* devices = member(object, "devices"); devices != nullptr && devices->is_array()) {
    for (const auto& element : devices->get_array()) {
      // Elements other than objects carry nothing that could be read.
      if (!element.is_object()) continue;
      const auto& deviceObject = element.get_object();
      const auto* serial = member(deviceObject, "serial");
      // The serial is offered as a view into the JSON, so a refused device costs no copying of its
      // texts.
      if (!filter.admitSerial(serial != nullptr && serial->is_string() ? std::string_view(serial->get_string())
                                                                       : std::string_view())) {
        continue;
      }
      DiscoveredDevice device = readDiscoveryDevice(deviceObject);
      // The second check needs the finished record, since its size is known only now. A refused
      // device is dropped while the server and its other devices stay.
      if (filter.keep(device)) server.devices.push_back(std::move(device));
    }
  }
  return server;
}

bool isDiscoveryDeviceId(std::string_view serial) noexcept {
  if (serial.empty()) return false;
  for (const char c : serial) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text would be negative and look like
    // control characters; unsigned, 0xC3 is 195 and passes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

namespace {

// A set node holds its value beside three links and a colour.
constexpr std::size_t setNodeBytes = 4 * sizeof(void*) + sizeof(std::uint32_t);

// Capacity is what the string has reserved, which may exceed its length; the extra byte is the
// terminator. Short texts stored inside the string object are counted as well, so the estimate
// leans high.
std::size_t textBytes(const std::string& text) noexcept { return text.capacity() + 1; }

}  // namespace

std::size_t heldBytes(const DiscoveredDevice& device) noexcept {
  return sizeof(DiscoveredDevice) + textBytes(device.serial) + textBytes(device.type) + textBytes(device.address) +
         textBytes(device.connectedServerUid) + textBytes(device.owner) + textBytes(device.status) +
         textBytes(device.options) + device.interfaces.size() * setNodeBytes;
}

std::size_t heldBytesWithoutDevices(const DiscoveredServer& server) noexcept {
  std::size_t bytes = sizeof(DiscoveredServer) + textBytes(server.uid) + textBytes(server.type) +
                      textBytes(server.serverVersion) + server.addresses.capacity() * sizeof(std::string);
  for (const auto& address : server.addresses) bytes += textBytes(address);
  return bytes;
}

// No flags give empty text without asking deviceInterfaceToString.
std::string interfaceText(std::uint32_t flags) {
  if (flags == 0) return {};
  return deviceInterfaceToString(flags);
}

}  // namespace vantrel
