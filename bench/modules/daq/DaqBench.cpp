// Throughput of the data acquisition module's work on one streamed
// demodulator, each beside a baseline doing the same necessary work in the
// plainest way in the same run:
// - the intake of samples with an edge trigger on x carrying a square wave or
//   a sine, which fire, and on R, constant here, which never fires (baseline:
//   a plain copy of the samples);
// - one frame of the 512-column grid: resampling, with and without a
//   spectrum, and filing into a row of a 512 x 100 grid (baseline: a plain
//   column loop, one FFTW call);
// - from both, the highest sample rate the module keeps up with while every
//   frame of a 512 x 100 grid is made at the default frame length (10 ms, one
//   trigger per frame), so that no frame is dropped (baseline: the same search
//   over the baseline intake and frame).
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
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

// The signal on x: a square wave with a rising edge every 5 ms, or a sine of
// the same period.
enum class BenchWave { Square, Sine };

CoreDemodSample benchSample(std::uint64_t i, std::uint64_t spacing, BenchWave wave = BenchWave::Square) {
  CoreDemodSample s;
  s.timestamp = 1 + i * spacing;
  const double phase = std::fmod(static_cast<double>(s.timestamp) * kBenchTimebase, 0.005);
  if (wave == BenchWave::Square) {
    s.x = phase < 0.0025 ? -1.0 : 1.0;
  } else {
    s.x = std::sin(2.0 * M_PI * phase / 0.005);
  }
  s.y = 0.5;
  s.frequency = 1e5;
  s.bits = 0;
  s.trigger = 0;
  s.auxin0 = s.auxin1 = 0.0;
  return s;
}

