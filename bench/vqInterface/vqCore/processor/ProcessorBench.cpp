// Demodulator samples per second from the unpaced simulated server: polled
// into a node tree through the session's command processor, beside a raw
// socket reader of the same stream in the same run (the baseline). The
// target is at least half the raw reader's rate.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/protocol/session/binmsg/client/BinmsgConnection.hpp"
#include "sim/SimServer.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"
#include "support/RawSocket.hpp"

namespace {

constexpr const char* kDemod = "/dev1234/demods/0/sample";
constexpr std::uint32_t kSamplesPerMessage = 16384;

vantrel::sim::SimConfig unpacedConfig() {
  vantrel::sim::SimConfig cfg;
  cfg.unpaced = true;
  cfg.unpacedSamplesPerMessage = kSamplesPerMessage;
  return cfg;
}

using vantrel::bench::connectLoopback;
using vantrel::bench::readExactly;
using vantrel::bench::sendAll;

// Baseline: hello, subscribe, then read whole messages off the socket and
// count their samples (header bytes 14-17 hold the count).
void BM_RawSocketDemodReader(benchmark::State& state) {
  vantrel::sim::SimServer server(unpacedConfig());
  server.start();
  const int fd = connectLoopback(server.port());
  char c = 0;
  while (readExactly(fd, &c, 1) && c != '\n') {
  }
  const std::string hello = "proto bin v4 r386048378\n";
  sendAll(fd, hello.data(), hello.size());
  char ack[18];
  readExactly(fd, ack, sizeof ack);
  const std::string path = kDemod;
  std::vector<char> f(14 + path.size());
  const std::uint16_t type = 11, ref = 1, len = static_cast<std::uint16_t>(path.size());
  const auto total = static_cast<std::uint32_t>(f.size());
  std::memcpy(f.data(), &type, 2);
  std::memcpy(f.data() + 4, &total, 4);
  std::memcpy(f.data() + 8, &ref, 2);
  std::memcpy(f.data() + 12, &len, 2);
  std::memcpy(f.data() + 14, path.data(), path.size());
  sendAll(fd, f.data(), f.size());
  std::vector<char> buf(64u << 20);
  std::int64_t samples = 0;
  for (auto _ : state) {
    char header[12];
    if (!readExactly(fd, header, sizeof header)) {
      state.SkipWithError("read failed");
      break;
    }
    std::uint32_t length = 0;
    std::uint16_t messageType = 0;
    std::memcpy(&messageType, header, 2);
    std::memcpy(&length, header + 4, 4);
    if (length < 12 || length - 12 > buf.size() || !readExactly(fd, buf.data(), length - 12)) {
      state.SkipWithError("bad message");
      break;
    }
    std::uint16_t valueType = 0;
    std::uint32_t count = 0;
    std::memcpy(&valueType, buf.data(), 2);
    std::memcpy(&count, buf.data() + 2, 4);
    if (valueType == 3) samples += count;
  }
  state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  ::close(fd);
  server.stop();
}
BENCHMARK(BM_RawSocketDemodReader)->UseRealTime()->MinTime(1.0);

// The session's timed poll into a node tree; the tree's history is dropped
// after each iteration so that memory stays bounded.
void BM_PollAndAppendDemodIntoTree(benchmark::State& state) {
  vantrel::sim::SimServer server(unpacedConfig());
  server.start();
  vantrel::ClientSession session("127.0.0.1", server.port(), std::make_unique<vantrel::BinmsgConnection>(), 5);
  session.connect();
  session.subscribe(vantrel::NodePath(kDemod));
  vantrel::CoreNodeTree tree;
  std::int64_t samples = 0;
  for (auto _ : state) {
    session.pollAndAppend(100, tree, 0, 0.0);
    auto it = tree.find(kDemod);
    if (it == tree.end()) continue;
    auto& node = dynamic_cast<vantrel::vqData<vantrel::CoreDemodSample>&>(*it->second);
    for (auto& chunk : node.chunks()) {
      samples += static_cast<std::int64_t>(chunk->samples.size());
      chunk->samples.clear();
    }
  }
  state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  session.disconnect();
  server.stop();
}
BENCHMARK(BM_PollAndAppendDemodIntoTree)->UseRealTime()->MinTime(1.0);

}  // namespace
