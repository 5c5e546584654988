// Throughput of the data acquisition module's work on one streamed
// demodulator: the intake of samples with an edge trigger (against a plain
// copy of the samples as the baseline), one frame of the 512-column grid
// (resampling, with and without a spectrum, and filing into a grid row of a
// 512 x 100 grid), and from both the highest sample rate the module keeps up
// with while every frame of a 512 x 100 grid is made at the default frame
// length (10 ms, one trigger per frame), so that no frame is dropped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "event/VQEvent.hpp"
#include "modules/daq/DaqGrid.hpp"
#include "modules/daq/DaqSignals.hpp"
#include "modules/daq/DataResampler.hpp"
#include "modules/daq/SpectrumWorker.hpp"
#include "modules/daq/TriggerMetaData.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/vqData.hpp"
#include "vqInterface/vqCore/triggers/TriggerEvaluators.hpp"

namespace vantrel {
namespace {

constexpr double kBenchTimebase = 1.0 / 60e6;
constexpr std::uint64_t kBenchCols = 512;
constexpr std::uint64_t kBenchRows = 100;
constexpr double kBenchFrameSeconds = 0.01;
constexpr std::uint32_t kBenchEventSamples = 65536;

// A square wave on x with a rising edge every 5 ms.
CoreDemodSample benchSample(std::uint64_t i, std::uint64_t spacing) {
  CoreDemodSample s;
  s.timestamp = 1 + i * spacing;
  const double phase = std::fmod(static_cast<double>(s.timestamp) * kBenchTimebase, 0.005);
  s.x = phase < 0.0025 ? -1.0 : 1.0;
  s.y = 0.5;
  s.frequency = 1e5;
  s.bits = 0;
  s.trigger = 0;
  s.auxin0 = s.auxin1 = 0.0;
  return s;
}

std::unique_ptr<VQEvent> benchEvent(std::uint64_t first, std::uint64_t spacing) {
  auto event = std::make_unique<VQEvent>();
  event->valueType = 3;
  event->count = kBenchEventSamples;
  std::strcpy(event->path, "/dev1/demods/0/sample");
  event->value = event->data;
  for (std::uint32_t i = 0; i < kBenchEventSamples; ++i) {
    const CoreDemodSample s = benchSample(first + i, spacing);
    std::memcpy(event->data + i * sizeof s, &s, sizeof s);
  }
  return event;
}

void BM_DaqIntakeBaselineCopy(benchmark::State& state) {
  const auto event = benchEvent(0, 600);
  std::vector<CoreDemodSample> target(kBenchEventSamples);
  for (auto _ : state) {
    std::memcpy(static_cast<void*>(target.data()), event->data, kBenchEventSamples * sizeof(CoreDemodSample));
    benchmark::DoNotOptimize(target.data());
  }
  state.SetItemsProcessed(state.iterations() * kBenchEventSamples);
}
BENCHMARK(BM_DaqIntakeBaselineCopy);

// Appending to the recorded node and evaluating the edge trigger.
double daqIntakeSecondsPerSample(benchmark::State* state) {
  const auto event = benchEvent(0, 600);
  TriggerSettings settings;
  settings.holdoffTime = 0.0;
  settings.endless = true;
  vqAnalogTrigger<CoreDemodSample> trigger(settings, kBenchTimebase);
  vqData<CoreDemodSample> node(true);
  node.setDetectSampleLoss(true);
  TriggerQueue queue;
  std::uint64_t rounds = 0;
  const auto start = std::chrono::steady_clock::now();
  auto once = [&] {
    node.resize(0);
    node.resize(2);
    node.appendData(*event);
    trigger.evaluate(*event, queue, 1000000, 1);
    queue.clear();
    ++rounds;
  };
  if (state != nullptr) {
    for (auto _ : *state) once();
    state->SetItemsProcessed(state->iterations() * kBenchEventSamples);
    return 0.0;
  }
  for (int i = 0; i < 20; ++i) once();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds / static_cast<double>(rounds * kBenchEventSamples);
}

void BM_DaqIntakeEdgeTrigger(benchmark::State& state) { daqIntakeSecondsPerSample(&state); }
BENCHMARK(BM_DaqIntakeEdgeTrigger);

// One frame at `rate` samples per second: resample x and y onto 512 columns,
// optionally transform xiy, and file it into a row of a 512 x 100 grid.
struct DaqFrameBench {
  DaqFrameBench(double rate, bool spectrum) : spectrum_(spectrum), accumulator_(kBenchRows, kBenchCols) {
    const auto spacing = static_cast<std::uint64_t>(std::max(1.0, 1.0 / (rate * kBenchTimebase)));
    const auto frameTicks = static_cast<std::uint64_t>(kBenchFrameSeconds / kBenchTimebase);
    const std::uint64_t samples = 3 * frameTicks / spacing + 2;
    node_.growBy(1);
    for (std::uint64_t i = 0; i < samples; ++i) node_.lastChunk().samples.push_back(benchSample(i, spacing));
    node_.lastChunk().time.mindelta = spacing;
    node_.lastChunk().time.lastTimestamp = node_.lastChunk().samples.back().timestamp;
    step_ = frameTicks / kBenchCols;
    start_ = 1 + frameTicks;
    chunk_.assign(kBenchRows * kBenchCols, CoreDouble(0, NAN));
    signal_.signalName = spectrum ? "xiy" : "x";
    signal_.frequencyDomain = spectrum;
    signal_.valueKind = spectrum ? daq_value_kind::kComplex : daq_value_kind::kPlain;
    signal_.secondIndex = 1;
    signal_.spectrumComponent = spectrum ? daq_spectrum_component::kAbs : 0;
  }

