// Test-side client of the simulated server, written by hand over a blocking
// loopback socket: it speaks the client end of the binmsg dialogue byte by
// byte, independently of the server's codec. Every read is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/WirePayload.hpp"

namespace vantrel::sim::test {

// Message types of the binary protocol, as the tests send and expect them.
namespace message_type {
inline constexpr std::uint16_t kHelloAck = 1, kListNodes = 2, kListReply = 3, kGet = 4, kGetReply = 6, kSetInteger = 7,
                               kSetDouble = 8, kSetBytes = 9, kSetReply = 10, kSubscribe = 11, kSubscribeReply = 12,
                               kNodeValue = 15, kError = 16, kConnectDevice = 22, kDisconnectDevice = 24, kSync = 26,
                               kSyncReply = 27, kAsyncGet = 30, kSetVector = 31, kSetVectorReply = 32, kListJson = 35,
                               kListJsonReply = 36, kGetNodes = 37, kSetComplex = 48, kTransactionReply = 51,
                               kBegin = 52, kEnd = 53, kSyncSetDouble = 20;
}  // namespace message_type

struct Msg {
  std::uint16_t type = 0;
  std::uint16_t ref = 0;
  std::uint32_t totalLength = 0;
  std::vector<char> payload;

  template <class T>
  T at(std::size_t off) const {
    if (off + sizeof(T) > payload.size()) throw std::out_of_range("payload too short");
    T v;
    std::memcpy(&v, payload.data() + off, sizeof v);
    return v;
  }
  // Node-value payload: u16 value type, u32 count, u16 path length, path.
  std::uint16_t valueType() const { return at<std::uint16_t>(0); }
  std::uint32_t count() const { return at<std::uint32_t>(2); }
  std::string path() const {
    const auto n = at<std::uint16_t>(6);
    return std::string(payload.data() + 8, n);
  }
  std::size_t valuesOffset() const { return 8 + at<std::uint16_t>(6); }
};

using Payload = ::vantrel::testing::WirePayload;

class RawClient {
 public:
  using ms = std::chrono::milliseconds;

  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int fd() const { return fd_; }

  void sendRaw(const std::string& s) { sendAll(s.data(), s.size()); }

  void send(std::uint16_t type, std::uint16_t ref, const Payload& p = {}) {
    std::vector<char> f(12);
    const auto total = static_cast<std::uint32_t>(12 + p.bytes.size());
    std::memcpy(f.data(), &type, 2);
    std::memcpy(f.data() + 4, &total, 4);
    std::memcpy(f.data() + 8, &ref, 2);
    f.insert(f.end(), p.bytes.begin(), p.bytes.end());
    sendAll(f.data(), f.size());
  }

  std::optional<std::string> readLine(ms timeout = ms(5000)) {
    std::string line;
    for (;;) {
      auto c = readBytes(1, timeout);
      if (!c) return std::nullopt;
      if ((*c)[0] == '\n') return line;
      line += (*c)[0];
    }
  }

  // Next frame, or nothing on time-out or end of stream.
  std::optional<Msg> read(ms timeout = ms(5000)) {
    auto h = readBytes(12, timeout);
    if (!h) return std::nullopt;
    Msg m;
    std::memcpy(&m.type, h->data(), 2);
    std::memcpy(&m.totalLength, h->data() + 4, 4);
    std::memcpy(&m.ref, h->data() + 8, 2);
    if (m.totalLength < 12) return m;  // malformed: payload left unread
    auto body = readBytes(m.totalLength - 12, timeout);
    if (!body) return std::nullopt;
    m.payload = std::move(*body);
    return m;
  }

  // Reads until a frame satisfies pred. Frames passed over go to skipped
  // when given, else they are kept and searched first by later calls.
  std::optional<Msg> readUntil(const std::function<bool(const Msg&)>& pred, std::vector<Msg>* skipped = nullptr,
                               ms timeout = ms(5000)) {
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
      if (pred(*it)) {
        Msg m = std::move(*it);
        backlog_.erase(it);
        return m;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = read(std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (pred(*m)) return m;
      (skipped ? *skipped : backlog_).push_back(std::move(*m));
    }
    return std::nullopt;
  }

  // The client end of the hello; returns the banner line.
  std::string hello(const std::string& reply = "proto bin v4 r386048378\n") {
    auto banner = readLine();
    if (!banner) throw std::runtime_error("no banner");
    sendRaw(reply);
    auto ack = read();
    if (!ack || ack->type != 1 || ack->ref != 0) throw std::runtime_error("no HelloAck");
    return *banner;
  }

  // True when the peer closed the connection (within the time-out).
  bool closedByPeer(ms timeout = ms(5000)) {
    for (;;) {
      auto b = readBytes(1, timeout);
      if (!b) return eof_;
    }
  }

 private:
  void sendAll(const char* p, std::size_t n) {
    while (n > 0) {
      const auto w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) throw std::runtime_error("send");
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }

  std::optional<std::vector<char>> readBytes(std::size_t n, ms timeout) {
    std::vector<char> out(n);
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got < n) {
      const auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      const auto r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      got += static_cast<std::size_t>(r);
    }
    return out;
  }

  int fd_ = -1;
  bool eof_ = false;
  std::vector<Msg> backlog_;
};

}  // namespace vantrel::sim::test
