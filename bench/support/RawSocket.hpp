// Blocking loopback socket helpers for the raw baselines of the benchmarks:
// the baseline readers speak the wire by hand so that they measure only the
// kernel and the peer, never the library.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::bench {

// A listening socket on an ephemeral loopback port; port receives the number.
inline int listenLoopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("listen");
  }
  port = ntohs(a.sin_port);
  return fd;
}

inline int connectLoopback(std::uint16_t port, bool noDelay = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("connect");
  }
  if (noDelay) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// Reads exactly n bytes; false when the peer closed or the read failed.
inline bool readExactly(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const auto r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Sends all n bytes; false when the peer closed or the send failed.
inline bool trySendAll(int fd, const void* p, std::size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const auto w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Sends all n bytes or throws.
inline void sendAll(int fd, const void* p, std::size_t n) {
  if (!trySendAll(fd, p, n)) throw std::runtime_error("send");
}

// Sends a client frame that carries one path: the 14-byte header (type, total
// length, reference, path length; little-endian) and the path's bytes.
inline void sendPathFrame(int fd, std::uint16_t type, std::uint16_t ref, const std::string& path) {
  std::vector<char> f(14 + path.size());
  const auto total = static_cast<std::uint32_t>(f.size());
  const auto len = static_cast<std::uint16_t>(path.size());
  std::memcpy(f.data(), &type, 2);
  std::memcpy(f.data() + 4, &total, 4);
  std::memcpy(f.data() + 8, &ref, 2);
  std::memcpy(f.data() + 12, &len, 2);
  std::memcpy(f.data() + 14, path.data(), path.size());
  sendAll(fd, f.data(), f.size());
}

}  // namespace vantrel::bench
