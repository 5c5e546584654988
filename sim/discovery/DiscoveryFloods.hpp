// Answers a hostile discovery responder floods a scan with: one data server
// whose device list fills a whole datagram; and the answers of a large
// network of data servers. Made for the tests of the client's scan bounds
// and for its benchmark, which send the same answers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/discovery/DiscoveryResponder.hpp"

namespace vqsim {

// An answer to scan `id` with one data server listing `devices` (a JSON
// array text), optionally under an origin.
inline std::string serverAnswer(const std::string& id, const std::string& uid, std::uint16_t port,
                                const std::string& version, const std::string& devices,
                                const std::optional<std::string>& origin = std::nullopt) {
  const std::string servers = R"([{"uid":")" + uid + R"(","type":"dataserver","port":)" + std::to_string(port) +
                              R"(,"serverVersion":")" + version + R"(","devices":)" + devices + "}]";
  return DiscoveryResponder::answerText(id, "\"3\"", origin, servers, "[]");
}

// A JSON array text of device objects made by element(k) for as many k as
// keep the whole answer within one 4096-byte datagram (at most `limit`).
inline std::string fillDatagram(const std::string& id, std::size_t limit,
                                const std::function<std::string(std::size_t k)>& element) {
  const std::size_t frame = serverAnswer(id, "flood", 8004, "1", "").size();
  std::string devices = "[";
  for (std::size_t k = 0; k < limit; ++k) {
    std::string next = k == 0 ? "" : ",";
    next += element(k);
    if (frame + devices.size() + next.size() + 1 > 4096) break;
    devices += next;
  }
  return devices + "]";
}

// The kinds of large answers of a flood, each within one datagram.
enum class FloodKind {
  nkDevices,     // about 120 devices of type NK, each with a serial of its own
  emptyDevices,  // about 1,300 empty device objects
  numbered,      // as many small devices with serials as fit
};

// The answer numbered n of a flood to scan `id`. Answers of empty devices
// are all alike; the last one made is reused (so that kind is made on one
// thread at a time).
inline std::string floodAnswer(FloodKind kind, const std::string& id, std::size_t n) {
  switch (kind) {
    case FloodKind::emptyDevices: {
      static std::string lastId;
      static std::string last;
      if (id != lastId || last.empty()) {
        last = serverAnswer(id, "flood", 8004, "1", fillDatagram(id, 1300, [](std::size_t) { return "{}"; }));
        lastId = id;
      }
      return last;
    }
    case FloodKind::nkDevices:
      return serverAnswer(id, "flood", 8004, "1", fillDatagram(id, 120, [&](std::size_t k) {
                            std::string device = R"({"serial":"DEV)";
                            device += std::to_string(100000 + n * 200 + k);
                            return device + R"(","type":"NKD","interfaces":["PCIe"]})";
                          }));
    case FloodKind::numbered: {
      std::string prefix = "F";
      prefix += std::to_string(n);
      prefix += 'X';
      return serverAnswer(id, "flood", 8004, "1", fillDatagram(id, 4096, [&](std::size_t k) {
                            return R"({"serial":")" + prefix + std::to_string(k) + R"("})";
                          }));
    }
  }
  return {};
}

// Answers to scan `id` that together list `ids` devices of serials made by
// serial(k) for k from 0, as many to each datagram as fit.
inline std::vector<std::string> manyDeviceAnswers(const std::string& id, std::size_t ids,
                                                  const std::function<std::string(std::size_t k)>& serial) {
  std::vector<std::string> answers;
  for (std::size_t made = 0; made < ids;) {
    const std::string devices =
        fillDatagram(id, ids - made, [&](std::size_t k) { return R"({"serial":")" + serial(made + k) + R"("})"; });
    // One object per device that fitted (serials hold no braces).
    made += static_cast<std::size_t>(std::count(devices.begin(), devices.end(), '{'));
    answers.push_back(serverAnswer(id, "many", 8004, "1", devices));
  }
  return answers;
}

// A network of data servers, each answering from an address of its own
// with the devices connected to it: server n's address, its devices' ids
// and its answer to scan `id`.
inline std::string networkServerAddress(std::size_t n) {
  return "10.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}
inline std::string networkDeviceId(std::size_t n, std::size_t k) { return "DEV" + std::to_string(20000 + n * 8 + k); }
inline std::string networkServerAnswer(const std::string& id, std::size_t n, std::size_t devices) {
  const std::string uid = "srv-" + std::to_string(n);
  std::string list = "[";
  for (std::size_t k = 0; k < devices; ++k) {
    if (k != 0) list += ",";
    list += R"({"serial":")" + networkDeviceId(n, k) +
            R"(","type":"KPGEN8","interfaces":["1GbE"],"connected":"1GbE","connectedServerUid":")" + uid +
            R"(","status":"free","options":"MF
PID"})";
  }
  return serverAnswer(id, uid, 8004, "23.02", list + "]", networkServerAddress(n));
}

}  // namespace vqsim
