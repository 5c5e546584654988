// A hostile discovery responder of the tests' own, beside the simulated data
// server: it answers a scan with whatever datagrams a test makes, from a
// loopback socket of its own, to every socket that asked the simulated
// responder. Also the answers such a responder sends: large answers of many
// devices, answers that name only a server, duplicates of a genuine device.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DiscoveryTestSupport.hpp"
#include "sim/discovery/DiscoveryFloods.hpp"
#include "sim/discovery/DiscoveryResponder.hpp"
#include "vqInterface/vqCore/discovery/DiscoveryContext.hpp"

namespace vantrel::test {

// The scan id of a request text ("id":"..."); ids hold no quotes.
inline std::string requestId(const std::string& text) {
  const std::string key = "\"id\":\"";
  const auto begin = text.find(key);
  if (begin == std::string::npos) return {};
  const auto end = text.find('"', begin + key.size());
  return end == std::string::npos ? std::string() : text.substr(begin + key.size(), end - begin - key.size());
}

class HostileSender {
 public:
  // A socket of its own, bound to `bindAddress` when one is given (its
  // answers then come from that address).
  explicit HostileSender(const std::string& bindAddress = "") : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("no socket for the hostile responder");
    if (bindAddress.empty()) return;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, bindAddress.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      throw std::runtime_error("the hostile responder cannot bind to " + bindAddress);
    }
  }
  ~HostileSender() { ::close(fd_); }
  HostileSender(const HostileSender&) = delete;
  HostileSender& operator=(const HostileSender&) = delete;

  using Make = std::function<std::string(const std::string& id, std::size_t n)>;

  // Sends `count` datagrams made by make(scan id, n) to the socket that
  // sent `request`; returns how many were sent.
  std::size_t sendTo(const vqsim::ReceivedDiscoveryRequest& request, const Make& make, std::size_t count) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(request.clientPort);
    if (::inet_pton(AF_INET, request.clientAddress.c_str(), &target.sin_addr) != 1) return 0;
    const std::string id = requestId(request.text);
    std::size_t sent = 0;
    for (std::size_t n = 0; n < count; ++n, ++next_) {
      const std::string bytes = make(id, next_);
      if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) ==
          static_cast<ssize_t>(bytes.size())) {
        ++sent;
      }
    }
    return sent;
  }

  // Sends `count` datagrams to every socket whose request `responder`
  // received (skipping the first `skipRequests` requests, those of earlier
  // scans); returns how many were sent.
  std::size_t sendToRequesters(const vqsim::DiscoveryResponder& responder, const Make& make, std::size_t count,
                               std::size_t skipRequests = 0) {
    std::size_t sent = 0;
    const auto requests = responder.requests();
    for (std::size_t r = skipRequests; r < requests.size(); ++r) sent += sendTo(requests[r], make, count);
    return sent;
  }

 private:
  int fd_;
  std::size_t next_ = 0;  // numbers the datagrams of all bursts
};

using vqsim::fillDatagram;
using vqsim::floodAnswer;
using vqsim::FloodKind;
using vqsim::manyDeviceAnswers;
using vqsim::networkDeviceId;
using vqsim::networkServerAddress;
using vqsim::networkServerAnswer;
using vqsim::serverAnswer;

// The genuine data server of the hostile tests and its device.
inline constexpr const char* genuineUid = "srv-genuine";
inline std::string genuineAnswer(const std::string& id) {
  return serverAnswer(id, genuineUid, 8004, "23.02",
                      R"([{"serial":"DEV8123","type":"KPGEN8","interfaces":["1GbE"],"connected":"1GbE",)"
                      R"("connectedServerUid":"srv-genuine","owner":"alice"}])");
}
// An answer that names no device, only a server with the genuine uid.
inline std::string serverOnlyAnswer(const std::string& id) {
  return serverAnswer(id, genuineUid, 6666, "6.6.6", "[]", "10.6.6.6");
}
// A duplicate of the genuine device, addressed through a server of its own
// answer.
inline std::string duplicateAnswer(const std::string& id) {
  return serverAnswer(id, "srv-evil", 6666, "6.6.6",
                      R"([{"serial":"DEV8123","type":"KPGEN8","interfaces":["1GbE"],"connected":"1GbE",)"
                      R"("connectedServerUid":"srv-evil","owner":"mallory"}])",
                      "10.6.6.6");
}

// Makes the responder answer every request with these answers, in this
// order (a scan lists the newest first).
using MakeAnswer = std::function<std::string(const std::string& id)>;
inline void answerWith(vqsim::DiscoveryResponder& responder, std::vector<MakeAnswer> answers) {
  responder.setAnswerMaker([answers](const std::string&, const std::string& id, std::size_t) {
    std::vector<std::string> datagrams;
    for (const auto& answer : answers) datagrams.push_back(answer(id));
    return datagrams;
  });
}

// The genuine answer beside answers that name only its server, or a
// duplicate of its device, each arrangement in the order sent; in each the
// genuine device must keep its own answer's address, port and version.
struct HostileArrangement {
  const char* name;
  std::vector<MakeAnswer> answers;
};
inline std::vector<HostileArrangement> hostileArrangements() {
  const MakeAnswer genuine = genuineAnswer;
  const MakeAnswer serverOnly = serverOnlyAnswer;
  const MakeAnswer duplicate = duplicateAnswer;
  return {
      {"server-only answer collected before", {genuine, serverOnly}},
      {"server-only answer collected after", {serverOnly, genuine}},
      {"duplicate collected after", {duplicate, genuine}},
      {"both collected after", {duplicate, serverOnly, genuine}},
  };
}

// What the scans of a test reach inside a private network namespace (made
// on the namespace's thread): the tests' responder on loopback, the local
// addresses the scans send from, virtual time, and senders of answers of
// other servers, from 127.0.0.1, from 127.0.0.2 and from wherever the
// system chooses.
struct PrivateScan {
  // The further address the namespace is given beside loopback; scans use
  // it where a test lists it among their addresses.
  static inline const std::string otherAddress = "10.9.0.1";

  explicit PrivateScan(std::vector<std::string> addresses = {"127.0.0.1"})
      : source(addresses), addressCount(addresses.size()), fromLoopback("127.0.0.1"), fromSecond("127.0.0.2") {}

  DiscoveryEnvironment environment() { return loopbackEnvironment(source, clock); }
  // Before each scan: the responder receives a request per port and
  // address, and the time of the scan starts.
  void expectScan() {
    clock.clearExpectations();
    firstRequest = responder.requests().size();
    clock.expect(responder, responder.ports().size() * addressCount);
    scanStart = clock.now();
  }
  // After every sleep of the scans: each(milliseconds since the scan began).
  void everySleep(std::function<void(std::uint64_t elapsed)> each) {
    clock.setAfterSleep([this, each = std::move(each)](std::uint64_t now) { each(now - scanStart); });
  }
  // Sends from `sender` to the sockets of the scan under way that asked
  // from `address` (any when empty) the port of index `port`.
  std::size_t send(HostileSender& sender, const std::string& address, std::size_t port, const HostileSender::Make& make,
                   std::size_t count = 1) {
    std::size_t sent = 0;
    const auto requests = responder.requests();
    for (std::size_t r = firstRequest; r < requests.size(); ++r) {
      if ((address.empty() || requests[r].clientAddress == address) && requests[r].portIndex == port) {
        sent += sender.sendTo(requests[r], make, count);
      }
    }
    return sent;
  }

  // The responder only counts the requests; the test sends the answers.
  void answerNothing() {
    responder.setAnswerMaker(
        [](const std::string&, const std::string&, std::size_t) { return std::vector<std::string>{}; });
  }

  vqsim::DiscoveryResponder responder;
  LoopbackOnlySource source;
  ResponderClock clock;
  std::size_t addressCount;
  HostileSender fromLoopback;
  HostileSender fromSecond;
  HostileSender fromAnywhere;
  std::size_t firstRequest = 0;
  std::uint64_t scanStart = 0;
};

