// Wall time of one advise fit on the model and its number of cost
// evaluations, against one loop-response calculation as the baseline.
#include <benchmark/benchmark.h>

#include "modules/pid-advisor/PidAdvise.hpp"

namespace vantrel {
namespace {

// Shared by the baseline and the fit, so both work on the same device model and bandwidths; only
// the fit then sets a rate of its own.
PidAdvisorSettings benchSettings() {
  PidAdvisorSettings s;
  s.dutSource = 1;
  s.dutBandwidth = 100.0;
  s.targetBandwidth = 100.0;
  return s;
}

PidDeviceRecord benchRecord() {
  PidDeviceRecord r;
  r.setDeviceType("VRXDT");
  return r;
}

void BM_LoopResponseBaseline(benchmark::State& state) {
  const PidDeviceRecord record = benchRecord();
  const PidAdvisorSettings settings = benchSettings();
  for (auto _ : state) benchmark::DoNotOptimize(calculateLoopResponse(record, settings, nullptr));
}
BENCHMARK(BM_LoopResponseBaseline)->Unit(benchmark::kMillisecond);

void BM_AdviseFit(benchmark::State& state) {
  const PidDeviceRecord record = benchRecord();
  PidAdvisorSettings settings = benchSettings();
  // Done before the loop, so the time of choosing a rate for the target bandwidth of 100.0 stays
  // out of the measured fit.
  settings.rate = advisedPidRate(record, settings.targetBandwidth);
  std::uint64_t evaluations = 0;
  for (auto _ : state) {
    const PidFitResult r = fitCoefficients(record, settings, nullptr, true, {});
    // Overwritten in each iteration, so the counter gives the evaluations of one fit and not a
    // sum.
    evaluations = r.costEvaluations;
    benchmark::DoNotOptimize(r.coefficients.data());
  }
  state.counters["cost_evaluations"] = static_cast<double>(evaluations);
}
BENCHMARK(BM_AdviseFit)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace vantrel
