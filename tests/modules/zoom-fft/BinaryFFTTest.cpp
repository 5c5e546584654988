// One demodulator's zoom spectrum from synthetic sample blocks: the preview
// lengths, full-length spectra and overlap, breaks in the timestamps, the
// frequency grid, and each mode against closed-form spectra.
#include "modules/zoom-fft/BinaryFFT.hpp"

#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "api/common/VQException.hpp"
#include "support/ThrownMessage.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreSpectrumWave.hpp"

namespace vantrel {
namespace {

using detail::BinaryFFT;
using detail::BinaryFFTSettings;

constexpr double kPi = std::numbers::pi;
constexpr std::uint64_t kSpacing = 1000;  // ticks between samples
constexpr double kTimebase = 1e-6;        // s per tick: 1 kSa/s

// Makes consecutive sample blocks; value(i) gives sample i's (x, y).
class SampleSource {
 public:
  explicit SampleSource(std::function<std::complex<double>(std::uint64_t)> value, double frequency = 1e5)
      : value_(std::move(value)), frequency_(frequency) {}

  std::vector<CoreDemodSample> block(std::size_t n) {
    std::vector<CoreDemodSample> samples(n);
    for (auto& s : samples) {
      const std::complex<double> v = value_(index_);
      timestamp_ += spacing_;
      s.timestamp = timestamp_;
      s.x = v.real();
      s.y = v.imag();
      s.frequency = frequency_;
      ++index_;
    }
    return samples;
  }
  void skip(std::uint64_t n) {
    index_ += n;
    timestamp_ += n * spacing_;
  }
  // Ticks between the samples from now on (a new rate).
  void setSpacing(std::uint64_t ticks) { spacing_ = ticks; }

 private:
  std::function<std::complex<double>(std::uint64_t)> value_;
  double frequency_;
  std::uint64_t index_ = 0;
  std::uint64_t spacing_ = kSpacing;
  std::uint64_t timestamp_ = 0;
};

BinaryFFTSettings settingsOf(std::uint64_t bit, std::uint64_t mode, std::int32_t window = 0) {
  BinaryFFTSettings s;
  s.bit = bit;
  s.mode = mode;
  s.timebase = kTimebase;
  s.window = window;
  s.timeConstant = 1.0 / (2.0 * kPi);
  s.order = 1;
  return s;
}

struct Published {
  std::uint64_t points;
  std::uint8_t flags;
};

// Feeds blocks of `block` samples until `spectra` spectra were made.
std::vector<Published> run(BinaryFFT& fft, SampleSource& source, std::size_t block, std::size_t spectra,
                           CoreSpectrumWave* last = nullptr) {
  std::vector<Published> out;
  for (int guard = 0; out.size() < spectra && guard < 100000; ++guard) {
    const auto samples = source.block(block);
    if (!fft.process(samples.data(), samples.size())) continue;
    CoreSpectrumWave wave(1, 1);
    fft.fill(wave);
    out.push_back({wave.sampleCount(), wave.header().flags});
    if (last != nullptr) *last = wave;
  }
  return out;
}

TEST(BinaryFFTTest, PreviewsGrowToTheFullLength) {
  struct Case {
    std::uint64_t mode;
    std::vector<std::uint64_t> points;
  };
  const Case cases[] = {{0, {15, 31, 63, 127, 255, 255}}, {1, {9, 17, 33, 65, 129, 129}}};
  for (const Case& c : cases) {
    BinaryFFT fft(settingsOf(8, c.mode));
    SampleSource source([](std::uint64_t) { return std::complex<double>(1.0, 0.5); });
    const auto published = run(fft, source, 20, 6);
    ASSERT_EQ(published.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(published[i].points, c.points[i]) << c.mode << " " << i;
      // Only full-length spectra carry bit 3.
      EXPECT_EQ(published[i].flags, i < 4 ? 0 : 8) << c.mode << " " << i;
    }
  }
}

TEST(BinaryFFTTest, OverlapSetsTheSamplesBetweenFullSpectra) {
  for (const auto& [overlap, between] : {std::pair{0.5, 512u}, std::pair{0.0, 1024u}, std::pair{0.75, 256u}}) {
    BinaryFFTSettings settings = settingsOf(10, 0);
    settings.overlap = overlap;
    BinaryFFT fft(settings);
    SampleSource source([](std::uint64_t) { return std::complex<double>(1.0, 0.0); });
    // Single samples: one transform decision per sample.
    std::uint64_t sinceFull = 0;
    int full = 0;
    for (int i = 0; i < 4000 && full < 3; ++i) {
      const auto s = source.block(1);
      ++sinceFull;
      if (fft.process(s.data(), 1) && fft.complete()) {
        if (full > 0) {
          EXPECT_EQ(sinceFull, between) << overlap;
        }
        sinceFull = 0;
        ++full;
      }
    }
    EXPECT_EQ(full, 3) << overlap;
  }
}

TEST(BinaryFFTTest, ABreakInTheTimestampsRestartsThePreviews) {
  BinaryFFT fft(settingsOf(6, 0));
  SampleSource source([](std::uint64_t) { return std::complex<double>(1.0, 0.0); });
  auto first = run(fft, source, 16, 3);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first.back().points, 63u);
  EXPECT_EQ(fft.sampleSpacing(), kSpacing);
  source.skip(5);  // five samples lost
  auto after = run(fft, source, 16, 1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].points, 15u);
  EXPECT_EQ(after[0].flags, 0);
  EXPECT_EQ(fft.ringSize(), 16u);

