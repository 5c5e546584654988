// Windows and transforms against closed-form results: the bin of a sine, the
// gains of the continuous windows, and Parseval's theorem.
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "vqInterface/vqCore/fft/FftWindow.hpp"
#include "vqInterface/vqCore/fft/FftWrappers.hpp"

namespace vantrel {
namespace {

constexpr double kPi = std::numbers::pi;

// The table's mean and equivalent noise bandwidth (N Σw² / (Σw)²) converge to
// the continuous window's constants as N grows (error of order 1/N).
TEST(FftClosedFormTest, LongTablesReachTheWindowConstants) {
  const std::uint64_t n = 200001;
  for (std::int32_t code : {0, 1, 2, 3, 4, 16, 17, 18}) {
    const auto w = makeFftWindow(code, n);
    double sum = 0.0;
    double squares = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
      sum += w->value(i);
      squares += w->value(i) * w->value(i);
    }
    const double mean = sum / static_cast<double>(n);
    const double enbw = static_cast<double>(n) * squares / (sum * sum);
    EXPECT_NEAR(mean, w->coherentGain(), 2e-5) << code;
    EXPECT_NEAR(enbw, w->enbw(), 2e-5) << code;
  }
  // The analytic values behind the rounded constants.
  const double e = std::exp(1.0);
  EXPECT_NEAR(makeFftWindow(16, 2)->coherentGain(), e - 1.0, 1e-8);
  EXPECT_NEAR(makeFftWindow(16, 2)->enbw(), (e + 1.0) / (2.0 * (e - 1.0)), 1e-8);
  EXPECT_NEAR(makeFftWindow(17, 2)->coherentGain(), 2.0 / kPi, 1e-8);
  EXPECT_NEAR(makeFftWindow(17, 2)->enbw(), kPi * kPi / 8.0, 1e-8);
}

// A complex tone on bin k of a rectangular block lands in bin k alone, with
// amplitude N; a real cosine shows half its amplitude at ±k.
TEST(FftClosedFormTest, ASineLandsInItsBin) {
  const std::uint64_t n = 256;
  const std::uint64_t k0 = 19;
  const double a = 0.75;
  ComplexToComplexDoubleFft complexFft;
  complexFft.resize(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    const auto v = std::polar(a, 2.0 * kPi * static_cast<double>(k0 * j) / static_cast<double>(n));
    complexFft.setInput(j, v.real(), v.imag());
  }
  complexFft.execute();
  for (std::uint64_t k = 0; k < n; ++k) {
    const double expected = k == k0 ? a * static_cast<double>(n) : 0.0;
    EXPECT_NEAR(std::abs(complexFft.output()[k]), expected, 1e-10) << k;
  }

  RealToComplexFloatFft realFft;
  realFft.resize(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    realFft.setInput(
        j, static_cast<float>(a * std::cos(2.0 * kPi * static_cast<double>(k0 * j) / static_cast<double>(n))));
  }
  realFft.execute();
  // The one-sided magnitude scaled by 1/N is the cosine's amplitude.
  EXPECT_NEAR(realFft.oneSidedMagnitude(k0) / static_cast<float>(n), a, 1e-5);
  EXPECT_NEAR(realFft.oneSidedMagnitude(k0 + 1) / static_cast<float>(n), 0.0, 1e-5);

  // Windowed: the peak divided by N × coherent gain gives the amplitude back
  // (the symmetric table's sum differs from N × gain by order 1/N).
  const std::uint64_t long_n = 8192;
  const auto hann = makeFftWindow(1, long_n);
  RealToComplexDoubleFft windowed;
  windowed.resize(long_n);
  for (std::uint64_t j = 0; j < long_n; ++j) {
    const double x = a * std::cos(2.0 * kPi * static_cast<double>(k0 * j) / static_cast<double>(long_n));
    windowed.setInput(j, x * hann->value(j));
  }
  windowed.execute();
  const double peak = 2.0 * std::abs(windowed.output()[k0]) / (static_cast<double>(long_n) * hann->coherentGain());
  EXPECT_NEAR(peak, a, 1e-3);
  // Hann leaks into the neighbours at half the peak and nowhere beyond them.
  EXPECT_NEAR(std::abs(windowed.output()[k0 + 1]) / std::abs(windowed.output()[k0]), 0.5, 1e-3);
  EXPECT_LT(std::abs(windowed.output()[k0 + 3]) / std::abs(windowed.output()[k0]), 1e-3);
}

// Σ|x|² = Σ|X|² / N for the complex transforms, and for the real transforms
// with every bin but DC and Nyquist counted twice.
TEST(FftClosedFormTest, Parseval) {
  std::mt19937_64 random(7);
  std::normal_distribution<double> normal;
  for (std::uint64_t n : {64u, 1000u, 4096u}) {
    ComplexToComplexDoubleFft c;
    ComplexToComplexFloatFft cf;
    RealToComplexDoubleFft r;
    RealToComplexFloatFft rf;
    c.resize(n);
    cf.resize(n);
    r.resize(n);
    rf.resize(n);
    double complexEnergy = 0.0;
    double realEnergy = 0.0;
    for (std::uint64_t j = 0; j < n; ++j) {
      const double re = normal(random);
      const double im = normal(random);
      c.setInput(j, re, im);
      cf.setInput(j, static_cast<float>(re), static_cast<float>(im));
      r.setInput(j, re);
      rf.setInput(j, static_cast<float>(re));
      complexEnergy += re * re + im * im;
      realEnergy += re * re;
    }
    c.execute();
    cf.execute();
    r.execute();
    rf.execute();
    double spectrum = 0.0;
    double spectrumFloat = 0.0;
    for (std::uint64_t k = 0; k < n; ++k) {
      spectrum += std::norm(c.output()[k]);
      spectrumFloat += static_cast<double>(cf.magnitude(k)) * cf.magnitude(k);
    }
    EXPECT_NEAR(spectrum / static_cast<double>(n), complexEnergy, 1e-9 * complexEnergy) << n;
    EXPECT_NEAR(spectrumFloat / static_cast<double>(n), complexEnergy, 1e-4 * complexEnergy) << n;
    double realSpectrum = 0.0;
    double realSpectrumFloat = 0.0;
    for (std::uint64_t k = 0; k <= n / 2; ++k) {
      const bool single = k == 0 || 2 * k == n;
      realSpectrum += (single ? 1.0 : 2.0) * std::norm(r.output()[k]);
      // oneSidedMagnitude doubles every bin but DC, Nyquist included:
      // (2|X|)² / 2 = 2|X|² inside, (2|X|)² / 4 = |X|² at Nyquist.
      const double m = rf.oneSidedMagnitude(k);
      realSpectrumFloat += k == 0 ? m * m : (single ? m * m / 4.0 : m * m / 2.0);
    }
    EXPECT_NEAR(realSpectrum / static_cast<double>(n), realEnergy, 1e-9 * realEnergy) << n;
    EXPECT_NEAR(realSpectrumFloat / static_cast<double>(n), realEnergy, 1e-4 * realEnergy) << n;
  }
}

}  // namespace
}  // namespace vantrel
