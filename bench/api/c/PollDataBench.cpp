// Demodulator samples per second through the exported vqAPIPollDataEx from the
// unpaced simulated server, beside a raw socket reader of the same stream in
// the same run (the baseline). The target is at least half the raw reader's
// rate.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/c/ClientSessionLink.hpp"
#include "sim/SimServer.hpp"
#include "support/RawSocket.hpp"
#include "vqAPI.h"

namespace {

constexpr const char* kDemod = "/dev1234/demods/0/sample";
constexpr std::uint32_t kSamplesPerMessage = 16384;
constexpr std::uint16_t kDemodValueType = 3;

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
// count their samples (payload bytes 0-1 hold the value type, 2-5 the count).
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
    if (valueType == kDemodValueType) samples += count;
  }
  state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  ::close(fd);
  server.stop();
}
BENCHMARK(BM_RawSocketDemodReader)->UseRealTime()->MinTime(1.0);

// The C API's poll into one event record allocated by the library and reused
// from poll to poll, as a C client would do it.
void BM_ApiPollDataExDemod(benchmark::State& state) {
  vantrel::installClientSessionLink();
  vantrel::sim::SimServer server(unpacedConfig());
  server.start();
  VQConnectionProxy* conn = nullptr;
  VQEvent* event = vqAPIAllocateEventEx();
  if (event == nullptr || vqAPIInit(&conn) != 0) {
    state.SkipWithError("init failed");
    vqAPIDeallocateEventEx(event);
    server.stop();
    return;
  }
  if (vqAPIConnectEx(conn, "127.0.0.1", server.port(), VQ_API_LEVEL_6, nullptr) != 0 ||
      vqAPISubscribe(conn, kDemod) != 0) {
    state.SkipWithError("connect or subscribe failed");
    vqAPIDestroy(conn);
    vqAPIDeallocateEventEx(event);
    server.stop();
    return;
  }
  std::int64_t samples = 0;
  std::int64_t demodEvents = 0;
  for (auto _ : state) {
    if (vqAPIPollDataEx(conn, event, 100) != 0) {
      state.SkipWithError("poll failed");
      break;
    }
    if (event->count > 0 && event->valueType == kDemodValueType) {
      samples += event->count;
      ++demodEvents;
      benchmark::DoNotOptimize(static_cast<const VQDemodSample*>(event->value)[event->count - 1].x);
    }
  }
  state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  state.counters["samples_per_event"] =
      demodEvents > 0 ? static_cast<double>(samples) / static_cast<double>(demodEvents) : 0.0;
  vqAPIUnSubscribe(conn, kDemod);
  vqAPIDisconnect(conn);
  vqAPIDestroy(conn);
  vqAPIDeallocateEventEx(event);
  server.stop();
}
BENCHMARK(BM_ApiPollDataExDemod)->UseRealTime()->MinTime(1.0);

}  // namespace