  // A new rate: the previews restart once, and the spacing is learnt anew,
  // so they grow to full-length spectra again (a break that kept the old
  // spacing would restart them at every block).
  source.setSpacing(kSpacing / 2);
  auto newRate = run(fft, source, 16, 5);
  ASSERT_EQ(newRate.size(), 5u);
  EXPECT_EQ(newRate[0].points, 15u);
  EXPECT_EQ(newRate[2].points, 63u);
  EXPECT_EQ(newRate[2].flags, 8);
  EXPECT_EQ(fft.sampleSpacing(), kSpacing / 2);

  // A reset (new filter settings) forgets the spacing as well.
  fft.reset();
  EXPECT_EQ(fft.ringSize(), 0u);
  auto again = run(fft, source, 16, 1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].points, 15u);
}

TEST(BinaryFFTTest, ComplexGridAndFilterAroundTheCentre) {
  for (bool absolute : {false, true}) {
    BinaryFFTSettings settings = settingsOf(4, 0);
    settings.absolute = absolute;
    BinaryFFT fft(settings);
    const double frequency = 12345.0;
    SampleSource source([](std::uint64_t) { return std::complex<double>(0.0, 1.0); }, frequency);
    CoreSpectrumWave wave;
    ASSERT_EQ(run(fft, source, 16, 1, &wave).size(), 1u);
    ASSERT_EQ(wave.sampleCount(), 15u);
    const double df = 1.0 / (16.0 * kSpacing * kTimebase);  // 62.5 Hz
    const double centre = absolute ? frequency : 0.0;
    const auto& grid = wave.getSignal("grid");
    const auto& filter = wave.getSignal("filter");
    for (int j = 0; j < 15; ++j) {
      const double offset = j - 7;
      EXPECT_NEAR(grid[j], offset * df + centre, 1e-9) << j;
      // First order, tc = 1/(2π): |H| = 1/sqrt(1 + (f/1 Hz)²), symmetric.
      EXPECT_NEAR(filter[j], 1.0 / std::sqrt(1.0 + offset * df * offset * df), 1e-12) << j;
    }
    const SpectrumWaveHeader& h = wave.header();
    // 2^bit is 16: the first spectrum is already the full length.
    EXPECT_EQ(h.flags, (absolute ? 4 : 0) | 8);
    EXPECT_EQ(h.sampleformat, 1);
    EXPECT_EQ(h.spectrummode, 0);
    EXPECT_EQ(h.window, 0);
    EXPECT_DOUBLE_EQ(h.center, frequency);
    EXPECT_DOUBLE_EQ(h.resolution, df);
    EXPECT_DOUBLE_EQ(h.rate, 1000.0);
    EXPECT_EQ(h.timestamp, 16 * kSpacing);
    EXPECT_EQ(h.nenbw, 1.0);
    // Noise-equivalent bandwidth of a first-order filter: 1/(4 tc).
    EXPECT_NEAR(h.bandwidth, 2.0 * kPi / 4.0, 1e-12);
    // The last response value is that of bin h - 1 = 7.
    EXPECT_NEAR(h.aliasingreject, 10.0 * std::log10(1.0 + 7.0 * df * 7.0 * df), 1e-9);
  }
}

// A complex tone on bin 3 of a 64-point block: the rectangular window puts
// all of it into the point of +3 df; the amplitude spectrum of a constant
// magnitude is DC alone; the frequency spectrum holds the oscillator
// frequency at DC.
TEST(BinaryFFTTest, ModesAgainstClosedForms) {
  const std::uint64_t n = 64;
  const double a = 0.02;
  const double phase = 0.3;
  auto tone = [&](std::uint64_t i) {
    return std::polar(a, phase + 2.0 * kPi * 3.0 * static_cast<double>(i) / static_cast<double>(n));
  };
  {
    BinaryFFT fft(settingsOf(6, 0));
    SampleSource source(tone);
    CoreSpectrumWave wave;
    const auto published = run(fft, source, n, 3, &wave);
    ASSERT_EQ(published.back().points, n - 1);
    ASSERT_EQ(published.back().flags, 8);
    const auto& x = wave.getSignal("x");
    const auto& y = wave.getSignal("y");
    const auto& r = wave.getSignal("r");
    const std::uint64_t dc = n / 2 - 1;
    for (std::uint64_t j = 0; j < n - 1; ++j) {
      const bool peak = j == dc + 3;
      EXPECT_NEAR(x[j], peak ? a * std::cos(phase) : 0.0, 1e-12) << j;
      EXPECT_NEAR(y[j], peak ? a * std::sin(phase) : 0.0, 1e-12) << j;
      EXPECT_NEAR(r[j], peak ? a : 0.0, 1e-12) << j;
    }
  }
  for (const auto& [mode, expectedDc] : {std::pair{1u, a}, std::pair{3u, 1e5}}) {
    BinaryFFT fft(settingsOf(6, mode));
    SampleSource source(tone);
    CoreSpectrumWave wave;
    run(fft, source, n, 3, &wave);
    ASSERT_EQ(wave.sampleCount(), n / 2 + 1);
    const auto& r = wave.getSignal("r");
    EXPECT_NEAR(r[0], expectedDc, 1e-9 * expectedDc) << mode;
    for (std::uint64_t k = 1; k <= n / 2; ++k) EXPECT_NEAR(r[k], 0.0, 1e-9 * expectedDc) << mode << " " << k;
  }
}