  void frame() {
    detail::TriggerMetaData meta(TriggerRecord{start_, 0}, step_, 0.0);
    detail::NodeTrigMetaData& record = meta.nodeData("/dev1/demods/0/sample", 2, kBenchCols);
    double frequency = 0.0;
    DataResampler resampler(record, signals_, start_, step_, kBenchCols, 2, &frequency, false);
    node_.accept(resampler);
    GridCellTarget target;
    target.cols = kBenchCols;
    target.outRow = target.statRow = row_;
    target.writeThrough = true;
    if (spectrum_) {
      FftMetaData request;
      request.timebase = kBenchTimebase;
      request.gridStep = step_;
      request.imagRow = 1;
      request.valueKind = daq_value_kind::kComplex;
      request.window = 1;
      request.timeConstant = NAN;
      record.addSpectrum("xiy", request);
      detail::computeFrameSpectra(meta, raw_);
      fileSpectrum(record.spectra.at("xiy"), signal_, target, accumulator_, chunk_, record, responses_, false);
    } else {
      for (std::uint64_t j = 0; j < kBenchCols; ++j) {
        accumulateGridCell(target, j, chunk_, accumulator_, record.values[0][j], record, signal_);
      }
    }
    row_ = (row_ + 1) % kBenchRows;
    benchmark::DoNotOptimize(chunk_.data());
  }

  bool spectrum_;
  vqData<CoreDemodSample> node_{true};
  std::vector<std::uint64_t> signals_{0, 1};
  std::uint64_t step_ = 1;
  std::uint64_t start_ = 0;
  std::uint64_t row_ = 0;
  GridAccumulator accumulator_;
  std::vector<CoreDouble> chunk_;
  DataAcquisitionModuleSigInfo signal_;
  std::map<std::string, std::shared_ptr<detail::RawFFT>> raw_;
  detail::TransferFunctionRepo responses_;
};

void BM_DaqFrame(benchmark::State& state) {
  DaqFrameBench bench(static_cast<double>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) bench.frame();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DaqFrame)->ArgsProduct({{1000, 100000, 1000000, 10000000}, {0, 1}})->ArgNames({"rate", "fft"});

// The highest rate (doubling from 1 kSa/s) at which one second of data,
// taken in and cut into 100 frames, costs less than one second of the
// module thread: above it the module falls behind and drops frames.
void BM_DaqHighestRateWithoutDrops(benchmark::State& state) {
  const bool spectrum = state.range(0) != 0;
  const double framesPerSecond = 1.0 / kBenchFrameSeconds;
  double highest = 0.0;
  for (auto _ : state) {
    const double intake = daqIntakeSecondsPerSample(nullptr);
    highest = 0.0;
    for (double rate = 1000.0; rate <= 6e7; rate *= 2) {
      DaqFrameBench bench(rate, spectrum);
      const auto start = std::chrono::steady_clock::now();
      constexpr int kFrames = 10;
      for (int i = 0; i < kFrames; ++i) bench.frame();
      const double frame = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kFrames;
      if (rate * intake + framesPerSecond * frame >= 1.0) break;
      highest = rate;
    }
  }
  state.counters["highest_rate_Sa_per_s"] = highest;
}
BENCHMARK(BM_DaqHighestRateWithoutDrops)->Arg(0)->Arg(1)->ArgName("fft")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel
