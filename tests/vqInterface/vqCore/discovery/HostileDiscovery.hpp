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

#include "sim/discovery/DiscoveryFloods.hpp"
#include "sim/discovery/DiscoveryResponder.hpp"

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
  HostileSender() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("no socket for the hostile responder");
  }
  ~HostileSender() { ::close(fd_); }
  HostileSender(const HostileSender&) = delete;
  HostileSender& operator=(const HostileSender&) = delete;

  // Sends `count` datagrams made by make(scan id, n) to every socket whose
  // request `responder` received (skipping the first `skipRequests`
  // requests, those of earlier scans); returns how many were sent.
  std::size_t sendToRequesters(const vqsim::DiscoveryResponder& responder,
                               const std::function<std::string(const std::string& id, std::size_t n)>& make,
                               std::size_t count, std::size_t skipRequests = 0) {
    std::size_t sent = 0;
    const auto requests = responder.requests();
    for (std::size_t r = skipRequests; r < requests.size(); ++r) {
      sockaddr_in target{};
      target.sin_family = AF_INET;
      target.sin_port = htons(requests[r].clientPort);
      if (::inet_pton(AF_INET, requests[r].clientAddress.c_str(), &target.sin_addr) != 1) continue;
      const std::string id = requestId(requests[r].text);
      for (std::size_t n = 0; n < count; ++n, ++next_) {
        const std::string bytes = make(id, next_);
        if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) ==
            static_cast<ssize_t>(bytes.size())) {
          ++sent;
        }
      }
    }
    return sent;
  }

 private:
  int fd_;
  std::size_t next_ = 0;  // numbers the datagrams of all bursts
};

using vqsim::fillDatagram;
using vqsim::floodAnswer;
using vqsim::FloodKind;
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

// The records a scan holds: every server and every device it lists.
template <class Servers>
std::size_t heldRecords(const Servers& servers) {
  std::size_t records = 0;
  for (const auto& server : servers) records += 1 + server.devices.size();
  return records;
}

}  // namespace vantrel::test
