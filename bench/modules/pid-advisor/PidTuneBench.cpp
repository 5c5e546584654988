// Tuning on the instrument against the simulated server's PID: the wall time
// of one error-stream cost evaluation and of a short tuning pass with its
// number of cost evaluations, against the same pass over a synthetic cost as
// the baseline (the search's own share).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>

#include "modules/core/ModuleSimSession.hpp"
#include "modules/pid-advisor/PidSimConfig.hpp"
#include "modules/pid-advisor/PidTune.hpp"
#include "sim/SimServer.hpp"

namespace vantrel {
namespace {

constexpr std::uint64_t kBenchTuneIterations = 15;

// The server starts first because the session is made with its port, and the session is connected
// before a benchmark's loop begins.
struct TuneBenchSetup {
  TuneBenchSetup() : server(testing::pidTuneServerConfig()) {
    server.start();
    session = testing::makeModuleSession(server.port());
    session->connect();
    settings.tunerMode = 3;
    settings.tunerAverageTime = 0.05;  // 100 samples at the capped 2 kHz
  }
  ~TuneBenchSetup() {
    // The session goes while the server still runs; leaving it to member destruction would be too
    // late, since stop() is called in this body.
    session.reset();
    server.stop();
  }
  sim::SimServer server;
  std::unique_ptr<ClientSession> session;
  PidAdvisorSettings settings;
  std::atomic<bool> interrupt{false};
};

// Smallest at (2, 20), where it is 1; at the start point (1, 10) both squares are 0.25, so the
// cost is 1.5^4 = 5.0625.
double benchBowl(const SearchVector& x) {
  return std::pow(1.0 + std::pow((x[0] - 2.0) / 2.0, 2) + std::pow((x[1] - 20.0) / 20.0, 2), 4);
}

void BM_TunePassSyntheticBaseline(benchmark::State& state) {
  std::uint64_t evaluations = 0;
  for (auto _ : state) {
    const PidTuneResult r = tuneCoefficients(
        {1.0, 10.0}, benchBowl, [](const SearchVector&) {}, kBenchTuneIterations);
    evaluations = r.costEvaluations;
    benchmark::DoNotOptimize(r.written.data());
  }
  state.counters["cost_evaluations"] = static_cast<double>(evaluations);
}
BENCHMARK(BM_TunePassSyntheticBaseline)->Unit(benchmark::kMicrosecond);

void BM_TuneCostEvaluationSim(benchmark::State& state) {
  TuneBenchSetup setup;
  const TuneMeasurement m(*setup.session, "dev1234", 0, setup.settings, &setup.interrupt);
  double p = 1.0;
  for (auto _ : state) {
    // Alternates between 1.5 and 1.0, so no evaluation repeats the coefficients of the one before.
    // Both values are exact in binary, so the equality test holds.
    p = p == 1.0 ? 1.5 : 1.0;
    benchmark::DoNotOptimize(m({p, 10.0}));
  }
}
BENCHMARK(BM_TuneCostEvaluationSim)->Unit(benchmark::kMillisecond);

void BM_TunePassSim(benchmark::State& state) {
  TuneBenchSetup setup;
  const TuneMeasurement m(*setup.session, "dev1234", 0, setup.settings, &setup.interrupt);
  std::uint64_t evaluations = 0;
  for (auto _ : state) {
    // Puts back the start point (1, 10), the same as in the synthetic pass; without it a later
    // iteration would begin from what the last one wrote.
    setup.server.setDouble("/dev1234/pids/0/p", 1.0);
    setup.server.setDouble("/dev1234/pids/0/i", 10.0);
    const PidTuneResult r = tuneCoefficients(
        m.readDeviceCoefficients(), [&](const SearchVector& x) { return m(x); },
        [&](const SearchVector& x) {
          // Writing and syncing count in the timed pass, unlike in the baseline, whose callback is
          // empty.
          m.writeCoefficients(x);
          setup.session->sync();
        },
        kBenchTuneIterations);
    evaluations = r.costEvaluations;
    benchmark::DoNotOptimize(r.written.data());
  }
  state.counters["cost_evaluations"] = static_cast<double>(evaluations);
}
BENCHMARK(BM_TunePassSim)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vantrel
