// Simulated data-server discovery responder for tests and the demo. It
// listens for discovery requests on UDP ports of one local address (loopback
// by default), records every request exactly as received and answers with
// configurable server and device records. Answers can be held back and sent
// late, preceded by malformed or foreign datagrams, or replaced entirely.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vqsim {

struct ReceivedDiscoveryRequest {
  std::size_t portIndex = 0;     // which listening socket received it
  std::string text;              // the datagram, byte for byte
  std::string clientAddress;     // sender address
  std::uint16_t clientPort = 0;  // sender port
};

class DiscoveryResponder {
 public:
  struct Options {
    std::string bindAddress = "127.0.0.1";
    // Ports to listen on; 0 entries pick an ephemeral port.
    std::vector<std::uint16_t> ports = {0, 0, 0};
  };

  // Datagrams to send back for one request: (request text, request id,
  // port index). Replaces the built-in answer when set.
  using AnswerMaker =
      std::function<std::vector<std::string>(const std::string& text, const std::string& id, std::size_t portIndex)>;

  DiscoveryResponder();
  explicit DiscoveryResponder(const Options& options);
  ~DiscoveryResponder();
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  // The bound ports in the order of Options::ports.
  std::vector<std::uint16_t> ports() const { return ports_; }

  // JSON array texts of the answer's "servers" and "devices" members.
  void setServers(std::string jsonArray);
  void setDevices(std::string jsonArray);
  // The answer's "origin" member; none: not written.
  void setOrigin(std::optional<std::string> origin);
  // Raw JSON value of the answer's "version" member (default "\"3\"").
  void setVersionJson(std::string value);
  // Answer with this id instead of the request's (another client's scan).
  void setAnswerId(std::optional<std::string> id);
  // Ports (by index) that receive but never answer.
  void setSilentPorts(std::set<std::size_t> indices);
  // Datagrams sent before each answer; "$ID" is replaced by the request id.
  void addExtraDatagram(std::string text);
  // Keep answers back until releaseHeld (late answers).
  void setHoldAnswers(bool hold);
  // Sends every held answer now; returns how many datagrams were sent.
  std::size_t releaseHeld();
  void setAnswerMaker(AnswerMaker maker);

  std::vector<ReceivedDiscoveryRequest> requests() const;
  // Waits until `count` requests were received and fully handled (answers
  // sent or held). False when the time-out passed first.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

  // The standard answer object as compact JSON text.
  static std::string answerText(const std::string& id, const std::string& versionJson,
                                const std::optional<std::string>& origin, const std::string& serversJson,
                                const std::string& devicesJson);

 private:
  struct Held {
    std::size_t portIndex;
    std::string clientAddress;
    std::uint16_t clientPort;
    std::string bytes;
  };

  void run();
  void handle(std::size_t portIndex, const std::string& text, const std::string& address, std::uint16_t port);
  void sendTo(std::size_t portIndex, const std::string& address, std::uint16_t port, const std::string& bytes);

  std::vector<int> sockets_;
  std::vector<std::uint16_t> ports_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;

  mutable std::mutex mutex_;
  mutable std::condition_variable handled_;
  std::string servers_ = "[]";
  std::string devices_ = "[]";
  std::optional<std::string> origin_;
  std::string version_ = "\"3\"";
  std::optional<std::string> answerId_;
  std::set<std::size_t> silent_;
  std::vector<std::string> extra_;
  bool hold_ = false;
  std::vector<Held> held_;
  AnswerMaker maker_;
  std::vector<ReceivedDiscoveryRequest> requests_;

  std::thread thread_;
};

}  // namespace vqsim
