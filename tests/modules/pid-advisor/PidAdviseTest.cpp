// Advised rate and demodulator settings, plot grids and the loop response.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "api/common/VQException.hpp"
#include "modules/pid-advisor/PidAdvise.hpp"

namespace vantrel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

PidDeviceRecord familyRecord(const std::string& type) {
  PidDeviceRecord r;
  r.setDeviceType(type);
  return r;
}

TEST(PidAdviseTest, RateByTargetBandwidth) {
  const PidDeviceRecord vrx = familyRecord("VRXDT");
  struct Case {
    double target;
    double rate;
  };
  for (const Case& c : {Case{1e4, 14062500.0}, Case{100.0, 1757812.5}, Case{1.0, 109863.28125}, Case{0.0, 109863.28125},
                        Case{kInf, 14062500.0}}) {
    EXPECT_EQ(advisedPidRate(vrx, c.target), c.rate) << c.target;
  }
  EXPECT_EQ(advisedPidRate(familyRecord("TQ2KLL"), 1.0), 1842105.2631578948);
}

TEST(PidAdviseTest, DemodulatorTimeConstant) {
  const double f4 = 0.434979442046082;
  EXPECT_NEAR(advisedDemodTimeConstant(4, 1e-8, 1e4), f4 / (2 * std::numbers::pi * 5e4), 1e-12);
  EXPECT_NEAR(advisedDemodTimeConstant(4, 1e-8, kInf), 1e-8, 1e-20);
  EXPECT_THROW(advisedDemodTimeConstant(9, 1e-8, 1e4), VQAPIException);
}

TEST(PidAdviseTest, DisplayGrids) {
  PidAdvisorSettings s;
  PidDisplayGrids g = displayGrids(s, std::nan(""), 6e8, 1e-6, 1e-4);
  ASSERT_EQ(g.frequencies.size(), 500u);
  ASSERT_EQ(g.times.size(), 250u);
  EXPECT_NEAR(g.frequencies.front(), 0.01, 1e-12);
  EXPECT_NEAR(g.frequencies.back(), 6e8, 1e-3);
  EXPECT_DOUBLE_EQ(g.times.back(), 20.0 * (10.0 + 1e-6) + 2e-6);

  g = displayGrids(s, 1000.0, 6e8, 0.0, 0.0);
  EXPECT_NEAR(g.frequencies.back(), 1e5, 1e-6);
  EXPECT_NEAR(g.frequencies.front(), 1.0, 1e-12);

  s.advancedMode = true;
  s.freqStart = s.freqStop = 10.0;
  s.timeStart = 2.0;
  s.timeStop = 1.0;
  g = displayGrids(s, 1000.0, 6e8, 0.0, 0.0);
  EXPECT_NEAR(g.frequencies.back(), 11.0, 1e-9);
  EXPECT_EQ(g.times.front(), 1.0);
  EXPECT_EQ(g.times.back(), 2.0);
}

TEST(PidAdviseTest, FittedCoefficientsRoundedForPll) {
  const PidDeviceRecord vrx = familyRecord("VRXDT");
  PidAdvisorSettings s;
  s.pidType = "PLL";
  s.mode = 15;
  applyFittedCoefficients(s, vrx, {200.0, 1e9, 1.0, 1.0});
  EXPECT_EQ(s.p, 199.99348074102244);
  EXPECT_EQ(s.i, 8198182.209104591);
  EXPECT_EQ(s.d, 1.932765261676828e-05);
  EXPECT_DOUBLE_EQ(s.dLimitTimeConstant, 32767.499997457 / 14062500.0);
  s.pidType = "pid";
  s.mode = 9;
  applyFittedCoefficients(s, vrx, {200.0, 0.0});
  EXPECT_EQ(s.p, 200.0);
  EXPECT_EQ(s.dLimitTimeConstant, 0.0);
  EXPECT_THROW(applyFittedCoefficients(s, vrx, {1.0}), std::out_of_range);
}

TEST(PidAdviseTest, LoopResponseOfDefaults) {
  const PidDeviceRecord vrx = familyRecord("VRXDT");
  PidAdvisorSettings s;
  s.dutSource = 1;
  const PidLoopResponse r = calculateLoopResponse(vrx, s, nullptr);
  EXPECT_GT(r.closedLoopBandwidth, 0.0);
  EXPECT_EQ(r.grids.frequencies.size(), 500u);
  EXPECT_EQ(r.frequencyResponse.size(), 500u);
  EXPECT_EQ(r.stepResponse.size(), 250u);
  EXPECT_EQ(r.targetFail, s.targetBandwidth > r.closedLoopBandwidth);
  if (r.hasMargins) {
    EXPECT_EQ(r.stable, r.phaseMargin >= 60.0 && r.stable);
    EXPECT_GT(r.phaseMarginFrequency, 0.0);
  }
  // Closed loop with an integrator: unit gain at low frequency.
  EXPECT_NEAR(std::abs(r.frequencyResponse.front()), 1.0, 1e-3);
}

TEST(PidAdviseTest, FitReportsProgressAndEvaluations) {
  PidAdvisorSettings s;
  s.dutSource = 1;
  s.dutBandwidth = 100.0;
  s.targetBandwidth = 100.0;
  std::vector<double> progress;
  const PidFitResult r = fitCoefficients(
      familyRecord("VRXDT"), s, nullptr, true, [&](double p) { progress.push_back(p); }, 3);
  EXPECT_EQ(r.coefficients.size(), 2u);
  EXPECT_GE(r.costEvaluations, 3u * 4u);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 0.0);
}

}  // namespace
}  // namespace vantrel
