// A minimal loopback TCP peer for transport tests, on plain POSIX sockets so
// that it shares nothing with the code under test. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Eventually.hpp"

namespace vantrel::testing {

// How long the peer waits for bytes or a connection before it gives up: the
// generous bound of every wait for an event in the tests.
inline constexpr int kPeerWaitMs = static_cast<int>(std::chrono::milliseconds(kEventBound).count());

class PeerSocket {
 public:
  explicit PeerSocket(int fd = -1) : fd_(fd) {}
  PeerSocket(PeerSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  PeerSocket& operator=(PeerSocket&& o) noexcept {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
    return *this;
  }
  ~PeerSocket() { close(); }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void send(const std::vector<char>& bytes) const { send(bytes.data(), bytes.size()); }
  void send(const std::string& text) const { send(text.data(), text.size()); }
  void send(const char* data, std::size_t n) const {
    while (n > 0) {
      const ssize_t k = ::send(fd_, data, n, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) throw std::runtime_error("peer send failed");
      data += k;
      n -= static_cast<std::size_t>(k);
    }
  }

  // Reads exactly n bytes, giving up after `timeoutMs` without progress.
  std::vector<char> receive(std::size_t n, int timeoutMs = kPeerWaitMs) const {
    std::vector<char> out(n);
    std::size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) throw std::runtime_error("peer receive timed out");
      const ssize_t k = ::recv(fd_, out.data() + got, n - got, 0);
      if (k <= 0) throw std::runtime_error("peer receive failed");
      got += static_cast<std::size_t>(k);
    }
    return out;
  }

  // Reads until the newline (included) within the time limit.
  std::string receiveLine(int timeoutMs = kPeerWaitMs) const {
    std::string line;
    while (line.empty() || line.back() != '\n') line += receive(1, timeoutMs)[0];
    return line;
  }

  void setReceiveBuffer(int bytes) const { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  // Closes with an RST instead of an orderly FIN.
  void resetClose() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 8, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0) {
      throw std::runtime_error("listener setup failed");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }  // for a poll of its own

  PeerSocket accept(int timeoutMs = kPeerWaitMs) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) throw std::runtime_error("accept timed out");
    return PeerSocket(::accept(fd_, nullptr, nullptr));
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A plain client socket towards a loopback port (for tests of the accepting side).
inline PeerSocket connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return PeerSocket(fd);
}

}  // namespace vantrel::testing
