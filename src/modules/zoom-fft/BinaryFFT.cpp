/*
 * Turns the sample stream of one demodulator into spectra. process() appends an event to the ring,
 * checks that its timestamps continue the previous event, and runs at most one transform when a
 * preview or a full length is due. The transform leaves length, resolution, scale and output in
 * members, and fill() reads them, so fill() belongs after a process() that returned true and
 * before the next one. A break in the timestamps empties the ring and starts again with the
 * shortest preview.
 */
#include "modules/zoom-fft/BinaryFFT.hpp"

#include <cmath>
#include <memory>
#include <numbers>
#include <span>
#include <string>

#include "api/common/VQException.hpp"
#include "modules/common/math/DemodulatorFilter.hpp"
#include "vqInterface/vqCore/fft/FftWindow.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreSpectrumWave.hpp"

namespace vantrel::detail {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

}  // namespace

BinaryFFT::BinaryFFT(const BinaryFFTSettings& settings) : settings_(settings), capacity_(0) {
  // Checked before the shift below, which is undefined for 64 or more; that is why capacity_
  // starts at 0 and is set in the body. A bit of 15 gives 32768 samples.
  if (settings_.bit > zoom_fft::kMaxBit) {
    VQ_THROW(VQAPIException("The FFT length 2^" + std::to_string(settings_.bit) + " exceeds the longest zoom FFT, 2^" +
                            std::to_string(zoom_fft::kMaxBit) + "."));
  }
  capacity_ = std::uint64_t{1} << settings_.bit;
}

// sampleSpacing_, the last transform's length and its window survive a reset. A zero
// lastTimestamp_ stands for "no earlier event", which keeps append() from measuring a spacing
// across the gap.
void BinaryFFT::reset() {
  lastTimestamp_ = 0;
  timingKnown_ = false;
  writePosition_ = 0;
  exponent_ = zoom_fft::kFirstExponent;
  samplesSinceFull_ = 0;
  complete_ = false;
  newData_ = false;
  ring_.clear();
}

bool BinaryFFT::process(const CoreDemodSample* samples, std::size_t n) {
  // append() reads the first and last sample unconditionally, so an empty event has to stop here.
  if (n == 0) return false;
  append(samples, n);
  return transformIfDue();
}

void BinaryFFT::append(const CoreDemodSample* samples, std::size_t n) {
  const std::uint64_t first = samples[0].timestamp;
  const std::uint64_t last = samples[n - 1].timestamp;
  // Unsigned arithmetic: a wrapped expectation only ever reads as a break.
  if (timingKnown_ && lastTimestamp_ + static_cast<std::uint64_t>(n) * sampleSpacing_ != last) {
    reset();  // lost samples or a new rate
    // The spacing is learnt anew from this event (or, for a single sample,
    // from the next one): the old one would read every later event of a new
    // rate as another break.
    sampleSpacing_ = n > 1 ? samples[1].timestamp - first : 0;
  } else if (!timingKnown_ && lastTimestamp_ != 0) {
    // Reached when the event before was a single sample, which gives no spacing by itself: the
    // distance between the two events supplies it.
    sampleSpacing_ = first - lastTimestamp_;
  } else if (n > 1) {
    sampleSpacing_ = samples[1].timestamp - first;
  }
  // A spacing of 0 means it is still unknown; the continuity check is then skipped and no full
  // spectrum is made until it is learnt.
  timingKnown_ = sampleSpacing_ != 0;

  const bool frequencyMode = settings_.mode == zoom_fft::kFrequency;
  for (std::size_t i = 0; i < n; ++i) {
    const CoreDemodSample& s = samples[i];
    const std::complex<double> value =
        frequencyMode ? std::complex<double>(s.frequency, 0.0) : std::complex<double>(s.x, s.y);
    // While the ring fills, writePosition_ stays 0 and the oldest sample is at index 0. Once full,
    // writePosition_ marks the oldest sample, which is the next to be overwritten.
    if (ring_.size() < capacity_) {
      ring_.push_back(value);
    } else {
      ring_[writePosition_] = value;
      if (++writePosition_ == capacity_) writePosition_ = 0;
    }
  }
  samplesSinceFull_ += n;
  lastTimestamp_ = last;
  lastFrequency_ = samples[n - 1].frequency;
  newData_ = timingKnown_;
}