std::unique_ptr<VQEvent> benchEvent(std::uint64_t first, std::uint64_t spacing, BenchWave wave = BenchWave::Square) {
  auto event = std::make_unique<VQEvent>();
  event->valueType = 3;
  event->count = kBenchEventSamples;
  std::strcpy(event->path, "/dev1/demods/0/sample");
  event->value = event->data;
  for (std::uint32_t i = 0; i < kBenchEventSamples; ++i) {
    const CoreDemodSample s = benchSample(first + i, spacing, wave);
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

// What the intake's edge trigger looks at.
enum class IntakeCase : std::int64_t {
  NeverFires = 0,  // R: the square wave on x with y = 0.5 keeps |z| constant
  Square = 1,      // x, square wave: one rising edge per 500 samples
  Sine = 2,        // x, sine: one rising crossing per 500 samples
};

// Appending to the recorded node and evaluating the edge trigger. The
// triggers fired are counted in `fired`.
double daqIntakeSecondsPerSample(benchmark::State* state, IntakeCase which = IntakeCase::Square,
                                 std::uint64_t* fired = nullptr) {
  const auto event = benchEvent(0, 600, which == IntakeCase::Sine ? BenchWave::Sine : BenchWave::Square);
  TriggerSettings settings;
  settings.holdoffTime = 0.0;
  settings.endless = true;
  if (which != IntakeCase::NeverFires) {
    settings.source = 0;
    settings.level = 0.0;
    settings.setHysteresis(0.1);
  }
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
    if (fired != nullptr) *fired += queue.size();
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

void BM_DaqIntakeEdgeTrigger(benchmark::State& state) {
  std::uint64_t fired = 0;
  daqIntakeSecondsPerSample(&state, static_cast<IntakeCase>(state.range(0)), &fired);
  state.counters["triggers_per_event"] = static_cast<double>(fired) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DaqIntakeEdgeTrigger)->Arg(0)->Arg(1)->Arg(2)->ArgName("signal");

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
    // Frames come back after assembly, as in the module.
    detail::TriggerMetaDataPtr meta = pool_.take(TriggerRecord{start_, 0}, step_, 0.0);
    detail::NodeTrigMetaData& record = meta->nodeData("/dev1/demods/0/sample", 2, kBenchCols);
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
      detail::computeFrameSpectra(*meta, raw_);
      fileSpectrum(record.spectra.at("xiy"), signal_, target, accumulator_, chunk_, record, responses_, false);
    } else {
      fileTimeRow(target, record.values[0].data(), record.values[0].size(), chunk_, accumulator_, record, signal_);
    }
    pool_.give(std::move(meta));
    row_ = (row_ + 1) % kBenchRows;
    benchmark::DoNotOptimize(chunk_.data());
  }

  bool spectrum_;
  detail::TriggerFramePool pool_;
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

// The baseline of a frame: the same work in the plainest way on the same
// samples. Each of the 512 columns takes the mean of x and y over the
// samples within half a column step of its grid point when there are
// several, else the linear interpolation between the samples around it;
// then x goes into a row of the 512 x 100 grid, or with the spectrum the
// Hann-windowed x + iy is transformed by one planned FFTW call and the
// scaled magnitudes go into the row.
struct DaqFrameBaseline {
  DaqFrameBaseline(double rate, bool spectrum) : spectrum_(spectrum) {
    const auto spacing = static_cast<std::uint64_t>(std::max(1.0, 1.0 / (rate * kBenchTimebase)));
    const auto frameTicks = static_cast<std::uint64_t>(kBenchFrameSeconds / kBenchTimebase);
    const std::uint64_t samples = 3 * frameTicks / spacing + 2;
    for (std::uint64_t i = 0; i < samples; ++i) samples_.push_back(benchSample(i, spacing));
    step_ = frameTicks / kBenchCols;
    start_ = 1 + frameTicks;
    grid_.assign(kBenchRows * kBenchCols, CoreDouble(0, NAN));
    x_.resize(kBenchCols);
    y_.resize(kBenchCols);
    if (spectrum) {
      in_ = fftw_alloc_complex(kBenchCols);
      out_ = fftw_alloc_complex(kBenchCols);
      plan_ = fftw_plan_dft_1d(static_cast<int>(kBenchCols), in_, out_, FFTW_FORWARD, FFTW_ESTIMATE);
      window_.resize(kBenchCols);
      for (std::uint64_t i = 0; i < kBenchCols; ++i) {
        window_[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(kBenchCols));
      }
    }
  }
  ~DaqFrameBaseline() {
    if (spectrum_) {
      fftw_destroy_plan(plan_);
      fftw_free(in_);
      fftw_free(out_);
    }
  }
  DaqFrameBaseline(const DaqFrameBaseline&) = delete;
  DaqFrameBaseline& operator=(const DaqFrameBaseline&) = delete;

  void frame() {
    const std::uint64_t h = step_ / 2;
    auto at = std::lower_bound(samples_.begin(), samples_.end(), start_ - h,
                               [](const CoreDemodSample& s, std::uint64_t t) { return s.timestamp < t; });
    for (std::uint64_t col = 0; col < kBenchCols; ++col) {
      const std::uint64_t t = start_ + col * step_;
      while (at != samples_.end() && at->timestamp < t - h) ++at;
      auto end = at;
      double sx = 0.0;
      double sy = 0.0;
      for (; end != samples_.end() && end->timestamp < t + h; ++end) {
        sx += end->x;
        sy += end->y;
      }
      const auto n = end - at;
      if (n > 1) {
        x_[col] = sx / static_cast<double>(n);
        y_[col] = sy / static_cast<double>(n);
      } else {
        auto right = at;
        while (right != samples_.end() && right->timestamp < t) ++right;
        if (right == samples_.begin() || right == samples_.end()) {
          x_[col] = y_[col] = NAN;
          continue;
        }
        const auto left = right - 1;
        const double f =
            static_cast<double>(t - left->timestamp) / static_cast<double>(right->timestamp - left->timestamp);
        x_[col] = left->x + (right->x - left->x) * f;
        y_[col] = left->y + (right->y - left->y) * f;
      }
    }
    CoreDouble* row = grid_.data() + row_ * kBenchCols;
    if (spectrum_) {
      for (std::uint64_t i = 0; i < kBenchCols; ++i) {
        in_[i][0] = x_[i] * window_[i];
        in_[i][1] = y_[i] * window_[i];
      }
      fftw_execute(plan_);
      const double scale = 2.0 / static_cast<double>(kBenchCols);
      for (std::uint64_t i = 0; i < kBenchCols; ++i) {
        row[i] = CoreDouble(start_, std::sqrt(out_[i][0] * out_[i][0] + out_[i][1] * out_[i][1]) * scale);
      }
    } else {
      for (std::uint64_t i = 0; i < kBenchCols; ++i) row[i] = CoreDouble(start_ + i * step_, x_[i]);
    }
    row_ = (row_ + 1) % kBenchRows;
    benchmark::DoNotOptimize(grid_.data());
  }

  bool spectrum_;
  std::vector<CoreDemodSample> samples_;
  std::uint64_t step_ = 1;
  std::uint64_t start_ = 0;
  std::uint64_t row_ = 0;
  std::vector<CoreDouble> grid_;
  std::vector<double> x_;
  std::vector<double> y_;
  std::vector<double> window_;
  fftw_complex* in_ = nullptr;
  fftw_complex* out_ = nullptr;
  fftw_plan plan_ = nullptr;
};

void BM_DaqFrame(benchmark::State& state) {
  DaqFrameBench bench(static_cast<double>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) bench.frame();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DaqFrame)->ArgsProduct({{1000, 100000, 1000000, 10000000}, {0, 1}})->ArgNames({"rate", "fft"});

void BM_DaqFrameBaseline(benchmark::State& state) {
  DaqFrameBaseline bench(static_cast<double>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) bench.frame();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DaqFrameBaseline)->ArgsProduct({{1000, 100000, 1000000, 10000000}, {0, 1}})->ArgNames({"rate", "fft"});

// The baseline intake: a plain copy of the event's samples.
double baselineIntakeSecondsPerSample() {
  const auto event = benchEvent(0, 600);
  std::vector<CoreDemodSample> target(kBenchEventSamples);
  constexpr int kRounds = 20;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    std::memcpy(static_cast<void*>(target.data()), event->data, kBenchEventSamples * sizeof(CoreDemodSample));
    benchmark::DoNotOptimize(target.data());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds / static_cast<double>(kRounds * kBenchEventSamples);
}

// The share of the module thread that one second of data at `rate`, taken
// in at `intake` seconds per sample and cut into 100 frames, costs.
template <class Frame>
double threadShare(double rate, double intake, bool spectrum) {
  Frame bench(rate, spectrum);
  constexpr int kFrames = 10;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) bench.frame();
  const double frame = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kFrames;
  return rate * intake + frame / kBenchFrameSeconds;
}