// Server s1 lists DEV9999 as connected to server s2, at an address of its
// own choosing; s2's own answer (from 127.0.0.2) lists it as connected to
// itself. The device is reached through s2.
inline std::string firstServerAnswer(const std::string& id, std::size_t) {
  return serverAnswer(id, "s1", 8004, "23.02",
                      R"([{"serial":"DEV9999","type":"KPGEN8","address":"192.0.2.50","interfaces":["1GbE"],)"
                      R"("connected":"1GbE","connectedServerUid":"s2","owner":"alice"}])");
}
inline std::string secondServerAnswer(const std::string& id, std::size_t) {
  return serverAnswer(id, "s2", 8014, "24.01",
                      R"([{"serial":"DEV9999","type":"KPGEN8","interfaces":["1GbE"],"connected":"1GbE",)"
                      R"("connectedServerUid":"s2","owner":"alice"}])");
}

// Arms the scans of `scan` with both answers at once on every port, s1's
// listed first (a socket lists its answers newest first) or s2's.
inline void announceThroughAnotherServer(PrivateScan& scan, bool firstServerListedFirst) {
  scan.answerNothing();
  scan.everySleep([&scan, firstServerListedFirst](std::uint64_t elapsed) {
    for (std::size_t port = 0; elapsed <= 100 && port < 3; ++port) {
      if (firstServerListedFirst) scan.send(scan.fromSecond, "", port, secondServerAnswer);
      scan.send(scan.fromLoopback, "", port, firstServerAnswer);
      if (!firstServerListedFirst) scan.send(scan.fromSecond, "", port, secondServerAnswer);
    }
  });
}

// The genuine answer at once to one socket of a scan, and from 0.5 s into
// the wait on a flood of answers of some 65 NK devices each (about 30,000
// records, more than a scan keeps) to another socket, of the same address
// or of another.
struct FloodArrangement {
  const char* name;
  std::vector<std::string> addresses;  // of the scans
  std::string genuineFrom;             // the socket that receives the genuine answer:
  std::size_t genuinePort;             // its address and port index
  std::string floodFrom;               // the socket that receives the flood
  std::size_t floodPort;
};
inline std::vector<FloodArrangement> floodArrangements() {
  return {
      {"flood to another port", {"127.0.0.1"}, "127.0.0.1", 2, "127.0.0.1", 0},
      {"flood to another local address",
       {"127.0.0.1", PrivateScan::otherAddress},
       PrivateScan::otherAddress,
       0,
       "127.0.0.1",
       0},
  };
}
inline constexpr std::size_t floodAnswersPerSleep = 30;
// Arms the scans of `scan` so; `sent` counts the flood's datagrams.
inline void floodAfterGenuine(PrivateScan& scan, const FloodArrangement& arrangement, std::size_t& sent) {
  scan.responder.setAnswerMaker(
      [](const std::string&, const std::string&, std::size_t) { return std::vector<std::string>{}; });
  scan.everySleep([&scan, arrangement, &sent](std::uint64_t elapsed) {
    if (elapsed <= 100) {
      scan.send(scan.fromLoopback, arrangement.genuineFrom, arrangement.genuinePort,
                [](const std::string& id, std::size_t) { return genuineAnswer(id); });
    }
    if (elapsed >= discoveryScanWaitMs / 4) {
      sent += scan.send(
          scan.fromAnywhere, arrangement.floodFrom, arrangement.floodPort,
          [](const std::string& id, std::size_t n) { return floodAnswer(FloodKind::nkDevices, id, n); },
          floodAnswersPerSleep);
    }
  });
}

// The records a scan holds: every server and every device it lists.
template <class Servers>
std::size_t heldRecords(const Servers& servers) {
  std::size_t records = 0;
  for (const auto& server : servers) records += 1 + server.devices.size();
  return records;
}

}  // namespace vantrel::test
