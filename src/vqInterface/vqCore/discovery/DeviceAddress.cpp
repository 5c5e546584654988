/*
 * Turns the text of a device address into flags and fields by trying three patterns from the
 * narrowest to the widest: dotted number, device name, any host. The first pattern that matches
 * decides, and a text that breaks a rule of that form is an error instead of being handed to the
 * next. The flags tell the caller which fields were really given, since a zero or empty field
 * alone does not. The host name check walks the labels by hand and then reuses the device pattern,
 * so both entry points agree on what a device name is.
 */
#include "vqInterface/vqCore/discovery/DeviceAddress.hpp"

#include <strings.h>

#include <algorithm>
#include <array>
#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>
#include <string_view>
#include <utility>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "nodes/common/DeviceFamily.hpp"
#include "utils/AsciiText.hpp"
#include "utils/ClassicRegex.hpp"

namespace vantrel {
namespace {

constexpr std::int32_t addressErrorCode = result_code::kDeviceNotFound;
constexpr std::size_t kMaxHostNameLength = 253;
constexpr std::size_t kMaxHostLabelLength = 63;

constexpr bool isHostNameLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Being noreturn lets parseDeviceAddress end in this call without a return value.
[[noreturn]] void throwAddressError(const char* text) { VQ_THROW(VQAPIException(text, addressErrorCode)); }

// The pattern is built on first use and never destroyed, so it stays usable while other static
// objects are torn down. The two below do the same.
const boost::regex& ipPattern() {
  static const auto& pattern = *new const boost::regex(
      classicRegex<boost::regex>(R"(^(?<ip>(?:[0-9]{1,3}\.){3}[0-9]{1,3})(?::(?<port>[0-9]+))?$)"));
  return pattern;
}

// Ignores letter case, so "DEV8123" matches too. The domain group starts at the first dot and
// stops before a colon, which keeps the port out of it.
const boost::regex& devicePattern() {
  static const auto& pattern = *new const boost::regex(classicRegex<boost::regex>(
      R"(^(?<prefix>(tq2-|vrx-|nk-|kpgen-|xls-|cqrt-|xlsbkk-|zrg-))?(?<dev>(dev))(?<serial>([0-9]+))(?<domain>(\.[^:]*))?(?::(?<port>([0-9]+)))?$)",
      boost::regex::perl | boost::regex::icase));
  return pattern;
}

const boost::regex& hostPattern() {
  static const auto& pattern = *new const boost::regex(classicRegex<boost::regex>(
      R"(^(?<host>([^:]+))(?::(?<port>([0-9]+)))?$)", boost::regex::perl | boost::regex::icase));
  return pattern;
}

// The only prefix the device pattern admits that is missing from this table is "vrx-", so the
// fallthrough stands for it. A prefix added to the pattern needs an entry here, or it would be
// taken for that family.
std::uint32_t familyFromPrefix(const std::string& prefix) {
  static const std::array<std::pair<const char*, std::uint32_t>, 7> prefixes = {{
      {"nk-", DEVICE_FAMILY_NK},
      {"kpgen-", DEVICE_FAMILY_KPGEN},
      {"tq2-", DEVICE_FAMILY_TQ2},
      {"xls-", DEVICE_FAMILY_XLS},
      {"cqrt-", DEVICE_FAMILY_CQRT},
      {"xlsbkk-", DEVICE_FAMILY_XLS_ACCESSORY},
      {"zrg-", DEVICE_FAMILY_ZRG},
  }};
  for (const auto& [text, family] : prefixes) {
    if (equalsIgnoreAsciiCase(prefix, text)) return family;
  }
  return DEVICE_FAMILY_VRX;
}

}  // namespace

// The tests run in order and the first that accepts the serial decides.
std::uint32_t discovery_detail::deviceFamilyFromSerial(std::uint32_t serial) {
  if (isTq2Serial(serial)) return DEVICE_FAMILY_TQ2;
  if (isVrxSerial(serial)) return DEVICE_FAMILY_VRX;
  if (isNkSerial(serial)) return DEVICE_FAMILY_NK;
  if (isKpgenSerial(serial)) return DEVICE_FAMILY_KPGEN;
  if (isCqrtSerial(serial)) return DEVICE_FAMILY_CQRT;
  if (isXlsSerial(serial)) return DEVICE_FAMILY_XLS;
  if (isXlsbkkSerial(serial)) return DEVICE_FAMILY_XLS_ACCESSORY;
  if (isZrgSerial(serial)) return DEVICE_FAMILY_ZRG;
  return 0;
}

DeviceAddressInfo parseDeviceAddress(const std::string& address) {
  DeviceAddressInfo info;
  boost::smatch match;
  if (boost::regex_match(address, match, ipPattern())) {
    if (!match["port"].matched) throwAddressError("Plain IP should be provided with explicit port number.");
    info.flags = HostKnown | PortKnown;
    info.host = match["ip"].str();
    info.port = boost::lexical_cast<std::uint16_t>(match["port"].str());
    return info;
  }
  if (boost::regex_match(address, match, devicePattern())) {
    if (match["dev"].length() == 0 || match["serial"].length() == 0) {
      throwAddressError("Illegal match for device serial string.");
    }
    info.flags = FamilyKnown | SerialKnown;
    info.serial = boost::lexical_cast<std::uint32_t>(match["serial"].str());
    // A prefix settles the family even if the serial range says otherwise; the range is consulted
    // only for bare ids.
    const bool prefixed = match["prefix"].matched;
    if (prefixed) {
      info.family = familyFromPrefix(match["prefix"].str());
    } else {
      info.family = discovery_detail::deviceFamilyFromSerial(info.serial);
      // A serial outside the ranges is still accepted, but FamilyKnown is dropped so that nobody
      // relies on the zero family.
      if (info.family == 0) info.flags = SerialKnown;
    }
    if (match["domain"].matched) {
      if (!prefixed) throwAddressError("Use prefixed device name (e.g. 'nk-devNNN') in hostname context.");
      info.flags |= HostKnown;
      // Rebuilt from the groups to leave out the port, in the letter case the user typed.
      // "kpgen-dev8123.local:8004" gives this host without ":8004", serial 8123, port 8004 and
      // flags 1 + 2 + 4 + 8 = 15.
      info.host = match["prefix"].str() + match["dev"].str() + match["serial"].str() + match["domain"].str();
    }
    if (match["port"].matched) {
      info.flags |= PortKnown;
      info.port = boost::lexical_cast<std::uint16_t>(match["port"].str());
    }
    return info;
  }
  // Has to come last, because it accepts nearly anything without a colon, device ids included.
  if (boost::regex_match(address, match, hostPattern())) {
    if (match["host"].length() == 0) throwAddressError("Illegal match for device host string.");
    info.flags = HostKnown;
    info.host = match["host"].str();
    if (match["port"].matched) {
      LogRecord(logging::debug) << "Port is specified. Will force port.";
      info.flags |= PortKnown;
      info.port = boost::lexical_cast<std::uint16_t>(match["port"].str());
    }
    return info;
  }
  // Reached by an empty text and by texts with more than one colon, which none of the patterns
  // accept.
  throwAddressError("No valid device serial string.");
}

bool isDeviceHostName(const std::string& text) {
  // RFC 1123: labels of letters, digits and hyphens, 1 to 63 characters with
  // no hyphen at either end, joined by dots, at most 253 characters in all.
  // A name whose last label is all digits would read as a dotted number.
  if (text.empty() || text.size() > kMaxHostNameLength) return false;
  bool lastLabelDigits = false;
  // The bound includes text.size() so that a trailing dot yields a last, empty label and is
  // refused: for "a." the second round starts at 2, equal to the size. For "a.b" the starts are 0
  // and 2, and the next one, 4, ends the loop.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('.', start), text.size());
    const std::string_view label = std::string_view(text).substr(start, end - start);
    if (label.empty() || label.size() > kMaxHostLabelLength || label.front() == '-' || label.back() == '-') {
      return false;
    }
    lastLabelDigits = true;
    for (const char c : label) {
      const bool digit = isAsciiDigit(c);
      if (!digit && c != '-' && !isHostNameLetter(c)) return false;
      lastLabelDigits = lastLabelDigits && digit;
    }
    start = end + 1;
  }
  if (lastLabelDigits) return false;
  // A device id names a device, not a host; a device name is a host name
  // only with its family prefix and a domain.
  boost::smatch match;
  if (boost::regex_match(text, match, devicePattern())) return match["prefix"].matched && match["domain"].matched;
  return true;
}

}  // namespace vantrel
