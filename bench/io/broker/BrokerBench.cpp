// The broker through the exported calls, against a simulated orchestrator
// with two simulated Cap'n Proto kernels: values per second through
// vqAPIPollDataEx with eight subscribed paths (four per kernel), and the
// p50/p99 round trip of vqAPIGetValueD. Beside them, in the same run, the
// same over binmsg against the simulated data server (the baselines): eight
// streams of timestamped doubles as fast as the socket drains, in messages
// of as many values as the kernels send per call (64), and the same get.
// One path: a Cap'n Proto kernel streaming one double node in calls of 256
// values, against one binmsg stream of timestamped doubles in messages of
// 256 values.
// A binmsg kernel behind the broker: its bulk demodulator stream polled
// through the broker against the same stream polled directly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/c/ClientSessionLink.hpp"
#include "sim/SimServer.hpp"
#include "sim/kernel/SimKernel.hpp"
#include "sim/orchestrator/SimOrchestrator.hpp"
#include "vqAPI.h"

namespace {

using Clock = std::chrono::steady_clock;
using vantrel::sim::OrchestratorAnswer;

// Values per message or call of the streaming cases: the eight-path kernels
// send 64 values per call, the one-path kernel 256.
constexpr std::uint32_t kEightPathValuesPerCall = 64;
constexpr std::uint32_t kOnePathValuesPerCall = 256;

// A device's stream of timestamped doubles on the simulated data server.
std::string doubleStreamPath(const std::string& device) { return "/" + device + "/stats/physical/temperatures/0"; }

void reportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// An orchestrator with two kernels: dev1234 on one, dev5678 on the other,
// four double nodes each.
struct BrokerSetup {
  BrokerSetup() {
    for (int i = 1; i < 4; ++i) a.setNode("/dev1234/demods/" + std::to_string(i) + "/rate", 1.0 * i);
    for (int i = 0; i < 4; ++i) b.setNode("/dev5678/demods/" + std::to_string(i) + "/rate", 2.0 * i);
    orchestrator.setSelf(OrchestratorAnswer::kernel(self.port(), 1));
    orchestrator.setDevice("DEV1234", OrchestratorAnswer::kernel(a.port(), 0x0A));
    orchestrator.setDevice("DEV5678", OrchestratorAnswer::kernel(b.port(), 0x0B));
  }
  std::vector<std::string> paths(const std::string& device) const {
    std::vector<std::string> out;
    for (int i = 0; i < 4; ++i) out.push_back("/" + device + "/demods/" + std::to_string(i) + "/rate");
    return out;
  }
  vantrel::sim::SimKernel self{{}};
  vantrel::sim::SimKernel a{{"dev1234"}};
  vantrel::sim::SimKernel b{{"dev5678"}};
  vantrel::sim::SimOrchestrator orchestrator;
};

VQConnectionProxy* connect(std::uint16_t port) {
  vantrel::installClientSessionLink();
  VQConnectionProxy* conn = nullptr;
  if (vqAPIInit(&conn) != 0) return nullptr;
  if (vqAPIConnectEx(conn, "127.0.0.1", port, VQ_API_LEVEL_6, nullptr) != 0) {
    vqAPIDestroy(conn);
    return nullptr;
  }
  return conn;
}

void BM_BrokerPollDataEx8Paths(benchmark::State& state) {
  BrokerSetup setup;
  VQConnectionProxy* conn = connect(setup.orchestrator.port());
  VQEvent* event = vqAPIAllocateEventEx();
  if (conn == nullptr || event == nullptr) {
    state.SkipWithError("connect failed");
    vqAPIDeallocateEventEx(event);
    return;
  }
  const auto pathsA = setup.paths("dev1234");
  const auto pathsB = setup.paths("dev5678");
  for (const auto& path : pathsA) vqAPISubscribe(conn, path.c_str());
  for (const auto& path : pathsB) vqAPISubscribe(conn, path.c_str());
  // Each kernel streams its four paths in turns of 64 values per path, one
  // call per turn, under the RPC layer's flow control, until the
  // measurement ends.
  std::atomic<bool> stop{false};
  auto produce = [&stop](vantrel::sim::SimKernel& kernel, const std::vector<std::string>& paths) {
    while (!stop.load()) {
      for (const auto& path : paths) kernel.stream(path, kEightPathValuesPerCall);
    }
  };
  std::thread producerA(produce, std::ref(setup.a), std::cref(pathsA));
  std::thread producerB(produce, std::ref(setup.b), std::cref(pathsB));
  std::int64_t values = 0;
  for (auto _ : state) {
    if (vqAPIPollDataEx(conn, event, 100) != 0) {
      state.SkipWithError("poll failed");
      break;
    }
    values += event->count;
  }
  stop = true;
  producerA.join();
  producerB.join();
  state.counters["values_per_s"] = benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
  vqAPIDestroy(conn);
  vqAPIDeallocateEventEx(event);
}
BENCHMARK(BM_BrokerPollDataEx8Paths)->UseRealTime()->MinTime(1.0);

// Baseline: eight streams of timestamped doubles over binmsg, 64 values per
// message like the kernels send them per call, the streams taking turns. A
// simulated device has one such stream, so the eight paths are on eight
// devices (one binmsg session serves them all, as it serves two).
void BM_BinmsgPollDataEx8Paths(benchmark::State& state) {
  vantrel::sim::SimConfig config;
  std::vector<std::string> devices;
  for (int i = 0; i < 8; ++i) devices.push_back("dev" + std::to_string(1234 + i));
  for (const auto& device : devices) config.devices.push_back(vantrel::sim::DeviceSetup::parse(device + ":VRXDT"));
  config.unpaced = true;
  config.unpacedDoubleStreams = true;
  config.unpacedSamplesPerMessage = kEightPathValuesPerCall;
  vantrel::sim::SimServer server(config);
  server.start();
  VQConnectionProxy* conn = connect(server.port());
  VQEvent* event = vqAPIAllocateEventEx();
  if (conn == nullptr || event == nullptr) {
    state.SkipWithError("connect failed");
    if (conn != nullptr) vqAPIDestroy(conn);
    vqAPIDeallocateEventEx(event);
    server.stop();
    return;
  }
  for (const auto& device : devices) {
    if (vqAPISubscribe(conn, doubleStreamPath(device).c_str()) != 0) {
      state.SkipWithError("subscribe failed");
      break;
    }
  }
  std::int64_t values = 0;
  for (auto _ : state) {
    if (vqAPIPollDataEx(conn, event, 100) != 0) {
      state.SkipWithError("poll failed");
      break;
    }
    values += event->count;
  }
  state.counters["values_per_s"] = benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
  vqAPIDestroy(conn);
  vqAPIDeallocateEventEx(event);
  server.stop();
}
BENCHMARK(BM_BinmsgPollDataEx8Paths)->UseRealTime()->MinTime(1.0);

// Polls until the measurement ends; values per second as the counter.
void pollValues(benchmark::State& state, VQConnectionProxy* conn, VQEvent* event) {
  std::int64_t values = 0;
  for (auto _ : state) {
    if (vqAPIPollDataEx(conn, event, 100) != 0) {
      state.SkipWithError("poll failed");
      break;
    }
    values += event->count;
  }
  state.counters["values_per_s"] = benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
}

// A session on port subscribed to path, with its event; both are released
// when it goes. ok() is false (and the measurement skipped) when the connect
// or the subscription failed.
class SubscribedSession {
 public:
  SubscribedSession(benchmark::State& state, std::uint16_t port, const char* path)
      : conn_(connect(port)), event_(vqAPIAllocateEventEx()) {
    ok_ = conn_ != nullptr && event_ != nullptr && vqAPISubscribe(conn_, path) == 0;
    if (!ok_) state.SkipWithError("connect failed");
  }
  ~SubscribedSession() {
    if (conn_ != nullptr) vqAPIDestroy(conn_);
    vqAPIDeallocateEventEx(event_);
  }
  SubscribedSession(const SubscribedSession&) = delete;
  SubscribedSession& operator=(const SubscribedSession&) = delete;