// A real cosine of the amplitude: one-sided, so bin k shows the amplitude
// (DC not doubled); the phase derivative weighs bin k with 2 k df.
TEST(BinaryFFTTest, OneSidedScaling) {
  const std::uint64_t n = 32;
  auto amplitude = [&](std::uint64_t i) {
    return std::complex<double>(1.0 + 0.25 * std::cos(2.0 * kPi * 4.0 * static_cast<double>(i) / n), 0.0);
  };
  BinaryFFT fft(settingsOf(5, 1));
  SampleSource source(amplitude);
  CoreSpectrumWave wave;
  run(fft, source, n, 2, &wave);
  const auto& r = wave.getSignal("r");
  EXPECT_NEAR(r[0], 1.0, 1e-12);
  EXPECT_NEAR(r[4], 0.25, 1e-12);
  EXPECT_NEAR(r[5], 0.0, 1e-12);
}

// A phase ramp that wraps at ±π many times: unwrapped and detrended it is a
// straight line minus itself, so every bin stays near zero. With a wobble on
// top, the phase derivative shows 2 k df times the phase spectrum.
TEST(BinaryFFTTest, PhaseIsUnwrappedAndDetrended) {
  const std::uint64_t n = 128;
  for (std::uint64_t mode : {2u, 4u}) {
    BinaryFFT fft(settingsOf(7, mode));
    SampleSource source([](std::uint64_t i) { return std::polar(1.0, 2.5 * static_cast<double>(i)); });
    CoreSpectrumWave wave;
    run(fft, source, n, 4, &wave);  // previews of 16, 32, 64, then 128
    ASSERT_EQ(wave.sampleCount(), n / 2 + 1);
    const auto& r = wave.getSignal("r");
    for (std::uint64_t k = 0; k <= n / 2; ++k) EXPECT_NEAR(r[k], 0.0, 1e-9) << mode << " " << k;
  }
  auto wobble = [&](std::uint64_t i) {
    const double t = static_cast<double>(i);
    return std::polar(1.0, 2.5 * t + 0.1 * std::sin(2.0 * kPi * 8.0 * t / n));
  };
  CoreSpectrumWave phase;
  CoreSpectrumWave derivative;
  {
    BinaryFFT fft(settingsOf(7, 2));
    SampleSource source(wobble);
    run(fft, source, n, 4, &phase);
  }
  {
    BinaryFFT fft(settingsOf(7, 4));
    SampleSource source(wobble);
    run(fft, source, n, 4, &derivative);
  }
  ASSERT_EQ(phase.sampleCount(), n / 2 + 1);
  ASSERT_EQ(derivative.sampleCount(), n / 2 + 1);
  const double df = phase.header().resolution;
  // The wobble's amplitude, up to what the end-to-end line takes away.
  EXPECT_NEAR(phase.getSignal("r")[8], 0.1, 5e-3);
  EXPECT_EQ(derivative.getSignal("r")[0], 0.0);
  for (std::uint64_t k = 1; k <= n / 2; ++k) {
    // g = 2 k df instead of 2.
    EXPECT_NEAR(derivative.getSignal("r")[k], phase.getSignal("r")[k] * static_cast<double>(k) * df, 1e-12) << k;
  }
}

TEST(BinaryFFTTest, RefusedSettings) {
  // Longer than the longest zoom FFT.
  BinaryFFTSettings tooLong = settingsOf(zoom_fft::kMaxBit + 1, 0);
  EXPECT_THROW(BinaryFFT{tooLong}, VQAPIException);
  // The mode and the window are checked when a transform runs.
  SampleSource source([](std::uint64_t) { return std::complex<double>(1.0, 0.0); });
  const auto samples = source.block(16);
  BinaryFFT badMode(settingsOf(4, 5));
  EXPECT_EQ(testing::thrownMessage([&] { badMode.process(samples.data(), samples.size()); }),
            "Illegal mode setting for zoom FFT.");
  BinaryFFT badWindow(settingsOf(4, 0, 5));
  EXPECT_EQ(testing::thrownMessage([&] { badWindow.process(samples.data(), samples.size()); }),
            "Unknown FFT window function.");
  // Below 2^4 no spectrum is ever due.
  BinaryFFT tiny(settingsOf(3, 0));
  for (int i = 0; i < 10; ++i) {
    const auto more = source.block(16);
    EXPECT_FALSE(tiny.process(more.data(), more.size()));
  }
}

}  // namespace
}  // namespace vantrel
