// The precompensation chain on a 10M-point step with every stage enabled:
// forward and backward chains against a baseline of one pass that copies
// the signal and applies a 72-tap FIR directly (the cost floor of one FIR
// stage); and one recalculation of the advisor module, which publishes the
// waves, against the two chains alone.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "modules/advisors/precomp/PrecompAdvisor.hpp"
#include "modules/advisors/precomp/PrecompFilterModel.hpp"
#include "modules/core/ModuleSimSession.hpp"
#include "threading/ExceptionCarrier.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::precomp;

constexpr std::size_t kPoints = 10000000;

std::vector<double> benchStep() {
  std::vector<double> x(kPoints, 0.0);
  for (std::size_t i = 97; i < kPoints; ++i) x[i] = 1.0;
  return x;
}

PrecompSettings benchAllStages() {
  PrecompSettings s;
  s.fs = 2.4e9;
  for (std::size_t n = 0; n < kNumExponentials; ++n) {
    s.exponentials[n] = {true, snapExponential(1e-7 * static_cast<double>(n + 1), 0.05, s.fs).first,
                         snapExponential(1e-7 * static_cast<double>(n + 1), 0.05, s.fs).second};
  }
  s.highpassEnable = true;
  s.highpassTimeConstant = snapHighpassTimeConstant(1e-3, s.fs);
  s.bounceEnable = true;
  s.bounceDelay = snapBounceDelay(5e-9, s.fs);
  s.bounceAmplitude = 0.1;
  s.firEnable = true;
  std::vector<double> fir(kFirLength, 0.0);
  fir[0] = 0.9;
  for (std::size_t i = 1; i < kFirLength; ++i) fir[i] = 0.1 / static_cast<double>(i * i);
  s.firCoefficients = snapFirCoefficients(fir);
  return s;
}

void BM_PlainFirBaseline(benchmark::State& state) {
  const std::vector<double> x = benchStep();
  const std::vector<double> taps = firFilter(benchAllStages().firCoefficients).b;
  for (auto _ : state) {
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) {
      double sum = 0.0;
      const std::size_t m = i + 1 < taps.size() ? i + 1 : taps.size();
      for (std::size_t j = 0; j < m; ++j) sum += taps[j] * x[i - j];
      y[i] = sum;
    }
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_PlainFirBaseline)->Unit(benchmark::kMillisecond);

void BM_PrecompForward(benchmark::State& state) {
  const std::vector<double> x = benchStep();
  const PrecompSettings s = benchAllStages();
  for (auto _ : state) {
    std::vector<double> w = forwardChain(s, x);
    benchmark::DoNotOptimize(w.data());
  }
}
BENCHMARK(BM_PrecompForward)->Unit(benchmark::kMillisecond);

void BM_PrecompBackward(benchmark::State& state) {
  const std::vector<double> x = benchStep();
  const PrecompSettings s = benchAllStages();
  for (auto _ : state) {
    std::vector<double> w = backwardChain(s, x);
    benchmark::DoNotOptimize(w.data());
  }
}
BENCHMARK(BM_PrecompBackward)->Unit(benchmark::kMillisecond);

// What one recalculation of the module computes: both chains.
void BM_PrecompCalculate(benchmark::State& state) {
  const std::vector<double> x = benchStep();
  const PrecompSettings s = benchAllStages();
  for (auto _ : state) {
    std::vector<double> forward = forwardChain(s, x);
    std::vector<double> backward = backwardChain(s, x);
    benchmark::DoNotOptimize(forward.data());
    benchmark::DoNotOptimize(backward.data());
  }
}
BENCHMARK(BM_PrecompCalculate)->Unit(benchmark::kMillisecond);

// One recalculation of the module (an exponential amplitude changes) with
// the settings of benchAllStages on a 10M-point step, the same chains as
// BM_PrecompCalculate: the difference is what publishing the three waves of
// each result costs. Wall time: the module thread does the work.
void BM_PrecompAdvisorRecalculate(benchmark::State& state) {
  threading::ExceptionCarrier carrier{1024};
  std::unique_ptr<ClientSession> session = testing::makeModuleSession(0);
  std::shared_ptr<PrecompAdvisor> module = PrecompAdvisor::create(carrier, *session, "", "");
  module->start();
  const PrecompSettings s = benchAllStages();
  for (std::size_t n = 0; n < kNumExponentials; ++n) {
    const std::string stage = "/exponentials/" + std::to_string(n) + "/";
    module->setInt(stage + "enable", 1);
    module->setDouble(stage + "timeconstant", s.exponentials[n].timeConstant);
    module->setDouble(stage + "amplitude", s.exponentials[n].amplitude);
  }
  module->setInt("/highpass/0/enable", 1);
  module->setDouble("/highpass/0/timeconstant", s.highpassTimeConstant);
  module->setInt("/bounces/0/enable", 1);
  module->setDouble("/bounces/0/delay", s.bounceDelay);
  module->setDouble("/bounces/0/amplitude", s.bounceAmplitude);
  module->setInt("/fir/enable", 1);
  CoreVectorData fir;
  fir.assignDoubles(s.firCoefficients);
  module->setVector("/fir/coefficients", fir);
  module->setInt("/wave/input/length", static_cast<std::int64_t>(kPoints));  // last: one long recalculation
  benchmark::DoNotOptimize(module->getDouble("/latency/value"));             // waits for the sets
  double amplitude = s.exponentials[0].amplitude;
  for (auto _ : state) {
    amplitude = -amplitude;
    module->setDouble("/exponentials/0/amplitude", amplitude);
    benchmark::DoNotOptimize(module->getDouble("/latency/value"));
  }
  module->stop();
}
BENCHMARK(BM_PrecompAdvisorRecalculate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