  bool ok() const noexcept { return ok_; }
  void poll(benchmark::State& state) { pollValues(state, conn_, event_); }

 private:
  VQConnectionProxy* conn_;
  VQEvent* event_;
  bool ok_ = false;
};

// An unpaced simulated data server streaming demodulator samples (and, with
// doubles, its streams of timestamped doubles too).
vantrel::sim::SimConfig unpacedServer(std::uint32_t samplesPerMessage = 0, bool doubles = false) {
  vantrel::sim::SimConfig config;
  config.unpaced = true;
  config.unpacedDoubleStreams = doubles;
  if (samplesPerMessage != 0) config.unpacedSamplesPerMessage = samplesPerMessage;
  return config;
}

void BM_BrokerPollOneCapnpPath(benchmark::State& state) {
  BrokerSetup setup;
  const char* path = "/dev1234/demods/0/rate";
  SubscribedSession session(state, setup.orchestrator.port(), path);
  if (!session.ok()) return;
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    while (!stop.load()) setup.a.stream(path, kOnePathValuesPerCall);
  });
  session.poll(state);
  stop = true;
  producer.join();
}
BENCHMARK(BM_BrokerPollOneCapnpPath)->UseRealTime()->MinTime(2.0);

// Baseline: one stream of timestamped doubles over binmsg, 256 values per
// message like the kernel sends them per call.
void BM_BinmsgPollOnePath(benchmark::State& state) {
  vantrel::sim::SimServer server(unpacedServer(kOnePathValuesPerCall, true));
  server.start();
  {
    SubscribedSession session(state, server.port(), doubleStreamPath("dev1234").c_str());
    if (session.ok()) session.poll(state);
  }
  server.stop();
}
BENCHMARK(BM_BinmsgPollOnePath)->UseRealTime()->MinTime(2.0);

