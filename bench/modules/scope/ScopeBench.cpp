// Records per second of the scope module's spectrum mode: 16-segment
// recordings of four channels with 2^20 16-bit samples per segment, Hann
// window and averaging (weight 10), each segment assembled from one block
// and turned into four averaged one-sided spectra. The baseline of the same
// run is the bare single-precision FFTW work of one record: 64 real
// transforms of 2^20 points. The module is timed in its steady state, after
// the records that fill its history.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include <fftw3.h>

#include "modules/core/ModuleResults.hpp"
#include "modules/scope/ScopeModuleParams.hpp"
#include "modules/scope/ScopeShotAssembler.hpp"

namespace {

using vantrel::CoreScopeWave;
using vantrel::ScopeModuleParams;
using vantrel::ScopeNode;

constexpr std::uint32_t kSamples = 1u << 20;
constexpr std::uint32_t kChannels = 4;
constexpr std::uint32_t kSegments = 16;

void BM_BareFftwRecordBaseline(benchmark::State& state) {
  float* in = fftwf_alloc_real(kSamples);
  fftwf_complex* out = fftwf_alloc_complex(kSamples / 2 + 1);
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(kSamples), in, out, FFTW_ESTIMATE);
  for (std::uint32_t i = 0; i < kSamples; ++i) in[i] = std::cos(0.001f * static_cast<float>(i));
  for (auto _ : state) {
    for (std::uint32_t t = 0; t < kChannels * kSegments; ++t) {
      fftwf_execute(plan);
      benchmark::DoNotOptimize(out[1][0]);
    }
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("records: 64 x 2^20 real");
}
BENCHMARK(BM_BareFftwRecordBaseline)->Unit(benchmark::kMillisecond);

CoreScopeWave scopeSegment(std::uint32_t segment) {
  CoreScopeWave b(1.0 / 60e6);
  b.dt = 1.0 / 60e6;
  b.samplecount = kSamples;
  b.totalsamples = kSamples;
  b.totalsegments = kSegments;
  b.segmentnumber = segment;
  b.blockmarker = 1;
  b.sampleformat = CoreScopeWave::Int16;
  b.enabledchannels = kChannels;
  for (std::uint32_t c = 0; c < kChannels; ++c) {
    b.channelenable[c] = 1;
    b.channelscaling[c] = 1.0f / 32768.0f;
    b.channeloffset[c] = 0.0;
  }
  b.int16Data.resize(std::size_t{kSamples} * kChannels);
  for (std::size_t i = 0; i < b.int16Data.size(); ++i) {
    b.int16Data[i] = static_cast<std::int16_t>(10000.0 * std::sin(0.01 * static_cast<double>(i % kSamples)));
  }
  b.storedValues = b.int16Data.size();
  return b;
}

void BM_ScopeFftRecords(benchmark::State& state) {
  ScopeModuleParams params;
  params.mode = vantrel::kScopeModeFft;
  params.window = 1;
  params.averagerWeight = 10;
  params.historyLength = 2;
  auto node = std::make_shared<ScopeNode>(true);
  vantrel::detail::ScopeShotAssembler assembler(vantrel::detail::makeScopeProcessor(
      &params, node, std::make_shared<vantrel::ChunkNameGenerator>(), vantrel::TimeTracker::create()));
  std::vector<CoreScopeWave> segments;
  for (std::uint32_t s = 0; s < kSegments; ++s) segments.push_back(scopeSegment(s));
  // A module that has been streaming: the history is full and the averager
  // holds its values (the plan, too, is made before, as in the baseline).
  for (std::uint64_t r = 0; r < params.historyLength; ++r) {
    for (const CoreScopeWave& segment : segments) assembler.addBlock(segment);
  }
  for (auto _ : state) {
    for (const CoreScopeWave& segment : segments) assembler.addBlock(segment);
    benchmark::DoNotOptimize(node->lastChunk().samples.back().floatData[1]);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("records: 16 segments x 4 channels x 2^20, Hann, weight 10");
}
BENCHMARK(BM_ScopeFftRecords)->Unit(benchmark::kMillisecond);

}  // namespace