bool BinaryFFT::transformIfDue() {
  const std::uint64_t length = std::uint64_t{1} << exponent_;
  // With bit 15 the previews run from 16 to 16384 points, one per call even if an event brings
  // enough samples for several. When exponent_ reaches bit, the full-length branch takes over for
  // good until a reset.
  if (exponent_ < settings_.bit) {
    complete_ = false;
    if (ring_.size() < length) return false;
    fftLength_ = length;
    ++exponent_;
    transform();
    return true;
  }
  fftLength_ = length;
  // With overlap 0.5 and bit 15 a spectrum is due after 16384 new samples. The count also runs
  // during the previews, so the first full spectrum needs only a full ring; samples beyond the due
  // number are not carried over to the next one.
  const double due = (1.0 - settings_.overlap) * static_cast<double>(capacity_);
  if (newData_ && ring_.size() >= length && static_cast<double>(samplesSinceFull_) >= due) {
    samplesSinceFull_ = 0;
    complete_ = true;
    transform();
    return true;
  }
  complete_ = false;
  return false;
}

const std::complex<double>& BinaryFFT::inputAt(std::uint64_t k) const {
  // Positions from the write position up to N, then the ring from its start.
  const std::uint64_t n = fftLength_;
  // For a full ring of 8 with the write position at 3, split is 5: inputs 0 to 4 come from entries
  // 3 to 7, inputs 5 to 7 from entries 0 to 2.
  const std::uint64_t split = writePosition_ < n ? n - writePosition_ : 0;
  return k < split ? ring_[writePosition_ + k] : ring_[k - split];
}

void BinaryFFT::phaseInput(const FftWindow& window) {
  const std::uint64_t n = fftLength_;
  std::span<double> input = realFft_.input();
  // The ring is never empty here, and the write position lies inside it.
  double previous = std::arg(ring_[writePosition_]);
  double offset = 0.0;
  for (std::uint64_t k = 0; k < n; ++k) {
    const double phase = std::arg(inputAt(k));
    const double d = phase - previous;
    // A step beyond half a turn is taken as a wrap: from 3.0 to -3.0 rad the difference is -6, so
    // 2 pi is added and the phase goes on at about 3.28.
    if (d < -std::numbers::pi) {
      offset += kTwoPi;
    } else if (d > std::numbers::pi) {
      offset -= kTwoPi;
    }
    previous = phase;
    input[k] = phase + offset;
  }
  // Only the fluctuation matters: the straight line through the first and
  // last values (a frequency offset) is removed.
  const double first = input[0];
  const double slope = (input[n - 1] - first) / static_cast<double>(n - 1);
  for (std::uint64_t k = 0; k < n; ++k) {
    input[k] = (input[k] - static_cast<double>(k) * slope - first) * window.value(k);
  }
}

void BinaryFFT::transform() {
  const std::uint64_t n = fftLength_;
  // Bin distance in Hz, the inverse of the block's duration: 16 samples spaced 2100 ticks at 210
  // MHz last 160 us, which gives 6250 Hz.
  resolution_ = 1.0 / (static_cast<double>(sampleSpacing_) * (static_cast<double>(n) * settings_.timebase));
  if (!window_ || window_->size() != n || window_->type() != settings_.window) {
    window_.reset();  // a failing make leaves no stale window behind
    window_ = makeFftWindow(settings_.window, n);
  }
  const FftWindow* window = window_.get();
  // Divides out the transform length and the window's mean weight, so that a spectrum's height
  // depends on neither.
  amplitudeScale_ = 1.0 / window->coherentGain() / static_cast<double>(n);
  nenbw_ = window->enbw();
  if (settings_.mode > zoom_fft::kLastMode) VQ_THROW(VQAPIException("Illegal mode setting for zoom FFT."));
  if (settings_.mode == zoom_fft::kComplex) {
    complexFft_.resize(n);
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::complex<double>& v = inputAt(k);
      const double w = window->value(k);
      complexFft_.setInput(k, v.real() * w, v.imag() * w);
    }
    complexFft_.execute();
  } else {
    realFft_.resize(n);
    if (settings_.mode == zoom_fft::kPhase || settings_.mode == zoom_fft::kPhaseDerivative) {
      phaseInput(*window);
    } else {
      const bool amplitude = settings_.mode == zoom_fft::kAmplitude;
      for (std::uint64_t k = 0; k < n; ++k) {
        const std::complex<double>& v = inputAt(k);
        // In frequency mode append() stored the frequency as the real part, so the real part is
        // the wanted input there.
        realFft_.setInput(k, (amplitude ? std::abs(v) : v.real()) * window->value(k));
      }
    }
    realFft_.execute();
  }
  newData_ = false;
}

