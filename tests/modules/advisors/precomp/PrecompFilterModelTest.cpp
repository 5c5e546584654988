// The precompensation filter model: coefficient quantisation, the snapping
// of stage settings, each forward stage against its inverse, the rational
// filter and the latency of the chain.
#include "modules/advisors/precomp/PrecompFilterModel.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support/ByteDigest.hpp"

namespace vantrel {
namespace {

using namespace precomp;

constexpr double kFs = 2.4e9;

std::vector<double> stepSignal(std::size_t n, std::size_t at) {
  std::vector<double> x(n, 0.0);
  for (std::size_t i = at; i < n; ++i) x[i] = 1.0;
  return x;
}

TEST(PrecompQuantize, MantissaAndScale) {
  struct Case {
    double v;
    double expected;
  };
  const Case cases[] = {
      {0.3, 39322.0 / 131072.0},
      {0.05, std::round(0.05 * 2097152.0) / 2097152.0},  // scale 2^21
      {1e-9, 1.0 / 536870912.0},                         // scale 2^29, 0.537 steps round to 1
      {2.0, 131071.0 / 131072.0},                        // saturated
      {-2.0, -1.0},
      {1e6, 131071.0 / 131072.0},
      {0.0, 0.0},
      {-0.3, -39322.0 / 131072.0},  // halves and fractions away from zero
      {std::numeric_limits<double>::infinity(), 131071.0 / 131072.0},
  };
  for (const Case& c : cases) EXPECT_EQ(quantizeCoefficient(c.v), c.expected) << c.v;
  EXPECT_EQ(quantizeCoefficient(std::nan("")), 0.0);
}

TEST(PrecompSnap, ExponentialStageSettings) {
  const auto [c1, c2] = exponentialCoefficients(1e-6, 0.0, kFs);
  const double e = std::exp(-1.0 / 2400.0);
  EXPECT_EQ(c1, quantizeCoefficient(-16.0 * (1.0 - e)) / -16.0);
  EXPECT_EQ(c2, 0.0);
  const auto [tau, amplitude] = snapExponential(1e-6, 0.0, kFs);
  EXPECT_EQ(amplitude, 0.0);
  EXPECT_NEAR(tau, 1e-6, 1e-9);
  // Snapping is idempotent: the snapped setting realises the same coefficients.
  const auto [tau2, amplitude2] = snapExponential(tau, amplitude, kFs);
  EXPECT_NEAR(tau2, tau, 1e-15);
  EXPECT_EQ(amplitude2, amplitude);
  // A time constant so long that the smoothing step is 0 takes the largest value.
  EXPECT_EQ(exponentialCoefficients(100.0, 0.0, kFs).first, 1.0 / 16.0);
  // NaN amplitude counts as 0.
  EXPECT_EQ(exponentialCoefficients(1e-6, std::nan(""), kFs).second, 0.0);
}

TEST(PrecompSnap, HighpassBounceAndFir) {
  const double low = snapHighpassTimeConstant(1e-12, kFs);
  EXPECT_NEAR(low, 2.083e-10, 1e-12);
  EXPECT_NEAR(snapHighpassTimeConstant(1e3, kFs), 268440000.0 / kFs, 1e-4);
  EXPECT_EQ(snapHighpassTimeConstant(low, kFs), low);

  EXPECT_EQ(snapBounceDelay(1e-6, kFs), 248.0 / kFs);
  EXPECT_EQ(snapBounceDelay(5e-9, kFs), 12.0 / kFs);

  const std::vector<double> fir = snapFirCoefficients({0.5, std::nan(""), 9.0, -0.1, -7.0});
  ASSERT_EQ(fir.size(), 40u);
  EXPECT_EQ(fir[0], 0.5);
  EXPECT_EQ(fir[1], 0.0);
  EXPECT_EQ(fir[2], 4.0);
  EXPECT_EQ(fir[3], -3277.0 / 32768.0);
  EXPECT_EQ(fir[4], -4.0);
  for (std::size_t i = 5; i < 40; ++i) EXPECT_EQ(fir[i], 0.0);
  EXPECT_EQ(snapFirCoefficients(std::vector<double>(50, 0.25)).size(), 40u);
}

TEST(PrecompFilter, RationalFilterNormalisesAndRecurses) {
  // y[i] = (x[i] - 0.5 y[i-1]) with a = [2, 1] and b = [2]: normalised by a[0].
  std::vector<double> w{1.0, 0.0, 0.0, 0.0};
  filterSignal({2.0, 1.0}, {2.0}, w);
  EXPECT_EQ(w, (std::vector<double>{1.0, -0.5, 0.25, -0.125}));
  // a[0] = 0 is taken as 1, no division.
  std::vector<double> v{1.0, 1.0};
  filterSignal({0.0, 1.0}, {1.0, 1.0}, v);
  EXPECT_EQ(v, (std::vector<double>{1.0, 1.0}));
  std::vector<double> empty;
  filterSignal({1.0}, {2.0}, empty);
  EXPECT_TRUE(empty.empty());
}

TEST(PrecompFilter, RationalFilterInPlaceMatchesAFreshOutput) {
  // The output overwrites the input: every output must still see the inputs
  // and outputs before it, also across the blocks the inputs are staged in
  // and with delays longer than a block. The reference builds the output in
  // a vector of its own, summing the taps in the same order.
  struct Case {
    std::vector<double> a;
    std::vector<double> b;
  };
  std::vector<double> longDelay(5000, 0.0);
  longDelay[0] = 0.5;
  longDelay[4999] = -0.25;
  const Case cases[] = {
      {{1.0, -0.5, 0.0, 0.25}, {0.5, 0.0, 0.125}},  // recursive with a delay
      {{1.0}, {0.9, 0.05, 0.025, 0.0125, 0.01, 0.005}},
      {{1.0, -0.99}, longDelay},
  };
  std::vector<double> x(10000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>((i * 7) % 11) - 5.0;
  for (const Case& c : cases) {
    std::vector<double> expected(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      double sb = 0.0;
      for (std::size_t j = 0; j < c.b.size() && j <= i; ++j) {
        if (c.b[j] != 0.0) sb += c.b[j] * x[i - j];
      }
      double sa = 0.0;
      for (std::size_t k = 1; k < c.a.size() && k <= i; ++k) {
        if (c.a[k] != 0.0) sa += c.a[k] * expected[i - k];
      }
      expected[i] = sb - sa;
    }
    std::vector<double> w = x;
    filterSignal(c.a, c.b, w);
    EXPECT_EQ(w, expected) << c.b.size() << " b taps";
  }
}

TEST(PrecompFilter, FirExpandsLaterCoefficientsToTwoTaps) {
  std::vector<double> c(40, 0.0);
  for (std::size_t i = 0; i < 40; ++i) c[i] = static_cast<double>(i + 1);
  const FilterCoefficients r = firFilter(c);
  ASSERT_EQ(r.b.size(), 72u);
  EXPECT_EQ(r.a, std::vector<double>{1.0});
  EXPECT_EQ(r.b[7], 8.0);
  EXPECT_EQ(r.b[8], 9.0);
  EXPECT_EQ(r.b[9], 9.0);
  EXPECT_EQ(r.b[71], 40.0);
}

TEST(PrecompFilter, BounceForwardAndInverse) {
  const std::vector<double> x = stepSignal(64, 10);
  std::vector<double> w = x;
  applyBounce(w, 0.0, 0.5, kFs);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(w[i], 1.5 * x[i]);

  // Delay of 3 samples: an echo three samples later, removed by the inverse.
  w = x;
  applyBounce(w, 3.0 / kFs, -0.25, kFs);
  EXPECT_EQ(w[12], 1.0);
  EXPECT_EQ(w[13], 0.75);
  FilterCoefficients r = bounceFilter(3.0 / kFs, -0.25, kFs);
  EXPECT_EQ(r.b, (std::vector<double>{1.0, 0.0, 0.0, -0.25}));
  filterSignal(r.b, r.a, w);  // the inverse
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(w[i], x[i], 1e-15) << i;
  // A delay not yet snapped to the sample rate cannot ask for more than 248 samples.
  EXPECT_EQ(bounceFilter(1.0, 0.5, kFs).b.size(), 249u);
}

TEST(PrecompFilter, HighpassGrowsBlockWise) {
  const double tau = 1e-6;
  std::vector<double> w = stepSignal(64, 16);
  applyHighpass(w, tau, kFs);
  const double r = 1.0 / (2.0 * tau * kFs);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(w[i], 0.0);
  // The running sum is taken per block of 8: constant within a block.
  EXPECT_EQ(w[16], 1.0 + r * (2.0 * 8.0 - 1.0));
  EXPECT_EQ(w[23], 1.0 + r * (2.0 * 8.0 - 1.0));
  EXPECT_EQ(w[24], 1.0 + r * (2.0 * 16.0 - 1.0));
}

TEST(PrecompFilter, ExponentialStageSettlesToTheCompensatedLevel) {
  // The compensation of a positive overshoot: the step starts lower and
  // settles to its level as the stage's state follows the input.
  const double tau = 100.0 / kFs;
  std::vector<double> w = stepSignal(4000, 96);
  applyExponential(w, tau, 0.5, kFs);
  EXPECT_EQ(w[0], 0.0);
  EXPECT_LT(w[100], 1.0);
  EXPECT_GT(w[100], 0.0);
  EXPECT_NEAR(w[3999], 1.0, 1e-3);
  // The inverse record undoes the device's own (non-block) stage.
  const FilterCoefficients r = exponentialFilter(tau, 0.5, kFs);
  std::vector<double> x = stepSignal(200, 20);
  std::vector<double> y = x;
  filterSignal(r.a, r.b, y);
  filterSignal(r.b, r.a, y);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], x[i], 1e-12);
}

TEST(PrecompChain, LatencyAndIdentityWithoutStages) {
  PrecompSettings s;
  s.firCoefficients = snapFirCoefficients({1.0});
  const std::vector<double> x = stepSignal(300, 97);
  EXPECT_EQ(latencySamples(s), 0);
  EXPECT_EQ(forwardChain(s, x), x);
  EXPECT_EQ(backwardChain(s, x), x);
  s.firEnable = true;
  EXPECT_EQ(latencySamples(s), 72 + 136);
  EXPECT_EQ(forwardChain(s, x), x);
  EXPECT_EQ(backwardChain(s, x), x);
  s.exponentials[3].enable = true;
  EXPECT_EQ(latencySamples(s), 72 + 88 + 136);
  s.highpassEnable = s.bounceEnable = true;
  EXPECT_EQ(latencySamples(s), 72 + 88 + 136 + 96 + 32);
}

// Every stage enabled, with settings that reach the edges of the inner loops:
// signals shorter than the FIR and the bounce, lengths that are not whole
// blocks, negative amplitudes, a bounce without delay.
PrecompSettings digestSettings(std::size_t variant) {
  PrecompSettings s;
  s.fs = kFs;
  for (std::size_t n = 0; n < kNumExponentials; ++n) {
    const double amplitude = (n % 3 == 1 ? -0.3 : 0.07) * static_cast<double>(n + 1) / 8.0;
    const auto snapped = snapExponential(2e-9 * static_cast<double>((n + 1) * (variant + 1)), amplitude, s.fs);
    s.exponentials[n] = {n % 4 != 2, snapped.first, snapped.second};
  }
  s.highpassEnable = true;
  s.highpassTimeConstant = snapHighpassTimeConstant(1e-7 * static_cast<double>(variant + 1), s.fs);
  s.bounceEnable = true;
  s.bounceDelay = snapBounceDelay(variant == 1 ? 0.0 : 8.4e-8, s.fs);  // 0 or 202 samples
  s.bounceAmplitude = variant == 1 ? -0.2 : 0.15;
  s.firEnable = true;
  std::vector<double> fir(kFirLength, 0.0);
  for (std::size_t i = 0; i < kFirLength; ++i)
    fir[i] = (i == 0 ? 0.8 : 0.0) + 0.05 * std::sin(0.7 * static_cast<double>(i + variant));
  s.firCoefficients = snapFirCoefficients(fir);
  return s;
}

// A reproducible signal: a step on a deterministic noise.
std::vector<double> digestSignal(std::size_t n) {
  std::vector<double> x(n);
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    x[i] = (i >= n / 3 ? 1.0 : 0.0) + static_cast<double>(state >> 40) / 16777216.0 * 0.01;
  }
  return x;
}

