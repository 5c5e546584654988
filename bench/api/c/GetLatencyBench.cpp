// Round-trip latency of vqAPIGetValueD against the simulated data server,
// beside a raw TCP ping-pong over loopback that exchanges messages of the
// same sizes (measured once through a counting relay) in the same run, and
// beside the same get spoken by hand against the same server (the floor the
// server itself sets: it answers with two messages).
// Each benchmark reports the p50 and p99 of its round trips in microseconds.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/c/ClientSessionLink.hpp"
#include "sim/SimServer.hpp"
#include "support/RawSocket.hpp"
#include "vqAPI.h"

namespace {

constexpr const char* kPath = "/dev1234/oscs/0/freq";
using Clock = std::chrono::steady_clock;

using vantrel::bench::listenLoopback;
using vantrel::bench::readExactly;
using vantrel::bench::trySendAll;

// Latency measurements send small messages at once.
int connectLoopback(std::uint16_t port) { return vantrel::bench::connectLoopback(port, true); }

void reportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// Forwards one client connection to the server and counts the bytes of each
// direction.
class CountingRelay {
 public:
  explicit CountingRelay(std::uint16_t serverPort) : serverPort_(serverPort) {
    listener_ = listenLoopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~CountingRelay() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t toServer() const { return toServer_; }
  std::uint64_t toClient() const { return toClient_; }

 private:
  void run() {
    pollfd accepting{listener_, POLLIN, 0};
    while (!stop_ && ::poll(&accepting, 1, 20) <= 0) {}
    if (stop_) return;
    const int client = ::accept(listener_, nullptr, nullptr);
    const int server = connectLoopback(serverPort_);
    char buffer[65536];
    while (!stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      for (int k = 0; k < 2; ++k) {
        if ((fds[k].revents & (POLLIN | POLLHUP)) == 0) continue;
        const auto n = ::recv(fds[k].fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          stop_ = true;
          break;
        }
        trySendAll(k == 0 ? server : client, buffer, static_cast<std::size_t>(n));
        (k == 0 ? toServer_ : toClient_) += static_cast<std::uint64_t>(n);
      }
    }
    ::close(client);
    ::close(server);
  }

  std::uint16_t serverPort_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> toServer_{0};
  std::atomic<std::uint64_t> toClient_{0};
  std::thread thread_;
};

struct MessageSizes {
  std::size_t request = 0;
  std::size_t reply = 0;
};

// The bytes one vqAPIGetValueD exchanges, measured through the relay.
MessageSizes measureGetSizes(std::uint16_t serverPort) {
  CountingRelay relay(serverPort);
  VQConnectionProxy* conn = nullptr;
  vqAPIInit(&conn);
  MessageSizes sizes;
  if (vqAPIConnect(conn, "127.0.0.1", relay.port()) == 0) {
    double value = 0.0;
    vqAPIGetValueD(conn, kPath, &value);  // warm-up: lazily built state stays out of the count
    const std::uint64_t up = relay.toServer(), down = relay.toClient();
    vqAPIGetValueD(conn, kPath, &value);
    sizes.request = relay.toServer() - up;
    sizes.reply = relay.toClient() - down;
  }
  vqAPIDestroy(conn);
  return sizes;
}

// One client, one request at a time: a second I/O thread in the server would
// only add a hand-over between threads to every answer.
vantrel::sim::SimConfig singleThreadedServer() {
  vantrel::sim::SimConfig config;
  config.threads = 1;
  return config;
}

struct Fixture {
  Fixture() {
    vantrel::installClientSessionLink();
    server.start();
    sizes = measureGetSizes(server.port());
  }
  vantrel::sim::SimServer server{singleThreadedServer()};
  MessageSizes sizes;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_GetValueD(benchmark::State& state) {
  Fixture& f = fixture();
  VQConnectionProxy* conn = nullptr;
  vqAPIInit(&conn);
  if (vqAPIConnect(conn, "127.0.0.1", f.server.port()) != 0) {
    state.SkipWithError("connect failed");
    vqAPIDestroy(conn);
    return;
  }
  std::vector<double> micros;
  micros.reserve(1u << 16);
  double value = 0.0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (vqAPIGetValueD(conn, kPath, &value) != 0) {
      state.SkipWithError("get failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    benchmark::DoNotOptimize(value);
  }
  reportPercentiles(state, micros);
  state.counters["request_bytes"] = static_cast<double>(f.sizes.request);
  state.counters["reply_bytes"] = static_cast<double>(f.sizes.reply);
  vqAPIDisconnect(conn);
  vqAPIDestroy(conn);
}
BENCHMARK(BM_GetValueD)->UseRealTime();

// Reads one binmsg message (12-byte header, u32 total length at byte 4) into
// buffer; false on a closed socket or an implausible length.
bool readMessage(int fd, std::vector<char>& buffer) {
  char header[12];
  if (!readExactly(fd, header, sizeof header)) return false;
  std::uint32_t length = 0;
  std::memcpy(&length, header + 4, 4);
  if (length < sizeof header || length > (1u << 20)) return false;
  buffer.resize(length - sizeof header);
  return readExactly(fd, buffer.data(), buffer.size());
}

// Second baseline: the same get spoken by hand against the same simulated
// server (hello, then a get request awaiting its status reply and its value
// message), so that the server's own share of the round trip is visible.
void BM_RawGetAgainstSimServer(benchmark::State& state) {
  Fixture& f = fixture();
  const int fd = connectLoopback(f.server.port());
  char c = 0;
  while (readExactly(fd, &c, 1) && c != '\n') {}
  const std::string hello = "proto bin v4 r386048378\n";
  trySendAll(fd, hello.data(), hello.size());
  std::vector<char> reply;
  if (!readMessage(fd, reply)) {
    state.SkipWithError("hello failed");
    ::close(fd);
    return;
  }
  const std::string path = kPath;
  std::vector<char> request(14 + path.size());
  const std::uint16_t type = 4, length16 = static_cast<std::uint16_t>(path.size());
  const auto total = static_cast<std::uint32_t>(request.size());
  std::memcpy(request.data(), &type, 2);
  std::memcpy(request.data() + 4, &total, 4);
  std::memcpy(request.data() + 12, &length16, 2);
  std::memcpy(request.data() + 14, path.data(), path.size());
  std::uint16_t reference = 0;
  std::vector<double> micros;
  micros.reserve(1u << 16);
  for (auto _ : state) {
    reference = static_cast<std::uint16_t>(reference == 0xFFFF ? 1 : reference + 1);
    std::memcpy(request.data() + 8, &reference, 2);
    const auto start = Clock::now();
    // Status reply, then the value message.
    if (!trySendAll(fd, request.data(), request.size()) || !readMessage(fd, reply) || !readMessage(fd, reply)) {
      state.SkipWithError("raw get failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  reportPercentiles(state, micros);
  ::close(fd);
}
BENCHMARK(BM_RawGetAgainstSimServer)->UseRealTime();

// Baseline: a request of the same size goes to an echo thread that answers
// with a reply of the same size, over loopback TCP without Nagle delays.
void BM_RawTcpPingPongBaseline(benchmark::State& state) {
  const MessageSizes sizes = fixture().sizes;
  if (sizes.request == 0 || sizes.reply == 0) {
    state.SkipWithError("message sizes unknown");
    return;
  }
  std::uint16_t port = 0;
  const int listener = listenLoopback(port);
  std::thread responder([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> request(sizes.request), reply(sizes.reply, 'r');
    while (readExactly(fd, request.data(), request.size()) && trySendAll(fd, reply.data(), reply.size())) {}
    ::close(fd);
  });
  const int fd = connectLoopback(port);
  std::vector<char> request(sizes.request, 'q'), reply(sizes.reply);
  std::vector<double> micros;
  micros.reserve(1u << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!trySendAll(fd, request.data(), request.size()) || !readExactly(fd, reply.data(), reply.size())) {
      state.SkipWithError("ping-pong failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  reportPercentiles(state, micros);
  state.counters["request_bytes"] = static_cast<double>(sizes.request);
  state.counters["reply_bytes"] = static_cast<double>(sizes.reply);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  responder.join();
  ::close(listener);
}
BENCHMARK(BM_RawTcpPingPongBaseline)->UseRealTime();

}  // namespace
