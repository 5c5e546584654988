#include "sim/discovery/DiscoveryResponder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/json.hpp>
#include <stdexcept>
#include <system_error>

namespace vqsim {
namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

DiscoveryResponder::DiscoveryResponder() : DiscoveryResponder(Options{}) {}

DiscoveryResponder::DiscoveryResponder(const Options& options) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) fail("pipe");
  wakeRead_ = pipeEnds[0];
  wakeWrite_ = pipeEnds[1];
  try {
    for (const std::uint16_t wanted : options.ports) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) fail("socket");
      sockets_.push_back(fd);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(wanted);
      if (::inet_pton(AF_INET, options.bindAddress.c_str(), &address.sin_addr) != 1) {
        throw std::invalid_argument("bad bind address " + options.bindAddress);
      }
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("bind");
      socklen_t length = sizeof address;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
      ports_.push_back(ntohs(address.sin_port));
    }
  } catch (...) {
    for (const int fd : sockets_) ::close(fd);
    ::close(wakeRead_);
    ::close(wakeWrite_);
    throw;
  }
  thread_ = std::thread([this] { run(); });
}

DiscoveryResponder::~DiscoveryResponder() {
  const char byte = 0;
  [[maybe_unused]] const auto written = ::write(wakeWrite_, &byte, 1);
  thread_.join();
  for (const int fd : sockets_) ::close(fd);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void DiscoveryResponder::run() {
  std::vector<pollfd> fds;
  for (const int fd : sockets_) fds.push_back({fd, POLLIN, 0});
  fds.push_back({wakeRead_, POLLIN, 0});
  std::array<char, 65536> buffer{};
  while (true) {
    for (auto& entry : fds) entry.revents = 0;
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds.back().revents != 0) return;
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      sockaddr_in sender{};
      socklen_t length = sizeof sender;
      const auto size = ::recvfrom(sockets_[i], buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&sender), &length);
      if (size < 0) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
      handle(i, std::string(buffer.data(), static_cast<std::size_t>(size)), text, ntohs(sender.sin_port));
    }
  }
}

void DiscoveryResponder::handle(std::size_t portIndex, const std::string& text, const std::string& address,
                                std::uint16_t port) {
  std::string id;
  bool isRequest = false;
  boost::system::error_code error;
  const auto value = boost::json::parse(text, error);
  if (!error && value.is_object()) {
    const auto& object = value.get_object();
    const auto* kind = object.if_contains("request");
    isRequest = kind != nullptr && kind->is_string() && kind->get_string() == "vq-discovery-request";
    if (const auto* member = object.if_contains("id"); member != nullptr && member->is_string()) {
      id = std::string(member->get_string());
    }
  }

  std::vector<std::string> datagrams;
  bool hold = false;
  {
    std::lock_guard lock(mutex_);
    if (isRequest && silent_.count(portIndex) == 0) {
      if (maker_) {
        datagrams = maker_(text, id, portIndex);
      } else {
        for (const auto& extra : extra_) datagrams.push_back(replaceAll(extra, "$ID", id));
        datagrams.push_back(answerText(answerId_.value_or(id), version_, origin_, servers_, devices_));
      }
    }
    hold = hold_;
    if (hold) {
      for (auto& bytes : datagrams) held_.push_back({portIndex, address, port, std::move(bytes)});
      datagrams.clear();
    }
  }
  for (const auto& bytes : datagrams) sendTo(portIndex, address, port, bytes);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({portIndex, text, address, port});
  }
  handled_.notify_all();
}

void DiscoveryResponder::sendTo(std::size_t portIndex, const std::string& address, std::uint16_t port,
                                const std::string& bytes) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return;
  ::sendto(sockets_[portIndex], bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target),
           sizeof target);
}

std::string DiscoveryResponder::answerText(const std::string& id, const std::string& versionJson,
                                           const std::optional<std::string>& origin, const std::string& serversJson,
                                           const std::string& devicesJson) {
  std::string text = "{\"request\":\"vq-discovery-answer\",\"version\":" + versionJson +
                     ",\"id\":" + boost::json::serialize(boost::json::value(id));
  if (origin) text += ",\"origin\":" + boost::json::serialize(boost::json::value(*origin));
  text += ",\"servers\":" + serversJson + ",\"devices\":" + devicesJson + "}";
  return text;
}

void DiscoveryResponder::setServers(std::string jsonArray) {
  std::lock_guard lock(mutex_);
  servers_ = std::move(jsonArray);
}
void DiscoveryResponder::setDevices(std::string jsonArray) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(jsonArray);
}
void DiscoveryResponder::setOrigin(std::optional<std::string> origin) {
  std::lock_guard lock(mutex_);
  origin_ = std::move(origin);
}
void DiscoveryResponder::setVersionJson(std::string value) {
  std::lock_guard lock(mutex_);
  version_ = std::move(value);
}
void DiscoveryResponder::setAnswerId(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  answerId_ = std::move(id);
}
void DiscoveryResponder::setSilentPorts(std::set<std::size_t> indices) {
  std::lock_guard lock(mutex_);
  silent_ = std::move(indices);
}
void DiscoveryResponder::addExtraDatagram(std::string text) {
  std::lock_guard lock(mutex_);
  extra_.push_back(std::move(text));
}
void DiscoveryResponder::setHoldAnswers(bool hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
}
void DiscoveryResponder::setAnswerMaker(AnswerMaker maker) {
  std::lock_guard lock(mutex_);
  maker_ = std::move(maker);
}

std::size_t DiscoveryResponder::releaseHeld() {
  std::vector<Held> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  for (const auto& entry : held) sendTo(entry.portIndex, entry.clientAddress, entry.clientPort, entry.bytes);
  return held.size();
}

std::vector<ReceivedDiscoveryRequest> DiscoveryResponder::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool DiscoveryResponder::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return handled_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

}  // namespace vqsim
