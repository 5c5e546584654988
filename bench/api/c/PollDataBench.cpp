// Demodulator samples per second through the exported vqAPIPollDataEx from the
// unpaced simulated server, beside a raw socket reader of the same stream in
// the same run (the baseline). Against the unpaced simulated server the
// target is at least half the raw reader's rate; against the fast peer, which
// is never the bottleneck, 0.9x its rate and at most 1.3x its CPU per sample.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/c/ClientSessionLink.hpp"
#include "sim/SimServer.hpp"
#include "support/FastDemodPeer.hpp"
#include "support/RawDemodReader.hpp"
#include "vqAPI.h"

namespace {

constexpr const char* kDemod = vantrel::bench::kBenchDemodPath;
constexpr std::uint16_t kDemodValueType = 3;
using vantrel::bench::unpacedDemodConfig;

// Baseline: the same stream read off the socket by hand.
void BM_RawSocketDemodReader(benchmark::State& state) { vantrel::bench::rawDemodBaseline(state); }
BENCHMARK(BM_RawSocketDemodReader)->UseRealTime()->MinTime(1.0);

// The C API's poll into one event record allocated by the library and reused
// from poll to poll, as a C client would do it.
void BM_ApiPollDataExDemod(benchmark::State& state) {
  vantrel::installClientSessionLink();
  vantrel::sim::SimServer server(unpacedDemodConfig());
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

// Against the fast peer, which outruns any reader: the raw reader and the C
// API poll side by side, each with the CPU time its own thread spent per
// sample in the measured loop (the client does all its I/O on the calling
// thread).
using vantrel::bench::CpuStart;
using vantrel::bench::setRateCounters;

void BM_RawSocketFastPeer(benchmark::State& state) {
  vantrel::bench::FastDemodPeer peer(kDemod);
  vantrel::bench::readRawDemodStream(state, peer.port(), kDemod);
}
BENCHMARK(BM_RawSocketFastPeer)->UseRealTime()->MinTime(1.0);

void BM_ApiPollDataExFastPeer(benchmark::State& state) {
  vantrel::installClientSessionLink();
  vantrel::bench::FastDemodPeer peer(kDemod);
  VQConnectionProxy* conn = nullptr;
  VQEvent* event = vqAPIAllocateEventEx();
  if (event == nullptr || vqAPIInit(&conn) != 0 ||
      vqAPIConnectEx(conn, "127.0.0.1", peer.port(), VQ_API_LEVEL_6, nullptr) != 0 ||
      vqAPISubscribe(conn, kDemod) != 0) {
    state.SkipWithError("connect or subscribe failed");
    if (conn != nullptr) vqAPIDestroy(conn);
    vqAPIDeallocateEventEx(event);
    return;
  }
  std::int64_t samples = 0;
  const CpuStart cpuStart;
  for (auto _ : state) {
    if (vqAPIPollDataEx(conn, event, 100) != 0) {
      state.SkipWithError("poll failed");
      break;
    }
    if (event->count > 0 && event->valueType == kDemodValueType) samples += event->count;
  }
  setRateCounters(state, samples, cpuStart);
  vqAPIDestroy(conn);
  vqAPIDeallocateEventEx(event);
}
BENCHMARK(BM_ApiPollDataExFastPeer)->UseRealTime()->MinTime(1.0);

}  // namespace
