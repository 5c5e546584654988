// Module overhead of the sweeper per point: the wall time of a sweep of the
// time-compressed simulated RC beyond what the sweep's own plan needs
// (settling, averaging and sample time, as "remainingtime" estimates it at
// the start, divided by the simulator's speed-up). The baseline of the same
// run is the same sweep over one demodulator; the measured case records four
// demodulators on the swept oscillator. The demodulators run at 250 Sa/s so
// that the streams never outrun the client: the figure is the module's own
// time per point, not the time to drain a backlog.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "api/common/NodePath.hpp"
#include "modules/core/CoreModule.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "modules/factory/CoreModuleFactory.hpp"
#include "sim/SimServer.hpp"
#include "threading/ExceptionCarrier.hpp"

namespace {

using namespace vantrel;

constexpr double kSpeed = 20.0;
constexpr std::int64_t kPoints = 20;

void sweepOverhead(benchmark::State& state, int demods) {
  sim::SimConfig config;
  config.devices = {{"dev1234", "VRXDT", {}}};
  config.deviceModel.enabled = true;
  config.speedFactor = kSpeed;
  sim::SimServer server(config);
  server.start();
  // The settings above bypass the server's device model: apply them through
  // a session so that the demodulators follow the swept oscillator.
  auto writer = testing::makeModuleSession(server.port());
  writer->connect();
  for (int k = 0; k < demods; ++k) {
    const std::string base = "/dev1234/demods/" + std::to_string(k) + "/";
    writer->setInt(NodePath(base + "enable"), 1);
    writer->setInt(NodePath(base + "oscselect"), 0);
    writer->setDouble(NodePath(base + "rate"), 250.0);
  }
  threading::ExceptionCarrier carrier(1024);
  auto session = testing::makeModuleSession(server.port());
  session->connect();
  std::shared_ptr<CoreModule> module = makeModule(kModuleSweep, carrier, *session, "", "");
  for (int k = 0; k < demods; ++k) module->subscribe("/dev1234/demods/" + std::to_string(k) + "/sample");
  module->setDouble("start", 1000.0);
  module->setDouble("stop", 20000.0);
  module->setInt("samplecount", kPoints);
  module->setInt("averaging/sample", 20);
  double overheadSum = 0.0;
  double plannedSum = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    module->execute();
    const double planned = module->getDouble("remainingtime") / kSpeed;
    while (!module->finished()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    CoreNodeTree results;
    module->readNodes(results);
    state.SetIterationTime(elapsed);
    overheadSum += (elapsed - planned) / kPoints;
    plannedSum += planned / kPoints;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["overhead_per_point_ms"] = 1e3 * overheadSum / n;
  state.counters["planned_per_point_ms"] = 1e3 * plannedSum / n;
  module->stop();
  module.reset();
  session.reset();
  server.stop();
}

void BM_SweepOneDemodBaseline(benchmark::State& state) { sweepOverhead(state, 1); }
BENCHMARK(BM_SweepOneDemodBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SweepFourDemods(benchmark::State& state) { sweepOverhead(state, 4); }
BENCHMARK(BM_SweepFourDemods)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