// A binmsg data server as the kernel of dev1234 behind the orchestrator,
// streaming demodulator samples in bulk (16384 per message).
void BM_BrokerPollBinmsgKernel(benchmark::State& state) {
  vantrel::sim::SimServer server(unpacedServer());
  server.start();
  vantrel::sim::SimKernel self{{}};
  vantrel::sim::SimOrchestrator orchestrator;
  orchestrator.setSelf(OrchestratorAnswer::kernel(self.port(), 1));
  orchestrator.setDevice("DEV1234", OrchestratorAnswer::kernel(server.port(), 0x0C, 0));
  {
    SubscribedSession session(state, orchestrator.port(), "/dev1234/demods/0/sample");
    if (session.ok()) session.poll(state);
  }
  server.stop();
}
BENCHMARK(BM_BrokerPollBinmsgKernel)->UseRealTime()->MinTime(2.0);

// Baseline: the same bulk stream polled on a direct binmsg session.
void BM_BinmsgPollBulk(benchmark::State& state) {
  vantrel::sim::SimServer server(unpacedServer());
  server.start();
  {
    SubscribedSession session(state, server.port(), "/dev1234/demods/0/sample");
    if (session.ok()) session.poll(state);
  }
  server.stop();
}
BENCHMARK(BM_BinmsgPollBulk)->UseRealTime()->MinTime(2.0);

void measureGets(benchmark::State& state, VQConnectionProxy* conn, const char* path) {
  std::vector<double> micros;
  double value = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (vqAPIGetValueD(conn, path, &value) != 0) {
      state.SkipWithError("get failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  reportPercentiles(state, micros);
}

void BM_BrokerGetValueD(benchmark::State& state) {
  BrokerSetup setup;
  VQConnectionProxy* conn = connect(setup.orchestrator.port());
  if (conn == nullptr) {
    state.SkipWithError("connect failed");
    return;
  }
  measureGets(state, conn, "/dev1234/oscs/0/freq");
  vqAPIDestroy(conn);
}
BENCHMARK(BM_BrokerGetValueD)->UseRealTime();

// Baseline: the same get over binmsg against the simulated data server.
void BM_BinmsgGetValueD(benchmark::State& state) {
  vantrel::sim::SimServer server;
  server.start();
  VQConnectionProxy* conn = connect(server.port());
  if (conn == nullptr) {
    state.SkipWithError("connect failed");
    server.stop();
    return;
  }
  measureGets(state, conn, "/dev1234/oscs/0/freq");
  vqAPIDestroy(conn);
  server.stop();
}
BENCHMARK(BM_BinmsgGetValueD)->UseRealTime();

}  // namespace
