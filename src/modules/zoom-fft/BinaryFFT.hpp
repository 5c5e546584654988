// The spectrum of one demodulator's samples for the zoom-FFT module: a ring
// of the latest 2^bit samples, transformed first in growing preview lengths
// (16, 32, ... points) and then at full length after every (1 - overlap)
// x 2^bit new samples, windowed, scaled and labelled with a frequency grid.
// One object per subscribed demodulator, owned and used by the module thread
// only.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vqInterface/vqCore/fft/FftWindow.hpp"
#include "vqInterface/vqCore/fft/FftWrappers.hpp"

namespace vantrel {

struct CoreDemodSample;
struct CoreSpectrumWave;

namespace zoom_fft {
// Spectrum modes: the transformed quantity.
enum Mode : std::uint64_t { kComplex = 0, kAmplitude = 1, kPhase = 2, kFrequency = 3, kPhaseDerivative = 4 };
inline constexpr std::uint64_t kLastMode = kPhaseDerivative;
// The first preview is 2^kFirstExponent points long.
inline constexpr std::uint64_t kFirstExponent = 4;
// Longest FFT: 2^kMaxBit points (the ring, the transform arrays and the
// published wave each hold that many values).
inline constexpr std::uint64_t kMaxBit = 24;
// Header flags of a published spectrum.
inline constexpr std::uint8_t kFlagAbsolute = 4;
inline constexpr std::uint8_t kFlagComplete = 8;
}  // namespace zoom_fft

namespace detail {

struct BinaryFFTSettings {
  std::uint64_t bit = 15;  // at most zoom_fft::kMaxBit
  std::uint64_t mode = zoom_fft::kComplex;
  bool absolute = false;
  double overlap = 0.0;
  std::uint64_t demod = 0;
  double timeConstant = 0.0;  // s
  std::uint64_t order = 1;
  double timebase = 1.0 / 210e6;  // s per device tick
  std::int32_t window = 1;
};

class BinaryFFT {
 public:
  // Throws VQAPIException when settings.bit exceeds zoom_fft::kMaxBit.
  explicit BinaryFFT(const BinaryFFTSettings& settings);

  // Takes one event's samples (n > 0) and transforms when a spectrum is due;
  // true when it did. A break in the timestamps restarts the previews.
  // Transform failures (mode above 4, unknown window, no FFT plan) raise.
  bool process(const CoreDemodSample* samples, std::size_t n);
  // Writes the last spectrum into the wave (points, signals and header).
  void fill(CoreSpectrumWave& wave);
  // Back to the first preview with an empty ring (new filter settings, a
  // rate change, a break in the data).
  void reset();

  void setTimeConstant(double tc) noexcept { settings_.timeConstant = tc; }
  void setOrder(std::uint64_t order) noexcept { settings_.order = order; }

  const BinaryFFTSettings& settings() const noexcept { return settings_; }
  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t fftLength() const noexcept { return fftLength_; }
  // The last transform was a full-length spectrum.
  bool complete() const noexcept { return complete_; }
  std::uint64_t lastTimestamp() const noexcept { return lastTimestamp_; }
  std::uint64_t sampleSpacing() const noexcept { return sampleSpacing_; }
  std::size_t ringSize() const noexcept { return ring_.size(); }
  double resolution() const noexcept { return resolution_; }

 private:
  void append(const CoreDemodSample* samples, std::size_t n);
  bool transformIfDue();
  void transform();
  // Ring entry of input position k (chronological for a full ring).
  const std::complex<double>& inputAt(std::uint64_t k) const;
  // Unwrapped, detrended phase of the block into the real transform's input.
  void phaseInput(const FftWindow& window);

  BinaryFFTSettings settings_;
  ComplexToComplexDoubleFft complexFft_;
  RealToComplexDoubleFft realFft_;
  std::uint64_t capacity_;
  std::uint64_t writePosition_ = 0;
  double resolution_ = 0.0;
  std::uint64_t sampleSpacing_ = 0;
  bool timingKnown_ = false;
  double amplitudeScale_ = 1.0;
  double nenbw_ = 1.0;
  std::uint64_t samplesSinceFull_ = 0;
  std::uint64_t exponent_ = zoom_fft::kFirstExponent;
  std::uint64_t fftLength_ = 0;
  bool complete_ = false;
  bool newData_ = false;
  DemodulatorFilterResponse filter_;
  std::vector<std::complex<double>> ring_;
  std::uint64_t lastTimestamp_ = 0;
  double lastFrequency_ = 0.0;
  // The window of the last transform, reused while code and length stay
  // (tables of 2^20 cosines cost more than the transform itself).
  std::unique_ptr<const FftWindow> window_;
};

}  // namespace detail
}  // namespace vantrel
