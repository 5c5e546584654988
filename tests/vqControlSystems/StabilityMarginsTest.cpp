#include "vqControlSystems/StabilityMargins.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vantrel::control {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

TransferFnProperties sampled(double ts, double delay = 0.0) {
  TransferFnProperties p;
  p.samplingTime = ts;
  p.timeDelay = delay;
  return p;
}

TEST(StabilityMarginsTest, Bandwidth) {
  const TransferFn lag({1}, {1, 1}, {});
  EXPECT_NEAR(bandwidth(lag, 0), std::sqrt(std::pow(10.0, 0.3) - 1.0), 1e-12);
  EXPECT_NEAR(bandwidth(lag, 0), 0.99763, 5e-6);
  EXPECT_NEAR(bandwidth(lag, 1), 0.15878, 5e-6);
  EXPECT_TRUE(std::isnan(bandwidth(TransferFn({1}, {1, 0}, {}), 0)));  // infinite steady-state gain
  EXPECT_EQ(bandwidth(TransferFn({1, 0}, {1, 1}, {}), 0), kInfinity);  // zero steady-state gain
  EXPECT_EQ(bandwidth(TransferFn({5}, {1}, {}), 0), kInfinity);        // no crossing
  // The level follows the steady-state gain: 10/(s+1) has the same bandwidth.
  EXPECT_NEAR(bandwidth(TransferFn({10}, {1, 1}, {}), 0), bandwidth(lag, 0), 1e-12);
}

TEST(StabilityMarginsTest, NoCrossing) {
  const StabilityMargins m = margin(TransferFn({1}, {1, 1}, {}));
  EXPECT_TRUE(m.stable);
  ASSERT_EQ(m.gainMargins.size(), 1u);
  EXPECT_EQ(m.gainMargins[0], kInfinity);
  EXPECT_EQ(m.phaseMargins[0], kInfinity);
  EXPECT_TRUE(std::isnan(m.phaseCrossoverFrequencies[0]));
  EXPECT_TRUE(std::isnan(m.gainCrossoverFrequencies[0]));
}

TEST(StabilityMarginsTest, ThirdOrderLag) {
  const StabilityMargins m = margin(TransferFn({1}, {1, 3, 3, 1}, {}));
  EXPECT_TRUE(m.stable);
  EXPECT_NEAR(m.gainMargins[0], 8.0, 1e-9);
  EXPECT_NEAR(m.phaseCrossoverFrequencies[0], std::sqrt(3.0), 1e-9);
  // 4/(s+1)^3: gain margin 2, phase margin where |H| = 1.
  const StabilityMargins k4 = margin(TransferFn({4}, {1, 3, 3, 1}, {}));
  EXPECT_NEAR(k4.gainMargins[0], 2.0, 1e-9);
  const double wc = std::sqrt(std::pow(4.0, 2.0 / 3.0) - 1.0);
  EXPECT_NEAR(k4.gainCrossoverFrequencies[0], wc, 1e-9);
  EXPECT_NEAR(k4.phaseMargins[0], 180.0 - 3.0 * std::atan(wc) * 180.0 / M_PI, 1e-7);
  EXPECT_TRUE(k4.stable);
  // 10/(s+1)^3 is unstable in closed loop: negative phase margin.
  const StabilityMargins k10 = margin(TransferFn({10}, {1, 3, 3, 1}, {}));
  EXPECT_FALSE(k10.stable);
  EXPECT_LT(k10.phaseMargins[0], 0.0);
  EXPECT_NEAR(k10.gainMargins[0], 0.8, 1e-9);
}

TEST(StabilityMarginsTest, DelayEntersThroughItsPadeModel) {
  // An integrator with delay: |H| = 1 at ω = 1; phase -90° - τ rad.
  TransferFnProperties p;
  p.timeDelay = 0.5;
  const StabilityMargins m = margin(TransferFn({1}, {1, 0}, p));
  EXPECT_NEAR(m.gainCrossoverFrequencies[0], 1.0, 1e-9);
  EXPECT_NEAR(m.phaseMargins[0], 90.0 - 0.5 * 180.0 / M_PI, 1e-6);
  // Phase crossover where ω·τ = π/2, gain margin ω.
  EXPECT_NEAR(m.phaseCrossoverFrequencies[0], M_PI, 1e-4);
  EXPECT_NEAR(m.gainMargins[0], M_PI, 1e-4);
}

TEST(StabilityMarginsTest, DiscreteIntegrator) {
  // K·Ts/(z - 1) with Ts = 0.1 and K = 1: gain crossover near 1 rad/s;
  // phase crossover at the Nyquist frequency where H = -K·Ts/2.
  const TransferFn g({0.1}, {1, -1}, sampled(0.1));
  const StabilityMargins all = stabilityMargins(g);
  ASSERT_FALSE(all.gainCrossoverFrequencies.empty());
  const double w = all.gainCrossoverFrequencies[0];
  EXPECT_NEAR(std::abs(g.evaluate(std::polar(1.0, w * 0.1))), 1.0, 1e-9);
  const StabilityMargins m = margin(g);
  EXPECT_NEAR(m.gainMargins[0], 20.0, 1e-6);
  EXPECT_NEAR(m.phaseCrossoverFrequencies[0], M_PI / 0.1, 1e-6);
  EXPECT_TRUE(m.stable);
}

TEST(StabilityMarginsTest, MarginChoiceAndGroups) {
  // Candidates evaluated directly: Re H in [-1, 0) comes before Re H < -1.
  const TransferFn g({1}, {1, 3, 3, 1}, {});
  std::vector<double> gm, wpc;
  const double w = std::sqrt(3.0);
  gainMarginsAt({{w, 0.0}, {-w, 0.0}, {w, 1.0}, {0.5, 0.0}}, g, gm, wpc);
  ASSERT_EQ(gm.size(), 1u);  // negative, complex and Re H ≥ 0 candidates dropped
  EXPECT_NEAR(gm[0], 8.0, 1e-9);
  const TransferFn big({16}, {1, 3, 3, 1}, {});
  gm.clear();
  wpc.clear();
  gainMarginsAt({{w, 0.0}}, big, gm, wpc);
  gainMarginsAt({{w, 0.0}}, g, gm, wpc);
  EXPECT_NEAR(gm[0], 0.5, 1e-9);
  EXPECT_NEAR(gm[1], 8.0, 1e-9);
  // A phase angle of +10° at the crossing gives -170°.
  std::vector<double> pm, wgc;
  const double tenDeg = 10.0 * M_PI / 180.0;
  const TransferFn lead({std::sin(tenDeg), std::cos(tenDeg)}, {0, 1}, {});  // H(j1) = cos + j sin
  phaseMarginsAt({{1.0, 0.0}}, lead, pm, wgc);
  ASSERT_EQ(pm.size(), 1u);
  EXPECT_NEAR(pm[0], -170.0, 1e-9);
}

}  // namespace
}  // namespace vantrel::control