TEST(PrecompChain, OutputsKeepTheirBytes) {
  // Digests of the doubles both chains produce, taken from the chain that
  // filtered each stage into a fresh vector: a rewrite of the inner loops
  // must not move a single bit.
  test::ByteDigest digest;
  for (const std::size_t variant : {0u, 1u}) {
    const PrecompSettings s = digestSettings(variant);
    for (const std::size_t n : {1u, 7u, 30u, 71u, 73u, 250u, 5003u}) {
      const std::vector<double> x = digestSignal(n);
      for (const std::vector<double>& y : {forwardChain(s, x), backwardChain(s, x)}) {
        ASSERT_EQ(y.size(), n);
        for (const double v : y) digest.addValue(v);
      }
    }
  }
  std::vector<double> y = digestSignal(1000);
  filterSignal({2.0, -0.5, 0.25}, {1.0, 0.0, 0.0, -0.75, 0.5}, y);
  for (const double v : y) digest.addValue(v);
  EXPECT_EQ(digest.hex(), "934c2cee17a31eca");
}

TEST(PrecompChain, ResultsIntoAGivenVectorReplaceItsContent) {
  // A vector that held another wave, longer or shorter, or is the other
  // chain's result: the chain into it gives exactly the returned result.
  const PrecompSettings s = digestSettings(0);
  const std::vector<double> x = digestSignal(3001);
  const std::vector<double> forward = forwardChain(s, x);
  const std::vector<double> backward = backwardChain(s, x);
  for (const std::size_t stale : {0u, 5u, 3001u, 9000u}) {
    std::vector<double> out(stale, 7.5);
    const double* storage = out.data();
    forwardChain(s, x, out);
    EXPECT_EQ(out, forward) << stale;
    if (stale >= x.size()) {
      EXPECT_EQ(out.data(), storage) << "the storage is kept";
    }
    backwardChain(s, x, out);
    EXPECT_EQ(out, backward) << stale;
  }
}

