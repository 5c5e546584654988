#include "modules/daq/SpectrumWorker.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "logging/Logging.hpp"
#include "modules/daq/DaqSignals.hpp"
#include "vqInterface/vqCore/fft/FftWindow.hpp"
#include "vqInterface/vqCore/fft/FftWrappers.hpp"

namespace vantrel::detail {

struct RawFFT {
  ComplexToComplexDoubleFft complexFft;
  RealToComplexDoubleFft realFft;
  FftWindowCache windows;
};

namespace {
constexpr const char* kSourceOutOfBounds = "Source signal index out of bounds. Skipped FFT calculation.";
constexpr double kDaqPi = 3.141592653589793;
constexpr double kDaqTwoPi = 6.283185307179586;

// The log line of a spectrum that was not made. When memory ran out, the
// line may not be made either: the frame goes on all the same.
void logSkippedSpectrum(const char* text) noexcept {
  try {
    LogRecord(logging::error) << text;
  } catch (...) {}
}
}  // namespace

std::uint64_t daqFloorPowerOfTwo(std::uint64_t n) noexcept {
  if (n < 2) return 1;
  std::uint64_t p = 1;
  while (p <= n / 2) p *= 2;
  return p;
}

ComputedSpectrum computeSpectrum(RawFFT& raw, std::uint64_t n, const std::vector<double>& x,
                                 const std::vector<double>& y, bool complexInput, bool phaseInput,
                                 std::int32_t window) {
  const std::shared_ptr<const FftWindow> w = raw.windows.get(window, n);
  ComputedSpectrum result;
  result.scale = (1.0 / w->coherentGain()) / static_cast<double>(n);
  result.enbw = w->enbw();
  if (complexInput) {
    raw.complexFft.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      const double wi = w->value(i);
      raw.complexFft.setInput(i, x[i] * wi, y[i] * wi);
    }
    raw.complexFft.execute();
    const auto out = raw.complexFft.output();
    result.spectrum.assign(out.begin(), out.end());
    return result;
  }
  raw.realFft.resize(n);
  if (phaseInput) {
    std::vector<double> u(n);
    double correction = 0.0;
    u[0] = x[0];
    for (std::uint64_t i = 1; i < n; ++i) {
      const double d = x[i] - x[i - 1];
      if (d < -kDaqPi) correction += kDaqTwoPi;
      if (d > kDaqPi) correction -= kDaqTwoPi;
      u[i] = x[i] + correction;
    }
    const double slope = (u[n - 1] - u[0]) / static_cast<double>(n - 1);
    for (std::uint64_t i = 0; i < n; ++i) {
      raw.realFft.setInput(i, (u[i] - static_cast<double>(i) * slope - u[0]) * w->value(i));
    }
  } else {
    for (std::uint64_t i = 0; i < n; ++i) raw.realFft.setInput(i, x[i] * w->value(i));
  }
  raw.realFft.execute();
  const auto out = raw.realFft.output();
  result.spectrum.assign(out.begin(), out.end());
  return result;
}

void computeFrameSpectra(TriggerMetaData& frame, std::map<std::string, std::shared_ptr<RawFFT>>& rawFfts) {
  for (auto& [path, record] : frame.nodes) {
    if (!record) continue;
    NodeTrigMetaData& node = *record;
    for (auto& [name, fft] : node.spectra) {
      const std::uint64_t fullLength = daqFloorPowerOfTwo(node.timestamps.size());
      std::uint64_t n = fullLength;
      if (node.preview) {
        // The resampler never reports more samples than columns.
        n = std::min(daqFloorPowerOfTwo(node.sampleCount), fullLength);
        fft.binStride = fullLength / n;
      }
      fft.fftLength = n;
      fft.binCount =
          static_cast<std::int64_t>(fft.valueKind == daq_value_kind::kComplex ? fullLength - 1 : fullLength / 2 + 1);
      const bool complexInput = fft.valueKind == daq_value_kind::kComplex;
      if (fft.realRow < node.values.size() && fft.imagRow < node.values.size() &&
          node.values[fft.realRow].size() >= n && (!complexInput || node.values[fft.imagRow].size() >= n)) {
        const bool phaseInput =
            fft.valueKind == daq_value_kind::kPhase || fft.valueKind == daq_value_kind::kFrequencyDeviation;
        try {
          std::shared_ptr<RawFFT>& raw = rawFfts[name];
          if (!raw) raw = std::make_shared<RawFFT>();
          ComputedSpectrum computed = computeSpectrum(*raw, n, node.values[fft.realRow], node.values[fft.imagRow],
                                                      complexInput, phaseInput, fft.window);
          fft.spectrum = std::move(computed.spectrum);
          fft.scale = computed.scale;
          fft.enbw = computed.enbw;
        } catch (const std::exception& e) {
          // One spectrum that cannot be made (an unknown window code, memory
          // that ran out for its transform or its vectors) must not end the
          // worker: every later frame, time-domain rows included, would be
          // lost. The record keeps its empty spectrum.
          logSkippedSpectrum(e.what());
        }
      } else {
        logSkippedSpectrum(kSourceOutOfBounds);
      }
    }
  }
}

FFTCalc::FFTCalc(threading::ExceptionCarrier& carrier, MetaDataQueues queues)
    : threading::Runnable("FFTCalc", carrier, kJoinTimeoutMs), queues_(std::move(queues)) {}

FFTCalc::~FFTCalc() = default;

void FFTCalc::requestStop() {
  // Woken before the base's request, which may fail on the way (memory): a
  // worker left waiting for frames would hold every later stop of its
  // module until the stop limit.
  queues_.processing->stop();
  threading::Runnable::requestStop();
}

void FFTCalc::stop() {
  threading::Runnable::requestStop();
  queues_.processing->stop();
  threading::Runnable::stop();
}

void FFTCalc::prepareStart() { queues_.processing->reopen(); }

void FFTCalc::run() {
  TriggerMetaDataPtr frame;
  if (queues_.processing->pop(frame)) return;
  computeFrameSpectra(*frame, rawFfts_);
  queues_.ready->push(std::move(frame));
}

}  // namespace vantrel::detail
