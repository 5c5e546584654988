// Throughput of the simulated server's unpaced demodulator stream to a raw
// socket reader, with plain loopback TCP throughput as the baseline of the
// same run. The target is at least 1 GB/s of sample payload.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/SimServer.hpp"
#include "support/RawSocket.hpp"

namespace {

constexpr std::size_t kChunk = 16u << 20;  // bytes read per iteration

using vantrel::bench::connectLoopback;
using vantrel::bench::listenLoopback;
using vantrel::bench::readExactly;
using vantrel::bench::sendAll;
using vantrel::bench::sendPathFrame;

// Baseline: a thread writes 1 MiB blocks to a loopback TCP connection.
void BM_LoopbackTcpBaseline(benchmark::State& state) {
  std::uint16_t port = 0;
  const int listener = listenLoopback(port);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    std::vector<char> block(1u << 20, 'x');
    while (!stop && ::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {}
    ::close(fd);
  });
  const int fd = connectLoopback(port);
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    if (!readExactly(fd, buf.data(), buf.size())) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kChunk));
  stop = true;
  ::close(fd);
  writer.join();
  ::close(listener);
}
BENCHMARK(BM_LoopbackTcpBaseline)->UseRealTime()->MinTime(1.0);

void BM_SimUnpacedDemodStream(benchmark::State& state) {
  vantrel::sim::SimConfig cfg;
  cfg.unpaced = true;
  cfg.unpacedSamplesPerMessage = static_cast<std::uint32_t>(state.range(0));
  vantrel::sim::SimServer server(cfg);
  server.start();
  const int fd = connectLoopback(server.port());
  char c = 0;
  while (readExactly(fd, &c, 1) && c != '\n') {}
  const std::string hello = "proto bin v4 r386048378\n";
  sendAll(fd, hello.data(), hello.size());
  char ack[18];
  readExactly(fd, ack, sizeof ack);
  sendPathFrame(fd, 11, 1, "/dev1234/demods/0/sample");
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    if (!readExactly(fd, buf.data(), buf.size())) state.SkipWithError("read failed");
  }
  // Message headers and paths are about 40 bytes per message of
  // samples x 64 bytes, so bytes read are sample payload within 0.01 %.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kChunk));
  ::close(fd);
  server.stop();
}
BENCHMARK(BM_SimUnpacedDemodStream)->Arg(16384)->Arg(65536)->UseRealTime()->MinTime(1.0);

}  // namespace