// A signal that starts on signed zeros and then alternates a step with noise:
// a stage that added a zero tap or reordered a sum would move the sign of a
// zero or the last bit of a sum.
std::vector<double> signedZeroSignal(std::size_t n) {
  std::vector<double> x = digestSignal(n);
  for (std::size_t i = 0; i < n / 4; ++i) x[i] = i % 3 == 0 ? -0.0 : 0.0;
  for (std::size_t i = n / 2; i < n; i += 5) x[i] = -x[i];
  return x;
}

TEST(PrecompChain, EachStageAloneKeepsItsBytesOnLongSignals) {
  // Each stage kind alone, none, pairs and the whole chain, on signals of
  // several thousand samples (across the blocks a chain may be worked in)
  // and lengths around powers of two, with a sparse FIR and exponential
  // stages without amplitude. Digests taken from the chain that ran each
  // stage over the whole signal before the next.
  const PrecompSettings all = digestSettings(0);
  PrecompSettings none = all;
  for (ExponentialStage& stage : none.exponentials) stage.enable = false;
  none.highpassEnable = none.bounceEnable = none.firEnable = false;

  std::vector<PrecompSettings> cases{none, all, digestSettings(1)};
  for (std::size_t n = 0; n < kNumExponentials; ++n) {
    PrecompSettings s = none;
    s.exponentials[n] = all.exponentials[n];
    s.exponentials[n].enable = true;
    if (n == 5) s.exponentials[n].amplitude = 0.0;
    cases.push_back(s);
  }
  PrecompSettings highpass = none;
  highpass.highpassEnable = true;
  cases.push_back(highpass);
  for (const std::size_t variant : {0u, 1u}) {  // a bounce of 202 samples and one without delay
    PrecompSettings bounce = none;
    bounce.bounceEnable = true;
    bounce.bounceDelay = digestSettings(variant).bounceDelay;
    bounce.bounceAmplitude = digestSettings(variant).bounceAmplitude;
    cases.push_back(bounce);
  }
  PrecompSettings fir = none;
  fir.firEnable = true;
  cases.push_back(fir);
  PrecompSettings sparse = all;  // every third coefficient, the first one 0 too
  for (std::size_t i = 0; i < kFirLength; ++i) {
    if (i % 3 != 1) sparse.firCoefficients[i] = 0.0;
  }
  cases.push_back(sparse);
  PrecompSettings pair = none;  // two exponential stages and the high-pass, no FIR
  pair.exponentials[1] = all.exponentials[1];
  pair.exponentials[7] = all.exponentials[7];
  pair.highpassEnable = true;
  cases.push_back(pair);

  test::ByteDigest digest;
  for (const PrecompSettings& s : cases) {
    for (const std::size_t n : {8u, 4095u, 4096u, 4097u, 20011u}) {
      const std::vector<double> x = n == 4097u ? signedZeroSignal(n) : digestSignal(n);
      for (const std::vector<double>& y : {forwardChain(s, x), backwardChain(s, x)}) {
        ASSERT_EQ(y.size(), n);
        for (const double v : y) digest.addValue(v);
      }
    }
  }
  // The forward stage models and the rational filter on their own.
  const std::vector<double> x = signedZeroSignal(20011);
  std::vector<double> w = x;
  applyHighpass(w, all.highpassTimeConstant, kFs);
  applyBounce(w, all.bounceDelay, all.bounceAmplitude, kFs);
  applyExponential(w, all.exponentials[4].timeConstant, all.exponentials[4].amplitude, kFs);
  FilterCoefficients r = firFilter(sparse.firCoefficients);
  filterSignal(r.b, r.a, w);
  for (const double v : w) digest.addValue(v);
  EXPECT_EQ(digest.hex(), "62325be1db31d71a");
}

}  // namespace
}  // namespace vantrel
