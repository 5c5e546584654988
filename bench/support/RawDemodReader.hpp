// The raw baseline of the streaming benchmarks: speaks the client side of
// the hello and one subscribe by hand, then reads whole messages off the
// socket and counts the demodulator samples in them, so that it measures
// only the kernel and the server.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sim/SimServer.hpp"
#include "support/RawSocket.hpp"

namespace vantrel::bench {

inline void readRawDemodStream(benchmark::State& state, std::uint16_t port, const std::string& path) {
  constexpr std::uint16_t kDemodSampleValueType = 3;
  const int fd = connectLoopback(port);
  char c = 0;
  while (readExactly(fd, &c, 1) && c != '\n') {
  }
  const std::string hello = "proto bin v4 r386048378\n";
  sendAll(fd, hello.data(), hello.size());
  char ack[18];
  readExactly(fd, ack, sizeof ack);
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
    std::memcpy(&length, header + 4, 4);
    if (length < 12 || length - 12 > buf.size() || !readExactly(fd, buf.data(), length - 12)) {
      state.SkipWithError("bad message");
      break;
    }
    std::uint16_t valueType = 0;
    std::uint32_t count = 0;
    if (length - 12 >= 6) {
      std::memcpy(&valueType, buf.data(), 2);
      std::memcpy(&count, buf.data() + 2, 4);
    }
    if (valueType == kDemodSampleValueType) samples += count;
  }
  state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  ::close(fd);
  state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
}

// The demodulator stream every streaming benchmark reads: the simulated
// server unpaced, in large messages.
inline constexpr const char* kBenchDemodPath = "/dev1234/demods/0/sample";

inline vantrel::sim::SimConfig unpacedDemodConfig() {
  vantrel::sim::SimConfig cfg;
  cfg.unpaced = true;
  cfg.unpacedSamplesPerMessage = 16384;
  return cfg;
}

// The whole raw baseline: its own server, the stream read by hand.
inline void rawDemodBaseline(benchmark::State& state) {
  vantrel::sim::SimServer server(unpacedDemodConfig());
  server.start();
  readRawDemodStream(state, server.port(), kBenchDemodPath);
  server.stop();
}

}  // namespace vantrel::bench
