/*
 * Builds the JSON text of a discovery request and turns received datagrams into device and server
 * records within the limits of a scan. A datagram passes through a line feed repair, the JSON
 * parser and a check of its kind and id before its records are read. One DiscoveryScanBudget is
 * shared by the datagrams of a scan, so the order of the calls to takeDiscoveryAnswer decides
 * which records still fit. The records of one datagram gather in a local set and reach the
 * caller's vectors together at the end.
 */
#include "vqInterface/vqCore/discovery/DiscoveryMessages.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <exception>

#include "logging/Logging.hpp"

namespace vantrel {
namespace {

// Indexed by the DiscoveryRequestKind value, so the order must follow the enum and a new kind
// needs its text here; both lookups below rely on it.
constexpr std::string_view kindTexts[] = {"", "vq-discovery-request", "vq-discovery-answer", "vq-discovery-identify"};

// Base-10 text with leading white space and an optional sign, read up to the
// first non-digit; anything else, and values beyond 32 bits, read as 0.
std::int32_t readVersionText(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  // Only text counts: "3" and " 3.1" read as 3, while the JSON number 3 reads as 0, just like a
  // missing member.
  if (value == nullptr || !value->is_string()) return 0;
  const std::string text(value->get_string());
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would reject good text. Where long has 64 bits, 5000000000 raises no ERANGE and is caught
  // by the 32-bit comparison instead.
  errno = 0;
  const long parsed = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return 0;
  return static_cast<std::int32_t>(parsed);
}

// Missing members and members of the wrong type leave the defaults, so an incomplete object is no
// error here. The contents field is not read and stays 0; takeDiscoveryAnswer goes by the contents
// of the request.
DiscoveryMessage readEnvelope(const boost::json::object& object) {
  DiscoveryMessage message;
  const auto* request = object.if_contains("request");
  message.kind = (request != nullptr && request->is_string()) ? discoveryKindFromText(request->get_string())
                                                              : DISCOVERY_KIND_UNKNOWN;
  message.version = readVersionText(object, "version");
  const auto* id = object.if_contains("id");
  if (id != nullptr && id->is_string()) message.id = std::string(id->get_string());
  message.minDiscoveryVersion = readVersionText(object, "minDiscoveryVersion");
  const auto* origin = object.if_contains("origin");
  if (origin != nullptr && origin->is_string()) message.origin = std::string(origin->get_string());
  return message;
}

// Each device is checked before it is read and charged once read, so that
// an answer never holds more than what is kept of it.
class ChargedDevices final : public DiscoveredDeviceFilter {
 public:
  explicit ChargedDevices(DiscoveryScanBudget& budget) : budget_(budget) {}
  bool admitSerial(std::string_view serial) override {
    // The id is checked before the limits, so a device with an unusable serial counts in
    // droppedDeviceIds even when the budget is already exhausted.
    if (!isDiscoveryDeviceId(serial)) {
      ++budget_.droppedDeviceIds;
      return false;
    }
    if (budget_.exhausted()) {
      ++budget_.droppedRecords;
      return false;
    }
    return true;
  }
  // take counts a refusal itself, so callers just skip the device.
  bool keep(const DiscoveredDevice& device) override { return budget_.take(heldBytes(device)); }

 private:
  DiscoveryScanBudget& budget_;
};

}  // namespace

std::string_view discoveryKindText(std::int32_t kind) {
  // Keeps the index inside kindTexts for values that are no enumerator.
  if (kind < DISCOVERY_KIND_REQUEST || kind > DISCOVERY_KIND_IDENTIFY) return kindTexts[0];
  return kindTexts[kind];
}

std::int32_t discoveryKindFromText(std::string_view text) {
  for (std::int32_t kind = DISCOVERY_KIND_REQUEST; kind <= DISCOVERY_KIND_IDENTIFY; ++kind) {
    if (text == kindTexts[kind]) return kind;
  }
  return DISCOVERY_KIND_UNKNOWN;
}

std::string serializeDiscoveryRequest(const DiscoveryRequest& request) {
  // boost::json::object keeps insertion order, which fixes the member order.
  boost::json::object object;
  object["request"] = discoveryKindText(request.kind);
  // Versions travel as text, the form readVersionText accepts.
  object["version"] = std::to_string(request.version);
  object["id"] = request.id;
  if (request.minDiscoveryVersion != 0) object["minDiscoveryVersion"] = std::to_string(request.minDiscoveryVersion);
  // Empty ids are left out, but the member itself is still written. With both contents bits set,
  // device ids {"", "a"} and no server ids give "devices":["a"],"servers":[].
  const auto nonEmpty = [](const std::vector<std::string>& texts) {
    boost::json::array array;
    for (const auto& text : texts) {
      if (!text.empty()) array.emplace_back(text);
    }
    return array;
  };
  if ((request.contents & DISCOVERY_CONTENTS_DEVICES) != 0) object["devices"] = nonEmpty(request.deviceIds);
  if ((request.contents & DISCOVERY_CONTENTS_SERVERS) != 0) object["servers"] = nonEmpty(request.serverIds);
  return boost::json::serialize(object);
}

std::string repairDiscoveryNewlines(std::string_view text) {
  std::string repaired;
  repaired.reserve(text.size());
  std::size_t position = 0;
  // Each round copies the text before a quoted run unchanged and then the run with its line feeds
  // escaped. Line feeds between runs stay, since JSON allows them there as white space. Without a
  // further pair of quotes the loop ends with position at the first character not yet copied, and
  // the append after it takes the rest.
  while (position < text.size()) {
    const std::size_t open = text.find('"', position);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) break;
    repaired.append(text.substr(position, open - position));
    for (std::size_t i = open; i <= close; ++i) {
      if (text[i] == '\n') {
        repaired += "\\n";
      } else {
        repaired += text[i];
      }
    }
    position = close + 1;
  }
  repaired.append(text.substr(position));
  return repaired;
}

bool isWellFormedIpAddress(const std::string& text) {
  // Sized for the longer IPv6 form, which also leaves room for the four bytes of an IPv4 address.
  unsigned char buffer[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool DiscoveryScanBudget::take(std::size_t bytes) noexcept {
  // heldBytes can already be above the limit, because a server's own bytes are added without a
  // check; the min keeps the unsigned subtraction from wrapping. With 8388608 allowed and 8388000
  // held, 608 bytes are left: a record of 700 is dropped, yet a later one of 600 still fits.
  if (records >= maxRecords || bytes > maxHeldBytes - std::min(heldBytes, maxHeldBytes)) {
    ++droppedRecords;
    return false;
  }
  ++records;
  heldBytes += bytes;
  return true;
}

void DiscoveryScanBudget::report() const {
  if (droppedDeviceIds != 0) {
    LogRecord(logging::warning) << "Dropped " << droppedDeviceIds
                                << " discovered devices whose serial is empty or holds control characters";
  }
  if (droppedRecords != 0 || droppedDatagrams != 0 || notAnswers != 0) {
    LogRecord(logging::warning) << "Discovery answers dropped: kept " << records << " records (" << heldBytes
                                << " bytes), dropped " << droppedRecords << " further records, " << droppedDatagrams
                                << " further datagrams (beyond what a scan keeps) and " << notAnswers
                                << " datagrams that were no answer to this scan";
  }
}

void takeDiscoveryAnswer(const std::string& datagram, const std::string& sender, const DiscoveryRequest& request,
                         DiscoveryScanBudget& budget, DiscoveryAnswerRecords& records) {
  if (budget.exhausted()) {
    // Nothing more could be kept; reading would only cost time.
    ++budget.droppedDatagrams;
    return;
  }
  try {
    boost::json::parse_options options;
    // Deeper nesting is a parse error. The deepest path read here has six levels: answer, servers,
    // server, devices, device, interfaces.
    options.max_depth = 32;
    boost::system::error_code error;
    // The parsed answer lives only while it is read: its values come from
    // one arena, freed whole, instead of one allocation each.
    boost::json::monotonic_resource arena;
    // The value must not outlive the arena, which is why the arena is declared first and so
    // destroyed last.
    const boost::json::value value =
        boost::json::parse(repairDiscoveryNewlines(datagram), error, boost::json::storage_ptr(&arena), options);
    // Syntax errors join the other failures in the catch block, so they are logged and counted in
    // one place.
    if (error) throw std::runtime_error(error.message());
    if (!value.is_object()) throw std::runtime_error("the answer is not a JSON object");
    const auto& object = value.get_object();

    DiscoveryMessage envelope = readEnvelope(object);
    // Answers of another kind or to another scan are not read further, so
    // they cost no records.
    if (envelope.kind != DISCOVERY_KIND_ANSWER || envelope.id != request.id) {
      ++budget.notAnswers;
      return;
    }

    // The origin is where clients will connect to. A data server could put
    // anything there, so only a numeric address replaces the address the
    // answer came from.
    std::string origin = sender;
    if (!envelope.origin.empty()) {
      if (isWellFormedIpAddress(envelope.origin)) {
        origin = envelope.origin;
      } else {
        LogRecord(logging::warning) << "Ignoring discovery answer origin '" << envelope.origin
                                    << "' that is no IP address; using the sender address " << sender;
      }
    }

    // This only affects the log; the records of every version are read alike. A missing version
    // reads as 0 and so lands in the first branch.
    if (envelope.version <= 2) {
      LogRecord(logging::debug) << "Discovery answer sent by an outdated server";
    } else if (envelope.version >= 4) {
      LogRecord(logging::debug) << "Discovery answer sent by a newer server. Please upgrade client.";
    }

    ChargedDevices keep(budget);
    // Numbering starts at 1. Servers from the same datagram share the number, which tells them
    // apart from those of other answers.
    const std::uint32_t answer = ++budget.answers;
    // Appended only once the whole answer is read: a failure skips it whole.
    DiscoveryAnswerRecords taken;
    if ((request.contents & DISCOVERY_CONTENTS_DEVICES) != 0) {
      if (const auto* devices = object.if_contains("devices"); devices != nullptr && devices->is_array()) {
        for (const auto& element : devices->get_array()) {
          if (!element.is_object()) continue;
          const auto& deviceObject = element.get_object();
          const auto* serial = deviceObject.if_contains("serial");
          // A missing serial or one that is no string is passed as empty text, which admitSerial
          // refuses, so the device is not read at all.
          if (!keep.admitSerial(serial != nullptr && serial->is_string() ? std::string_view(serial->get_string())
                                                                         : std::string_view())) {
            continue;
          }
          DiscoveredDevice device = readDiscoveryDevice(deviceObject);
          // Must come before the charge, so that heldBytes measures the device as it will be
          // stored.
          device.setAddress(origin);
          if (!keep.keep(device)) continue;
          taken.devices.push_back(std::move(device));
        }
      }
    }
    if ((request.contents & DISCOVERY_CONTENTS_SERVERS) != 0) {
      if (const auto* servers = object.if_contains("servers"); servers != nullptr && servers->is_array()) {
        for (const auto& element : servers->get_array()) {
          if (!element.is_object()) continue;
          // A server that takes the last free record is kept, but its devices are then refused: at
          // 16383 of 16384 records the server becomes number 16384 and admitSerial finds the
          // budget exhausted.
          if (budget.exhausted()) {
            ++budget.droppedRecords;
            continue;
          }
          // The server's own record is reserved before its devices are
          // read; its texts are bounded by the datagram.
          ++budget.records;
          DiscoveredServer server = readDiscoveryServer(element.get_object(), keep);
          // Replaces whatever address list the server sent with the one origin chosen above.
          server.addresses.assign(1, origin);
          server.answer = answer;
          // Added without a limit check because the record was already accepted. It may overshoot
          // maxHeldBytes, after which exhausted() stops further records. The devices were charged
          // one by one through the filter.
          budget.heldBytes += heldBytesWithoutDevices(server);
          taken.servers.push_back(std::move(server));
        }
      }
    }
    records.devices.insert(records.devices.end(), std::make_move_iterator(taken.devices.begin()),
                           std::make_move_iterator(taken.devices.end()));
    records.servers.insert(records.servers.end(), std::make_move_iterator(taken.servers.begin()),
                           std::make_move_iterator(taken.servers.end()));
  } catch (const std::exception& failure) {
    ++budget.notAnswers;
    LogRecord(logging::error) << "Error parsing discovery JSON: " << failure.what();
  }
}

}  // namespace vantrel