void BinaryFFT::fill(CoreSpectrumWave& wave) {
  const std::uint64_t n = fftLength_;
  const double df = resolution_;
  const double s = amplitudeScale_;
  const double centre = settings_.absolute ? lastFrequency_ : 0.0;
  const double rate = sampleSpacing_ != 0 ? 1.0 / (static_cast<double>(sampleSpacing_) * settings_.timebase) : 0.0;
  const auto order = static_cast<std::int64_t>(settings_.order);
  std::uint64_t points = 0;
  auto put = [&](std::vector<double>& grid, std::vector<double>& filter, std::vector<double>& x, std::vector<double>& y,
                 std::uint64_t point, double frequency, double response, std::complex<double> bin) {
    grid[point] = frequency;
    filter[point] = response;
    x[point] = bin.real();
    y[point] = bin.imag();
  };
  if (settings_.mode == zoom_fft::kComplex) {
    // For n = 16, h is 8: bins 9 to 15 fill points 0 to 6 at -7 to -1 times df, and bins 0 to 7
    // fill points 7 to 14. The filter response depends on the distance from the centre alone,
    // hence index h - 1 - j on the negative side.
    points = n - 1;
    wave.resize(points);
    const std::uint64_t h = n / 2;
    filter_.update(order, h, settings_.timeConstant, df);
    auto& grid = wave.getSignal("grid");
    auto& filter = wave.getSignal("filter");
    auto& x = wave.getSignal("x");
    auto& y = wave.getSignal("y");
    const auto out = complexFft_.output();
    // Negative frequencies first (bins h+1 .. n-1), then 0 .. h-1; the
    // Nyquist bin h is left out so that the grid is symmetric.
    for (std::uint64_t j = 0; j + 1 < h; ++j) {
      const double offset = static_cast<double>(j) - static_cast<double>(h) + 1.0;
      put(grid, filter, x, y, j, offset * df + centre, filter_.at(h - 1 - j), out[h + 1 + j] * s);
    }
    for (std::uint64_t k = 0; k < h; ++k) {
      put(grid, filter, x, y, h - 1 + k, static_cast<double>(k) * df + centre, filter_.at(k), out[k] * s);
    }
  } else {
    points = n / 2 + 1;
    wave.resize(points);
    filter_.update(order, points, settings_.timeConstant, df);
    auto& grid = wave.getSignal("grid");
    auto& filter = wave.getSignal("filter");
    auto& x = wave.getSignal("x");
    auto& y = wave.getSignal("y");
    const auto out = realFft_.output();
    const bool derivative = settings_.mode == zoom_fft::kPhaseDerivative;
    for (std::uint64_t k = 0; k < points; ++k) {
      const double frequency = static_cast<double>(k) * df;
      // One-sided: every bin but DC carries its negative twin; the phase
      // derivative weighs the phase spectrum with the bin frequency.
      double g = k == 0 ? 1.0 : 2.0;
      if (derivative) g = k == 0 ? 0.0 : 2.0 * frequency;
      put(grid, filter, x, y, k, frequency + centre, filter_.at(k), out[k] * (s * g));
    }
  }
  auto& x = wave.getSignal("x");
  auto& y = wave.getSignal("y");
  auto& r = wave.getSignal("r");
  for (std::uint64_t k = 0; k < points; ++k) r[k] = std::sqrt(x[k] * x[k] + y[k] * y[k]);

  SpectrumWaveHeader& header = wave.header();
  header.timestamp = lastTimestamp_;
  header.flags = static_cast<std::uint8_t>((settings_.absolute ? zoom_fft::kFlagAbsolute : 0) |
                                           (complete_ ? zoom_fft::kFlagComplete : 0));
  header.sampleformat = 1;
  header.spectrummode = static_cast<std::uint8_t>(settings_.mode & 0xFF);
  header.window = static_cast<std::uint8_t>(static_cast<std::uint32_t>(settings_.window) & 0xFF);
  try {
    header.bandwidth = DemodulatorFilter(settings_.order).tcToBandwidthNep(settings_.timeConstant);
  } catch (const VQException&) {
    // An order the filter tables do not know (the server's value): no bandwidth.
    header.bandwidth = std::nan("");
  }
  header.rate = rate;
  // Stored whether or not the grid is absolute, so a reader of a relative grid can still place it.
  header.center = lastFrequency_;
  header.resolution = df;
  const std::vector<double>& response = filter_.values();
  // The filter's attenuation in dB at the outermost computed point: a response of 0.01 there gives
  // 40.
  header.aliasingreject = response.empty() ? 0.0 : -20.0 * std::log10(response.back());
  header.nenbw = nenbw_;
  header.overlap = settings_.overlap;
}

}  // namespace vantrel::detail