// The highest rate up to 60 MSa/s (one sample per tick) at which the module
// thread keeps up (share below 1): above it the module falls behind and drops
// frames. Doubling from 1 kSa/s, then four halvings of the interval between
// the last rate that kept up and the first that did not (or 60 MSa/s).
template <class Frame>
double highestRateWithoutDrops(double intake, bool spectrum) {
  constexpr double kTopRate = 6e7;
  auto keepsUp = [&](double rate) { return threadShare<Frame>(rate, intake, spectrum) < 1.0; };
  double highest = 0.0;
  double rate = 1000.0;
  for (; rate <= kTopRate; rate *= 2) {
    if (!keepsUp(rate)) break;
    highest = rate;
  }
  if (highest == 0.0) return highest;
  double upper = std::min(rate, kTopRate);
  for (int i = 0; i < 4; ++i) {
    const double middle = (highest + upper) / 2;
    if (keepsUp(middle)) {
      highest = middle;
    } else {
      upper = middle;
    }
  }
  return highest;
}

// Besides the highest rate: the thread share at 10 MSa/s, a figure both the
// module and the baseline reach.
constexpr double kShareRate = 1e7;

void BM_DaqHighestRateWithoutDrops(benchmark::State& state) {
  const bool spectrum = state.range(0) != 0;
  double highest = 0.0;
  double share = 0.0;
  for (auto _ : state) {
    const double intake = daqIntakeSecondsPerSample(nullptr);
    highest = highestRateWithoutDrops<DaqFrameBench>(intake, spectrum);
    share = threadShare<DaqFrameBench>(kShareRate, intake, spectrum);
  }
  state.counters["highest_rate_Sa_per_s"] = highest;
  state.counters["thread_share_at_10MSa"] = share;
}
BENCHMARK(BM_DaqHighestRateWithoutDrops)->Arg(0)->Arg(1)->ArgName("fft")->Iterations(1)->Unit(benchmark::kMillisecond);

// The same search with the plain copy as intake and the baseline frame.
void BM_DaqHighestRateWithoutDropsBaseline(benchmark::State& state) {
  const bool spectrum = state.range(0) != 0;
  double highest = 0.0;
  double share = 0.0;
  for (auto _ : state) {
    const double intake = baselineIntakeSecondsPerSample();
    highest = highestRateWithoutDrops<DaqFrameBaseline>(intake, spectrum);
    share = threadShare<DaqFrameBaseline>(kShareRate, intake, spectrum);
  }
  state.counters["highest_rate_Sa_per_s"] = highest;
  state.counters["thread_share_at_10MSa"] = share;
}
BENCHMARK(BM_DaqHighestRateWithoutDropsBaseline)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("fft")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel
