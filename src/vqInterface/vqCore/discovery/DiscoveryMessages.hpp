// The messages of multicast discovery: the request a client sends and the
// answers data servers send back, both as compact JSON objects in one UDP
// datagram each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vqInterface/vqCore/discovery/DiscoveryRecords.hpp"

namespace vantrel {

enum DiscoveryRequestKind : std::int32_t {
  DISCOVERY_KIND_UNKNOWN = 0,
  DISCOVERY_KIND_REQUEST = 1,   // "vq-discovery-request"
  DISCOVERY_KIND_ANSWER = 2,    // "vq-discovery-answer"
  DISCOVERY_KIND_IDENTIFY = 3,  // "vq-discovery-identify"
};

// What a request asks for and what is taken from its answers.
enum DiscoveryContents : std::uint32_t {
  DISCOVERY_CONTENTS_DEVICES = 1,
  DISCOVERY_CONTENTS_SERVERS = 2,
};

// The protocol version this client speaks.
inline constexpr std::int32_t discoveryProtocolVersion = 3;

struct DiscoveryMessage {
  std::int32_t kind = DISCOVERY_KIND_UNKNOWN;
  std::int32_t version = 0;
  std::string id;
  std::int32_t minDiscoveryVersion = 0;  // 0: absent
  std::string origin;                    // empty: absent
  std::uint32_t contents = 0;
};

struct DiscoveryRequest : DiscoveryMessage {
  std::vector<std::string> deviceIds;
  std::vector<std::string> serverIds;
};

struct DiscoveryAnswer : DiscoveryMessage {
  std::vector<DiscoveredDevice> devices;
  std::vector<DiscoveredServer> servers;
};

// The text of a kind; empty for an unknown kind.
std::string_view discoveryKindText(std::int32_t kind);
std::int32_t discoveryKindFromText(std::string_view text);

// The compact JSON text of a request datagram.
std::string serializeDiscoveryRequest(const DiscoveryRequest& request);

// Some data servers put raw line feeds into string values; they are escaped
// so that the answer parses as JSON. Every run from a double quote to the
// next one has its line feeds replaced by the two characters "\n".
std::string repairDiscoveryNewlines(std::string_view text);

// True when the text is a numeric IPv4 or IPv6 address.
bool isWellFormedIpAddress(const std::string& text);

// The records of a set of received datagrams, as taken into a scan's results.
struct DiscoveryAnswerRecords {
  std::vector<DiscoveredDevice> devices;
  std::vector<DiscoveredServer> servers;
};

// The bytes of one received datagram that are read; a longer one arrives
// cut to this size.
inline constexpr std::size_t discoveryDatagramBytes = 4096;

// What one scan keeps of its answers at most: records (servers and the
// devices they list, and devices of the top level, together) and the bytes
// they hold (heldBytes). Answers come from anyone on the network, so the
// records of datagrams of a few KB must not grow without bound. The record
// limit holds a network of 500 data servers of 8 devices each that answer
// on all three ports (13,500 records); the bytes stay the tighter bound for
// records of long texts.
inline constexpr std::size_t discoveryMaxRecords = 16384;
inline constexpr std::size_t discoveryMaxHeldBytes = std::size_t{8} << 20;

// The text of the datagrams one scan keeps from its sockets at most, taken
// as they arrive; what arrives beyond it is dropped at once. It bounds what
// a scan holds and reads whatever the number of its sockets, and holds the
// answers of 500 data servers on all three ports.
inline constexpr std::size_t discoveryMaxReceivedBytes = std::size_t{8} << 20;

// The datagrams one discovery socket keeps of a scan at most, counted as
// they arrive, whatever they hold (datagrams that cannot be an answer, not
// beginning with "{", are not kept and do not count); what arrives beyond
// is dropped at once.
inline constexpr std::size_t discoveryMaxDatagramsPerSocket = 1024;

// The answers a discovery socket holds when they arrive at once: every data
// server of a network answers the same request at the same moment, and a
// socket is read only between the scan's polls. The system keeps one
// datagram of up to discoveryDatagramBytes in an allocation of up to twice
// that size beside its bookkeeping, so a socket asks for room for this many
// of those.
inline constexpr std::size_t discoveryBurstAnswers = 500;
inline constexpr std::size_t discoverySystemBytesPerDatagram = 2 * discoveryDatagramBytes + 1024;
inline constexpr std::size_t discoveryReceiveBufferBytes = discoveryBurstAnswers * discoverySystemBytesPerDatagram;

// The accounting of one scan: what was taken and what was dropped. One
// object is handed to every answer of the scan, in the order the answers
// arrived over all sockets of the scan, so that the earliest answers are
// the ones kept whatever socket or network they came through.
struct DiscoveryScanBudget {
  std::size_t maxRecords = discoveryMaxRecords;
  std::size_t maxHeldBytes = discoveryMaxHeldBytes;
  std::size_t records = 0;
  std::size_t heldBytes = 0;
  std::uint32_t answers = 0;         // answers taken; numbers DiscoveredServer::answer
  std::size_t droppedRecords = 0;    // beyond the limits, in answers that were read
  std::size_t droppedDatagrams = 0;  // not read at all: beyond the limits, or not kept as they arrived
  std::size_t notAnswers = 0;        // datagrams that were no answer to the scan (unreadable, of another
                                     // kind or scan, or not kept for that as they arrived)
  std::size_t droppedDeviceIds = 0;  // devices whose serial is no device id

  bool exhausted() const noexcept { return records >= maxRecords || heldBytes >= maxHeldBytes; }
  // Charges one record of `bytes`; false (and counted as dropped) when it
  // does not fit any more.
  bool take(std::size_t bytes) noexcept;
  // Logs what was dropped, once, the datagrams that were no answer
  // included; nothing when nothing was.
  void report() const;
};

// Reads one received datagram (the sender's address as text, no port) that
// may answer `request` and appends its records to `records`, as far as
// `budget` allows. Datagrams of another kind or for another scan are
// skipped and counted; unreadable ones are logged, skipped and counted;
// devices whose serial is no device id are dropped and counted. Never
// throws for content.
void takeDiscoveryAnswer(const std::string& datagram, const std::string& sender, const DiscoveryRequest& request,
                         DiscoveryScanBudget& budget, DiscoveryAnswerRecords& records);

}  // namespace vantrel
