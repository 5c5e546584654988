// The raw baseline of the streaming benchmarks: speaks the client side of
// the hello and one subscribe by hand, then reads whole messages off the
// socket and counts the demodulator samples in them, so that it measures
// only the kernel and the server.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sim/SimServer.hpp"
#include "support/RawSocket.hpp"

namespace vantrel::bench {

// CPU time of the calling thread: the client does all its I/O on it, so this
// is what one sample costs the reader (the peer's thread is not counted).
inline double threadCpuNanoseconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// User and system CPU time of the calling thread, in nanoseconds, and how
// often it slept (waited for data) so far.
struct ThreadCpuSplit {
  double user = 0.0;
  double system = 0.0;
  double sleeps = 0.0;
};
inline ThreadCpuSplit threadCpuSplit() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  const auto ns = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_usec) * 1e3;
  };
  return {ns(u.ru_utime), ns(u.ru_stime), static_cast<double>(u.ru_nvcsw)};
}

// Marks the start of a measured streaming loop.
struct CpuStart {
  double total = threadCpuNanoseconds();
  ThreadCpuSplit split = threadCpuSplit();
};

// Samples per second and the reading thread's CPU time per sample since
// `start` (taken after the set-up, just before the measured loop), in total
// and split into user and kernel time.
inline void setRateCounters(benchmark::State& state, std::int64_t samples, const CpuStart& start) {
  state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  if (samples <= 0) return;
  const double n = static_cast<double>(samples);
  const ThreadCpuSplit now = threadCpuSplit();
  state.counters["cpu_ns_per_sample"] = (threadCpuNanoseconds() - start.total) / n;
  state.counters["user_ns_per_sample"] = (now.user - start.split.user) / n;
  state.counters["sys_ns_per_sample"] = (now.system - start.split.system) / n;
  // Waking a sleeping reader is most of the kernel's cost per message on a
  // virtual machine, so the sleeps per 16384 samples explain CPU differences.
  state.counters["sleeps_per_16k_samples"] = (now.sleeps - start.split.sleeps) * 16384.0 / n;
}

inline void readRawDemodStream(benchmark::State& state, std::uint16_t port, const std::string& path) {
  constexpr std::uint16_t kDemodSampleValueType = 3;
  const int fd = connectLoopback(port);
  char c = 0;
  while (readExactly(fd, &c, 1) && c != '\n') {}
  const std::string hello = "proto bin v4 r386048378\n";
  sendAll(fd, hello.data(), hello.size());
  char ack[18];
  readExactly(fd, ack, sizeof ack);
  sendPathFrame(fd, 11, 1, path);
  std::vector<char> buf(64u << 20);
  std::int64_t samples = 0;
  const CpuStart cpuStart;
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
  setRateCounters(state, samples, cpuStart);
  ::close(fd);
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
