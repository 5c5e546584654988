// Cost of one demodulator sample of the simulated device model: the filter
// output of a settled and of a settling demodulator, against copying a fixed
// 64-byte record (what the plain simulated device does per sample) as the
// baseline of the same run.
#include <benchmark/benchmark.h>

#include <cstring>

#include "sim/DeviceModel.hpp"

namespace {

using vantrel::sim::DemodFilter;

constexpr std::uint64_t kSpacing = 30000;  // 2 kSa/s at 60 MHz

void BM_FixedRecordCopyBaseline(benchmark::State& state) {
  char record[64] = {};
  char out[64];
  std::uint64_t tick = 0;
  for (auto _ : state) {
    std::memcpy(record, &tick, 8);
    std::memcpy(out, record, 64);
    benchmark::DoNotOptimize(out);
    tick += kSpacing;
  }
}
BENCHMARK(BM_FixedRecordCopyBaseline);

// Order 8 filter: tc 1 s keeps it settling for the whole run; tc 1 us
// settles at once, so every output takes the settled shortcut.
void BM_DemodFilterOutput(benchmark::State& state) {
  const double tauTicks = state.range(0) == 0 ? 60e6 : 60.0;
  DemodFilter f;
  f.reset(0, {1.0, 0.0}, tauTicks, 8);
  f.change(1, {0.5, -0.5}, tauTicks, 8);
  std::uint64_t tick = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.output(tick));
    tick += kSpacing;
  }
  state.SetLabel(state.range(0) == 0 ? "settling" : "settled");
}
BENCHMARK(BM_DemodFilterOutput)->Arg(0)->Arg(1);

}  // namespace
