// The PLL loop model: element construction, rational evaluation, the
// crossing searches, the demodulator bandwidth table and the coefficient
// search's choices of bandwidth, rate and order.
#include "modules/advisors/pll/PllLoopModel.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "api/common/VQException.hpp"
#include "logging/LogCapture.hpp"
#include "modules/advisors/pll/PllAdvisor.hpp"
#include "support/ThrownMessage.hpp"

namespace vantrel {
namespace {

using namespace pll;

TEST(PllModel, ElementsPerRateIndex) {
  // Loop delay in samples for rate indices 0 to 7. A delay of n samples is a numerator of n zeros
  // followed by a 1, hence n + 1 coefficients.
  const std::size_t delays[] = {27, 15, 9, 6, 4, 3, 3, 3};
  for (std::uint64_t r = 0; r <= 7; ++r) {
    const PllLoopModel m = buildPllLoopModel(1, r, 1.0, 0.0, 0.0, 20000.0);
    // Each step of the index halves the rate: index 2 runs at a quarter of kBaseRate.
    EXPECT_EQ(m.sampleRate, kBaseRate / std::pow(2.0, static_cast<double>(r)));
    ASSERT_EQ(m.delay.num.size(), delays[r] + 1) << r;
    EXPECT_EQ(m.delay.num.back(), 1.0);
    EXPECT_EQ(m.delay.den.front(), 1.0);
    EXPECT_EQ(m.delay.ts, 1.0 / m.sampleRate);
  }
  // Order 0: no demodulator filter.
  const PllLoopModel zero = buildPllLoopModel(0, 0, 1.0, 0.0, 0.0, 20000.0);
  // The filter is then the constant 1, which leaves the loop unchanged.
  EXPECT_EQ(zero.demodFilter.num, std::vector<double>{1.0});
  EXPECT_EQ(zero.demodFilter.den, std::vector<double>{1.0});
  const PllLoopModel three = buildPllLoopModel(3, 0, 1.0, 0.0, 0.0, 20000.0);
  EXPECT_EQ(three.demodFilter.den.size(), 4u);
  // Controllers by which coefficients are zero.
  EXPECT_EQ(buildPllLoopModel(1, 1, 2.0, 0.0, 0.0, 1e4).controller.num, std::vector<double>{2.0});
  // At rate index 1 the integral 3 enters as 6 and the differential 4 as 2. With P = 2 this gives
  // 2 + 6 = 8 and -2 here, 2 + 2 = 4 and -2 for PD, and 2 + 6 + 2 = 10, -(2 + 4) = -6 and 2 for
  // PID.
  EXPECT_EQ(buildPllLoopModel(1, 1, 2.0, 3.0, 0.0, 1e4).controller.num, (std::vector<double>{8.0, -2.0}));
  EXPECT_EQ(buildPllLoopModel(1, 1, 2.0, 0.0, 4.0, 1e4).controller.num, (std::vector<double>{4.0, -2.0}));
  EXPECT_EQ(buildPllLoopModel(1, 1, 2.0, 3.0, 4.0, 1e4).controller.num, (std::vector<double>{10.0, -6.0, 2.0}));
  // The model builder throws on orders it has no filter for, while the coefficient search replaces
  // them by 1.
  for (const std::int64_t order : {std::int64_t{9}, std::int64_t{-1}}) {
    EXPECT_EQ(testing::thrownMessage([&] { buildPllLoopModel(order, 0, 1.0, 0.0, 0.0, 1e4); }),
              "Illegal order for demodulator.");
  }
}

TEST(PllModel, NormalizeAndEvaluate) {
  DiscreteTransferFn tf{{0.0, 1.0, 0.0}, {1.0, 0.0, 0.0, 0.0}, 1.0};
  // Read with the highest power of z first, this is z / z^3. The numerator is padded in front to
  // the denominator's length and the shared trailing zero is dropped, which leaves 1 / z^2.
  tf.normalize();
  EXPECT_EQ(tf.num, (std::vector<double>{0.0, 0.0, 1.0}));
  EXPECT_EQ(tf.den, (std::vector<double>{1.0, 0.0, 0.0}));
  DiscreteTransferFn zero{{0.0}, {0.0, 0.0}, 1.0};
  zero.normalize();
  // A fraction of zeros alone loses all its coefficients, so code that uses the result must cope
  // with empty vectors.
  EXPECT_TRUE(zero.num.empty());
  EXPECT_TRUE(zero.den.empty());

  EXPECT_EQ(evaluateRational({0.0, 0.0}, {1.0}, {0.3, 0.1}), std::complex<double>(0.0, 0.0));
  // z^-2 / (1 - 0.5 z^-1) inside, on and outside the unit circle.
  for (const std::complex<double> z :
       {std::complex<double>(0.3, 0.4), std::polar(1.0, 0.7), std::complex<double>(2.0, -1.0)}) {
    const std::complex<double> expected = std::pow(z, -2) / (1.0 - 0.5 / z);
    const std::complex<double> got = evaluateRational({0.0, 0.0, 1.0}, {1.0, -0.5}, z);
    EXPECT_NEAR(std::abs(got - expected), 0.0, 1e-12) << z;
  }
  // Term by term: 1, then -1 + 2 = 1, then 3 - 2 = 1, then 2 * 3 = 6.
  EXPECT_EQ(polyMultiply({1.0, 2.0}, {1.0, -1.0, 3.0}), (std::vector<double>{1.0, 1.0, 1.0, 6.0}));
}

TEST(PllModel, CrossingSearchEnds) {
  const DiscreteTransferFn one{{1.0}, {1.0}, 1e-6};
  // The gain is 1 everywhere and never falls to 0.5. The search still ends, just above the
  // sampling rate of 1 MHz, so a caller gets a finite frequency and no error.
  EXPECT_NEAR(findMagnitudeCrossing(one, 0.5), 1000001.11111, 1e-4);  // never holds
  EXPECT_EQ(findMagnitudeCrossing(one, 2.0), 1e-4);                   // holds at once
  // A first-order low-pass at 1 MHz sampling: the -3 dB point.
  const double fs = 1e6;
  const double alpha = std::exp(-2.0 * std::numbers::pi * 1000.0 / fs);
  // The factor 1 - alpha makes the gain 1 at frequency zero, so the -3 dB point lies close to the
  // 1 kHz used for alpha.
  const DiscreteTransferFn lowpass{{1.0 - alpha}, {1.0, -alpha}, 1.0 / fs};
  const double f = findMagnitudeCrossing(lowpass, kMinus3dB);
  EXPECT_NEAR(std::abs(evaluateAt(lowpass, f)), kMinus3dB, 1e-6);
  EXPECT_GT(f, 900.0);
  EXPECT_LT(f, 1100.0);
}

TEST(PllModel, DemodulatorBandwidthTable) {
  // The search adds 2 percent to the table value; the product is the demodulator bandwidth
  // expected in TargetTenKilohertz.
  EXPECT_NEAR(tableDemodBandwidth(10000.0, 1) * 1.02, 17367.758484, 1e-6);
  EXPECT_NEAR(tableDemodBandwidth(100.0, 1) * 1.02, 145.00065, 1e-6);
  // Targets of zero or below give the floor of 10.
  EXPECT_EQ(tableDemodBandwidth(0.0, 1), 10.0);
  EXPECT_EQ(tableDemodBandwidth(-5.0, 4), 10.0);
  // Above the last row (and NaN): the last row at its own limit.
  const double top = 0.005325029 * 65439.58 * 65439.58 - 600.3738 * 65439.58 + 17290350.0;
  EXPECT_NEAR(tableDemodBandwidth(1e6, 1), top, 1e-6 * top);
  // NaN compares false with any limit, so it has to end at the last row as well.
  EXPECT_NEAR(tableDemodBandwidth(std::nan(""), 1), top, 1e-6 * top);
  EXPECT_NEAR(tableDemodBandwidth(1e6, 9), top, 1e-6 * top);  // illegal orders use order 1
}

TEST(PllModel, RateQuantisation) {
  struct Case {
    double rate;
    std::uint64_t index;
  };
  // Values that are not positive, and NaN, give the fastest rate; very low ones stop at index 7.
  // 5e6 gets index 1 (7031250) although 3515625 is nearer in plain distance.
  const Case cases[] = {{0.0, 0}, {-5.0, 0},       {std::nan(""), 0}, {100000.0, 7},
                        {5e6, 1}, {14062500.0, 0}, {1.0, 7},          {3515625.0, 2}};
  for (const Case& c : cases) EXPECT_EQ(quantizeRateIndex(c.rate), c.index) << c.rate;
}

TEST(PllSearchTest, TargetTenKilohertz) {
  PllSearch s;
  s.targetBandwidth = 10000.0;
  s.order = 1;
  searchPllCoefficients(s);
  EXPECT_NEAR(s.demodBandwidth, 17367.758484, 1e-6);
  EXPECT_EQ(s.rateIndex, 2u);
  EXPECT_EQ(s.rate, 3515625.0);
  EXPECT_EQ(s.kd, 0.0);
  EXPECT_NE(s.kp, 1.0);
  EXPECT_GT(s.kp, 0.0);
  // The advised loop reaches a bandwidth of the target's order with a usable margin.
  const PllResponse r = calculatePllResponse(s.order, s.rateIndex, s.kp, s.ki, s.kd, s.demodBandwidth);
  // Wide bounds on purpose: a factor of five on either side of the 10 kHz target.
  EXPECT_GT(r.loopBandwidth, 2000.0);
  EXPECT_LT(r.loopBandwidth, 50000.0);
  EXPECT_GT(r.phaseMargin, 30.0);
  EXPECT_EQ(r.grid.size(), 250u);
  EXPECT_NEAR(r.grid.back(), 2e5, 1e-6);
}

TEST(PllSearchTest, IllegalOrderAndNoTarget) {
  testing::LogCapture capture;
  PllSearch s;
  s.order = 9;
  searchPllCoefficients(s);
  // The correction is written back to the caller's structure and logged once.
  EXPECT_EQ(s.order, 1);
  EXPECT_EQ(capture.count("Illegal demodulator order 9."), 1u);

  PllSearch none;
  none.targetBandwidth = 0.0;
  none.kp = 3.0;
  none.ki = 0.5;
  searchPllCoefficients(none);
  // The floor of 10 plus 2 percent. Without a target the slowest rate is chosen and the caller's
  // gains stay as they were.
  EXPECT_NEAR(none.demodBandwidth, 10.2, 1e-12);
  EXPECT_EQ(none.rateIndex, 7u);
  EXPECT_EQ(none.rate, 109863.28125);
  EXPECT_EQ(none.kp, 3.0);
  EXPECT_EQ(none.ki, 0.5);
}

}  // namespace
}  // namespace vantrel
