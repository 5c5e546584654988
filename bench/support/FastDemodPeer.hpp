// A streaming peer for the poll benchmarks that is never the bottleneck: it
// speaks just enough of the binmsg hello to be accepted, answers the
// subscribe, and then writes one prepared demodulator message over and over
// (only the sample time stamps change, so that the stream stays gap-free) as
// fast as the socket drains. One connection at a time, on its own thread, on
// an ephemeral loopback port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/RawSocket.hpp"

namespace vantrel::bench {

class FastDemodPeer {
 public:
  static constexpr std::uint16_t kDemodValueType = 3;
  static constexpr std::size_t kSampleBytes = 64;
  static constexpr std::uint64_t kTimestampStep = 64;

  // Messages of `samplesPerMessage` samples for `path`.
  explicit FastDemodPeer(std::string path, std::uint32_t samplesPerMessage = 16384)
      : path_(std::move(path)), samples_(samplesPerMessage) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 4) != 0) {
      throw std::runtime_error("fast peer listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    buildMessage();
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "fast-peer");  // profiles tell it from the client
      run();
    });
  }
  ~FastDemodPeer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  FastDemodPeer(const FastDemodPeer&) = delete;
  FastDemodPeer& operator=(const FastDemodPeer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  template <class T>
  void put(std::size_t at, T v) {
    std::memcpy(message_.data() + at, &v, sizeof v);
  }

  void buildMessage() {
    const std::size_t body = 8 + path_.size() + std::size_t{samples_} * kSampleBytes;
    message_.assign(12 + body, 0);
    put<std::uint16_t>(0, 15);  // node value, reference 0
    put<std::uint32_t>(4, static_cast<std::uint32_t>(12 + body));
    put<std::uint16_t>(12, kDemodValueType);
    put<std::uint32_t>(14, samples_);
    put<std::uint16_t>(18, static_cast<std::uint16_t>(path_.size()));
    std::memcpy(message_.data() + 20, path_.data(), path_.size());
    samplesAt_ = 20 + path_.size();
    for (std::uint32_t i = 0; i < samples_; ++i) {
      const std::size_t s = samplesAt_ + std::size_t{i} * kSampleBytes;
      put<double>(s + 8, 1.0);   // x
      put<double>(s + 16, 0.5);  // y
      put<double>(s + 24, 1e3);  // frequency
    }
  }

  // Waits (bounded by the stop flag) until the descriptor is ready.
  bool ready(int fd, short events) {
    while (!stop_) {
      pollfd p{fd, events, 0};
      const int r = ::poll(&p, 1, 50);
      if (r > 0) return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 || (p.revents & events) != 0;
      if (r < 0) return false;
    }
    return false;
  }

  void run() {
    while (!stop_) {
      if (!ready(listener_, POLLIN)) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      try {
        serve(fd);
      } catch (const std::exception&) {
        // The client went away: wait for the next one.
      }
      ::close(fd);
    }
  }

  void serve(int fd) {
    const std::string banner = "vqDataServer V23.02 revision 230241338, fast peer\r\n";
    sendAll(fd, banner.data(), banner.size());
    char c = 0;
    do {
      if (!ready(fd, POLLIN) || !readExactly(fd, &c, 1)) return;
    } while (c != '\n');
    char ack[18] = {};
    const std::uint16_t one = 1, v1 = 23, v2 = 2, v3 = 41338;
    const std::uint32_t total = sizeof ack;
    std::memcpy(ack, &one, 2);
    std::memcpy(ack + 4, &total, 4);
    std::memcpy(ack + 12, &v1, 2);
    std::memcpy(ack + 14, &v2, 2);
    std::memcpy(ack + 16, &v3, 2);
    sendAll(fd, ack, sizeof ack);
    // Requests until the subscribe: every one is answered with its reply
    // type and status 1 (enough for the client's connect and subscribe).
    for (;;) {
      char header[12];
      if (!ready(fd, POLLIN) || !readExactly(fd, header, sizeof header)) return;
      std::uint16_t type = 0, reference = 0;
      std::uint32_t length = 0;
      std::memcpy(&type, header, 2);
      std::memcpy(&length, header + 4, 4);
      std::memcpy(&reference, header + 8, 2);
      if (length < 12 || length > (1u << 20)) return;
      std::vector<char> body(length - 12);
      if (!body.empty() && !readExactly(fd, body.data(), body.size())) return;
      if (type == 4) {  // a get (the connect reads the server revision): an integer
        answerGet(fd, reference, body);
        continue;
      }
      char reply[16] = {};
      const std::uint16_t replyType = static_cast<std::uint16_t>(type + 1);
      const std::uint32_t replyLength = sizeof reply, status = 1;
      std::memcpy(reply, &replyType, 2);
      std::memcpy(reply + 4, &replyLength, 4);
      std::memcpy(reply + 8, &reference, 2);
      std::memcpy(reply + 12, &status, 4);
      sendAll(fd, reply, sizeof reply);
      if (type == 11) break;  // subscribed: stream from here on
    }
    std::uint64_t timestamp = 0;
    while (!stop_) {
      for (std::uint32_t i = 0; i < samples_; ++i) {
        put<std::uint64_t>(samplesAt_ + std::size_t{i} * kSampleBytes, timestamp);
        timestamp += kTimestampStep;
      }
      std::size_t sent = 0;
      while (sent < message_.size()) {
        if (!ready(fd, POLLOUT)) return;
        const auto w = ::send(fd, message_.data() + sent, message_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (w <= 0) return;
        sent += static_cast<std::size_t>(w);
      }
    }
  }

  // GetReply with status 1, then the value: an integer whose decimal digits
  // read as the same version as the banner's revision.
  static void answerGet(int fd, std::uint16_t reference, const std::vector<char>& request) {
    std::uint16_t pathLength = 0;
    if (request.size() >= 2) std::memcpy(&pathLength, request.data(), 2);
    if (request.size() < 2u + pathLength) return;
    const std::uint16_t getReply = 6, nodeValue = 15, integer = 2;
    const std::uint32_t status = 1, count = 1;
    const std::int64_t value = 230241338;
    std::vector<char> out(16 + 12 + 8 + pathLength + 8, 0);
    const std::uint32_t replyLength = 16, valueLength = static_cast<std::uint32_t>(out.size() - 16);
    std::memcpy(out.data(), &getReply, 2);
    std::memcpy(out.data() + 4, &replyLength, 4);
    std::memcpy(out.data() + 8, &reference, 2);
    std::memcpy(out.data() + 12, &status, 4);
    char* v = out.data() + 16;
    std::memcpy(v, &nodeValue, 2);
    std::memcpy(v + 4, &valueLength, 4);
    std::memcpy(v + 8, &reference, 2);
    std::memcpy(v + 12, &integer, 2);
    std::memcpy(v + 14, &count, 4);
    std::memcpy(v + 18, &pathLength, 2);
    std::memcpy(v + 20, request.data() + 2, pathLength);
    std::memcpy(v + 20 + pathLength, &value, 8);
    sendAll(fd, out.data(), out.size());
  }

  std::string path_;
  std::uint32_t samples_;
  std::vector<char> message_;
  std::size_t samplesAt_ = 0;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vantrel::bench
