// The averager and the four XLS scope record processors (time and FFT, real
// and complex) on records built in the test.
#include "modules/scope/XlsScopeDataProcessors.hpp"

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "logging/LogCapture.hpp"
#include "modules/scope/Averager.hpp"
#include "modules/scope/ScopeModuleParams.hpp"
#include "modules/scope/ScopeTexts.hpp"

namespace vantrel::detail {
namespace {

// Flattens whichever alternative the variant holds into plain floats. The kind of result is lost
// here, so tests check index() separately: 0 and 1 are real time and FFT, 2 and 3 the complex
// pair.
std::vector<float> valuesOf(const ScopeDataResult& result) {
  return std::visit([](const auto& r) { return std::vector<float>(r.values.begin(), r.values.end()); }, result);
}

// A whole number for bin gives whole periods over n samples, so without a window the energy falls
// on that one bin. The product is evaluated from the left in double, so dividing by n is not an
// integer division.
std::vector<double> sine(std::size_t n, double amplitude, double bin) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = amplitude * std::sin(2.0 * std::numbers::pi * bin * i / n);
  return x;
}

TEST(ScopeAverager, WeightSetsAlphaAndBlending) {
  struct Case {
    std::int64_t weight;
    bool enabled;
    float alpha;
  };
  // Alpha is 2 / (weight + 1): 2 / 3 for weight 2 and 2 / 11 for weight 10. Weights 0 and 1
  // disable averaging and pin alpha to 1, where the formula would give 2 for weight 0.
  for (const Case& c :
       {Case{0, false, 1.0f}, Case{1, false, 1.0f}, Case{2, true, 0.666666687f}, Case{10, true, 0.181818187f}}) {
    ScopeModuleParams params;
    params.averagerWeight = c.weight;
    Averager averager;
    averager.prepare(params, 4);
    EXPECT_EQ(averager.enabled(), c.enabled) << c.weight;
    EXPECT_EQ(averager.alpha(), c.alpha) << c.weight;
  }
  ScopeModuleParams params;
  Averager averager;
  averager.prepare(params, 3);
  // A position without a stored value takes its first input unchanged, so the average does not
  // start from zero.
  for (std::uint64_t k = 0; k < 3; ++k) EXPECT_EQ(averager.update(k, 1.0f), 1.0f);
  averager.prepare(params, 3);
  // The second prepare kept the ones, since length and weight are the same: 1 + 2 / 11 * (0 - 1) =
  // 0.8182.
  for (std::uint64_t k = 0; k < 3; ++k) EXPECT_EQ(averager.update(k, 0.0f), 0.818181813f);
}

TEST(ScopeAverager, NanInputsGapsAndRestarts) {
  ScopeModuleParams params;
  Averager averager;
  averager.prepare(params, 2);
  const float nan = std::nanf("");
  EXPECT_TRUE(std::isnan(averager.update(0, nan)));
  EXPECT_EQ(averager.update(1, 4.0f), 4.0f);
  // A stored NaN takes the next number; a NaN input leaves the average.
  EXPECT_EQ(averager.update(0, 2.0f), 2.0f);
  EXPECT_EQ(averager.update(1, nan), 4.0f);

  testing::LogCapture capture;
  // Two positions exist, so writing position 5 skips 2 to 4. They are filled with NaN, which makes
  // each of them take its first number later, and the size becomes 6.
  EXPECT_EQ(averager.update(5, 1.0f), 1.0f);
  EXPECT_EQ(capture.count(scope_texts::kAveragerGap), 1u);
  ASSERT_EQ(averager.values().size(), 6u);
  EXPECT_TRUE(std::isnan(averager.values()[3]));

  // The same length keeps the average; restart, another length or another
  // weight start afresh.
  averager.prepare(params, 2);
  // The length is compared with the one given to the previous prepare, 2, and not with the 6
  // values now stored.
  EXPECT_EQ(averager.values().size(), 6u);
  params.averagerRestart = true;
  averager.prepare(params, 2);
  EXPECT_TRUE(averager.values().empty());
  // Cleared again so that the next reset can come only from the changed length. The updates
  // between the checks store a value, since an empty average could not show that it was cleared.
  params.averagerRestart = false;
  averager.update(0, 1.0f);
  averager.prepare(params, 3);
  EXPECT_TRUE(averager.values().empty());
  averager.update(0, 1.0f);
  params.averagerWeight = 3;
  averager.prepare(params, 3);
  EXPECT_TRUE(averager.values().empty());
  averager.update(0, 1.0f);
  // Length and weight are unchanged here, so the third argument alone forces the fresh start.
  averager.prepare(params, 3, true);
  EXPECT_TRUE(averager.values().empty());
}

TEST(XlsScopeDataProcessors, TimeProcessorsAverageAndLayOutChannels) {
  ScopeModuleParams params;
  params.mode = kScopeModeMovingAverage;
  auto real = makeXlsRealScopeDataProcessor(&params);
  const std::vector<double> ones(6, 1.0), zeros(6, 0.0);
  // The segments point into the caller's vector, which therefore has to live until process
  // returns. Two segments of three samples form one record of six.
  auto segmentsOf = [](const std::vector<double>& x) {
    return std::vector<RealSegment>{RealSegment(x.data(), 3), RealSegment(x.data() + 3, 3)};
  };
  ScopeDataResult first = real->process(segmentsOf(ones), 1e-6);
  EXPECT_EQ(first.index(), 0u);
  EXPECT_EQ(valuesOf(first), std::vector<float>(6, 1.0f));
  EXPECT_EQ(valuesOf(real->process(segmentsOf(zeros), 1e-6)), std::vector<float>(6, 0.818181813f));

  // Weight 1: the output is the input.
  params.averagerWeight = 1;
  // The existing processor picks up the new weight because it works on the caller's params. With
  // the old weight the result would be 0.8182 * 0.8182 = 0.669 instead of 0.
  EXPECT_EQ(valuesOf(real->process(segmentsOf(zeros), 1e-6)), std::vector<float>(6, 0.0f));

  auto complex = makeComplexScopeDataProcessor(&params);
  std::vector<std::complex<double>> x;
  for (int i = 0; i < 6; ++i) x.emplace_back(i, 10 + i);
  ScopeDataResult c = complex->process({ComplexSegment(x.data(), 3), ComplexSegment(x.data() + 3, 3)}, 1e-6);
  EXPECT_EQ(c.index(), 2u);
  // The real parts of both segments come first and then all imaginary parts, not one segment after
  // the other.
  EXPECT_EQ(valuesOf(c), (std::vector<float>{0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15}));
}

TEST(XlsScopeDataProcessors, RealFftScalesASineToItsAmplitude) {
  ScopeModuleParams params;
  params.mode = kScopeModeFft;
  params.averagerWeight = 1;
  const double dt = 1e-6;
  const std::size_t n = 1024;
  const std::vector<double> x = sine(n, 0.5, 10);
  struct Case {
    bool power, density;
    double expected;
  };
  // The bin width is 1 / (1024 * 1e-6) = 976.5625 Hz. Density divides the amplitude by its root,
  // 0.5 / 31.25 = 0.016, and the power by the width itself, 0.25 / 976.5625 = 0.000256.
  const double bin = 1.0 / (n * dt);
  for (const Case& c : {Case{false, false, 0.5}, Case{true, false, 0.25}, Case{false, true, 0.5 / std::sqrt(bin)},
                        Case{true, true, 0.25 * n * dt}}) {
    params.power = c.power;
    params.spectralDensity = c.density;
    auto fft = makeXlsRealScopeDataProcessor(&params);
    const std::vector<float> v = valuesOf(fft->process({RealSegment(x.data(), x.size())}, dt));
    ASSERT_EQ(v.size(), n / 2);
    EXPECT_NEAR(v[10], c.expected, 1e-5 * c.expected) << c.power << c.density;
    // The sine has whole periods, so hardly anything may leak into the neighbouring bin.
    EXPECT_LT(v[11], 1e-3 * c.expected);
  }

  // Hann, amplitude 1 on bin 10: within 0.2 %.
  params.power = false;
  params.spectralDensity = false;
  params.window = 1;
  auto hann = makeXlsRealScopeDataProcessor(&params);
  const std::vector<double> unit = sine(n, 1.0, 10);
  const std::vector<float> v = valuesOf(hann->process({RealSegment(unit.data(), unit.size())}, dt));
  ASSERT_EQ(v.size(), 512u);
  EXPECT_NEAR(v[10], 1.0, 0.002);

  // 1000 samples: 256 bins of a 512-point transform.
  const std::vector<double> thousand(1000, 0.25);
  // The same processor now gets another length and must adapt its transform: 1000 is rounded down
  // to the power of two 512, and a real input yields half as many bins.
  ScopeDataResult r = hann->process({RealSegment(thousand.data(), thousand.size())}, dt);
  EXPECT_EQ(r.index(), 1u);
  EXPECT_EQ(valuesOf(r).size(), 256u);
}

TEST(XlsScopeDataProcessors, ComplexFftPutsZeroHertzInTheMiddle) {
  ScopeModuleParams params;
  params.mode = kScopeModeFft;
  params.averagerWeight = 1;
  auto fft = makeComplexScopeDataProcessor(&params);
  // A constant 0.5 + 0i: all energy at 0 Hz, which sits at position N/2.
  const std::vector<std::complex<double>> x(1000, {0.5, 0.0});
  ScopeDataResult r = fft->process({ComplexSegment(x.data(), x.size())}, 1e-6);
  EXPECT_EQ(r.index(), 3u);
  const std::vector<float> v = valuesOf(r);
  // A complex input keeps all 512 bins, since negative frequencies carry information of their own.
  // Position 255 is the bin just below 0 Hz.
  ASSERT_EQ(v.size(), 512u);
  EXPECT_NEAR(v[256], 0.5f, 1e-6);
  EXPECT_NEAR(v[255], 0.0f, 1e-6);

  params.window = 7;  // no window class
  auto unknown = makeComplexScopeDataProcessor(&params);
  // The unknown window is accepted by the factory and refused on the first process call.
  EXPECT_THROW(unknown->process({ComplexSegment(x.data(), x.size())}, 1e-6), std::exception);
}

}  // namespace
}  // namespace vantrel::detail
