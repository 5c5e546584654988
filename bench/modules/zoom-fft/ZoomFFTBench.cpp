// Latency of one full-length zoom spectrum of 2^20 points: from the event
// that completes the block to the filled spectrum wave (window, transform,
// scaling, grid and filter response), beside a bare FFTW transform of the
// same length as the baseline of the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <vector>

#include <fftw3.h>

#include "modules/zoom-fft/BinaryFFT.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreSpectrumWave.hpp"

namespace {

using vantrel::CoreDemodSample;
using vantrel::CoreSpectrumWave;
using vantrel::detail::BinaryFFT;
using vantrel::detail::BinaryFFTSettings;

constexpr std::uint64_t kBit = 20;
constexpr std::uint64_t kLength = std::uint64_t{1} << kBit;
constexpr std::uint64_t kSpacing = 35840;  // about 1.7 kSa/s at 60 MHz
// Overlap 0.99: every block of 1 % of the length completes a full spectrum.
constexpr double kOverlap = 0.99;
const std::size_t kBlock = static_cast<std::size_t>(std::ceil((1.0 - kOverlap) * static_cast<double>(kLength)));

void BM_BareFftwComplexBaseline(benchmark::State& state) {
  fftw_complex* in = fftw_alloc_complex(kLength);
  fftw_complex* out = fftw_alloc_complex(kLength);
  fftw_plan plan = fftw_plan_dft_1d(static_cast<int>(kLength), in, out, FFTW_FORWARD, FFTW_ESTIMATE);
  for (std::uint64_t i = 0; i < kLength; ++i) {
    in[i][0] = std::cos(0.001 * static_cast<double>(i));
    in[i][1] = std::sin(0.001 * static_cast<double>(i));
  }
  for (auto _ : state) {
    fftw_execute(plan);
    benchmark::DoNotOptimize(out[1][0]);
  }
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
  state.SetLabel("2^20 complex");
}
BENCHMARK(BM_BareFftwComplexBaseline)->Unit(benchmark::kMillisecond);

void BM_BareFftwRealBaseline(benchmark::State& state) {
  double* in = fftw_alloc_real(kLength);
  fftw_complex* out = fftw_alloc_complex(kLength / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(kLength), in, out, FFTW_ESTIMATE);
  for (std::uint64_t i = 0; i < kLength; ++i) in[i] = std::cos(0.001 * static_cast<double>(i));
  for (auto _ : state) {
    fftw_execute(plan);
    benchmark::DoNotOptimize(out[1][0]);
  }
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
  state.SetLabel("2^20 real");
}
BENCHMARK(BM_BareFftwRealBaseline)->Unit(benchmark::kMillisecond);

// Arg: the spectrum mode (0 complex, 1 amplitude, 2 phase).
void BM_ZoomFullSpectrum(benchmark::State& state) {
  BinaryFFTSettings settings;
  settings.bit = kBit;
  settings.mode = static_cast<std::uint64_t>(state.range(0));
  settings.overlap = kOverlap;
  settings.timeConstant = 0.01;
  settings.order = 4;
  settings.timebase = 1.0 / 60e6;
  settings.window = 1;  // Hann
  BinaryFFT fft(settings);
  std::vector<CoreDemodSample> block(kBlock);
  std::uint64_t index = 0;
  auto next = [&] {
    for (auto& s : block) {
      ++index;
      s.timestamp = index * kSpacing;
      const double t = static_cast<double>(index);
      s.x = 1e-3 * std::cos(0.01 * t);
      s.y = 1e-3 * std::sin(0.01 * t);
      s.frequency = 10e3;
    }
  };
  // Fill the ring and pass the previews.
  while (!fft.complete()) {
    next();
    fft.process(block.data(), block.size());
  }
  CoreSpectrumWave wave(1, kLength);
  benchmark::IterationCount spectra = 0;
  for (auto _ : state) {
    state.PauseTiming();
    next();
    state.ResumeTiming();
    if (fft.process(block.data(), block.size())) {
      fft.fill(wave);
      ++spectra;
    }
    benchmark::DoNotOptimize(wave.header().resolution);
  }
  if (spectra != state.iterations()) state.SkipWithError("a block did not complete a spectrum");
  state.SetLabel(settings.mode == 0 ? "complex" : settings.mode == 1 ? "amplitude" : "phase");
}
BENCHMARK(BM_ZoomFullSpectrum)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
