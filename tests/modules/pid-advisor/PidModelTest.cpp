// Device records, PLL register rounding and the PID loop model.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "api/common/VQException.hpp"
#include "modules/pid-advisor/PidAdvisorSettings.hpp"
#include "modules/pid-advisor/PidLoopModel.hpp"
#include "modules/pid-advisor/PllRegisterRounding.hpp"
#include "support/ThrownMessage.hpp"

namespace vantrel {
namespace {

using testing::thrownMessage;

PidDeviceRecord recordFor(const std::string& type) {
  PidDeviceRecord r;
  r.setDeviceType(type);
  return r;
}

TEST(PidDeviceRecordTest, FamiliesByTypeText) {
  EXPECT_DOUBLE_EQ(recordFor("VRXDT").maxPidRate, 14062500.0);
  EXPECT_DOUBLE_EQ(recordFor("NK4").maxPidRate, 2142857.1428571427);
  EXPECT_DOUBLE_EQ(recordFor("tq2kll").maxPidRate, 1842105.2631578948);
  EXPECT_FALSE(recordFor("TQ2KLL").negativePhaseSlope);
  EXPECT_DOUBLE_EQ(recordFor("tq2dt").maxPidRate, 426000.0);
  EXPECT_DOUBLE_EQ(recordFor("default").maxPidRate, 426000.0);
  EXPECT_EQ(recordFor("VRXDT").getOutputSignalType(1), 0);
  EXPECT_EQ(recordFor("TQ2").getInputSignalType(10), 7);
}

TEST(PidDeviceRecordTest, UnknownTypeLeavesEmptyTables) {
  for (const char* type : {"vrxdt", "", "XYZ"}) {
    PidDeviceRecord r;
    EXPECT_EQ(thrownMessage([&] { r.setDeviceType(type); }), "Unknown device type.") << type;
    EXPECT_EQ(r.deviceType, type);
    EXPECT_DOUBLE_EQ(r.maxPidRate, 14062500.0);
    EXPECT_EQ(thrownMessage([&] { r.getInputSignalType(0); }),
              std::string("Invalid or not yet supported pid input signal index 0 for device type ") + type + ".");
  }
  const PidDeviceRecord nk = recordFor("NK");
  EXPECT_EQ(thrownMessage([&] { nk.getOutputSignalType(1); }),
            "Invalid or not yet supported pid output signal index 1 for device type NK.");
}

TEST(PllRoundingTest, RegisterResolution) {
  struct Case {
    double (*round)(double);
    double in;
    double out;
  };
  const Case cases[] = {
      {roundPllP, 100.0, 100.0},
      {roundPllP, 200.0, 199.99348074102244},
      {roundPllP, 1e-30, 0.0},
      {roundPllP, 0.0005, 0.0010865431629271472},
      {roundPllP, 1e6, 36458.06052045417},
      {roundPllI, 1e-30, 0.0},
      {roundPllI, 1e-6, 1.4912520340200542e-05},
      {roundPllI, 1e9, 8198182.209104591},
      {roundPllI, 1000.0, std::round(1000.0 * 1.02322) / 1.02322},
      {roundPllD, 1.0, 1.932765261676828e-05},
      {roundPllD, 1e-14, 5.760133289152527e-13},
      {roundPllD, 1e-6, std::round(1e-6 * 6.7815271e9) / 6.7815271e9},
  };
  for (const Case& c : cases) EXPECT_EQ(c.round(c.in), c.out) << c.in;
  EXPECT_EQ(clampDerivativeLimit(0.0, 14062500.0), 0.0);
  EXPECT_DOUBLE_EQ(clampDerivativeLimit(1.0, 14062500.0), 32767.499997457 / 14062500.0);
  EXPECT_DOUBLE_EQ(clampDerivativeLimit(1e-12, 14062500.0), 1.4426950408889 / 14062500.0);
}

class PidLoopModelTest : public ::testing::Test {
 protected:
  PidDeviceRecord timing = recordFor("VRXDT");
  PidAdvisorSettings settings;
};

TEST_F(PidLoopModelTest, DefaultRingAndPaths) {
  const PidLoopModel m = buildLoopModel(timing, settings);
  // Demodulator of order 4 on input 0: DC gain 2^-0.5.
  EXPECT_NEAR(m.elements[pid_element::kDemodulator].dcgain(), std::sqrt(0.5), 1e-12);
  EXPECT_EQ(m.elements[pid_element::kDemodulator].properties.name, "Demodulator");
  EXPECT_DOUBLE_EQ(m.sumTimeConstants, 1e-4);
  EXPECT_DOUBLE_EQ(m.dominantTimeConstant, 1e-4);
  EXPECT_EQ(m.dominantOrder, 4);
  EXPECT_EQ(thrownMessage([&] { m.getSystemByIdx(5); }), "Unknown system index in PID model.");

  const control::TransferFn forward = forwardPath(m, true);
  const control::TransferFn feedback = feedbackPath(m, true);
  EXPECT_EQ(feedback.num, control::Poly({1.0}));
  EXPECT_EQ(feedback.den, control::Poly({1.0}));
  const double delays = timing.otherInputDelay + timing.demodulatorDelay + 0.5 / settings.rate + timing.outputDelay;
  EXPECT_NEAR(forward.properties.timeDelay, delays, 1e-18);
}

TEST_F(PidLoopModelTest, PathsBetweenChosenElements) {
  settings.inputSystem = 3;
  settings.outputSystem = 1;
  settings.dutDelay = 1e-3;
  const PidLoopModel m = buildLoopModel(timing, settings);
  // Forward DUT·Input·Demodulator, feedback PID·Output.
  EXPECT_NEAR(forwardPath(m, false).properties.timeDelay, 1e-3 + timing.otherInputDelay + timing.demodulatorDelay,
              1e-15);
  EXPECT_NEAR(feedbackPath(m, false).properties.timeDelay, 0.5 / settings.rate + timing.outputDelay, 1e-15);
  settings.inputSystem = 0;
  settings.outputSystem = 3;
  const PidLoopModel m2 = buildLoopModel(timing, settings);
  EXPECT_NEAR(feedbackPath(m2, false).properties.timeDelay, 1e-3 + timing.otherInputDelay, 1e-15);
}

TEST_F(PidLoopModelTest, InputIndexAndDutBookkeeping) {
  settings.pidInputIndex = 3;
  EXPECT_NEAR(buildLoopModel(timing, settings).elements[pid_element::kDemodulator].dcgain(), 1.0, 1e-12);
  settings.pidInputIndex = 4;  // filtered input: no demodulator
  const PidLoopModel filtered = buildLoopModel(timing, settings);
  EXPECT_EQ(filtered.elements[pid_element::kDemodulator].den, control::Poly({1.0}));
  EXPECT_DOUBLE_EQ(filtered.sumTimeConstants, 1.0 / (2 * std::numbers::pi * 1e5));

  settings.pidInputIndex = 0;
  settings.dutSource = 2;
  settings.dutBandwidth = 10.0;
  const PidLoopModel second = buildLoopModel(timing, settings);
  EXPECT_EQ(second.dominantOrder, 2);
  EXPECT_DOUBLE_EQ(second.dominantTimeConstant, 1.0 / (2 * std::numbers::pi * 10.0));

  settings.dutSource = 5;
  EXPECT_EQ(buildLoopModel(timing, settings).integratorCount, 1);
  settings.dutSource = 6;
  settings.dutCenterFrequency = 0.0;
  EXPECT_EQ(buildLoopModel(timing, settings).settings.dutCenterFrequency, 1e-6);

  settings.dutSource = 0;
  settings.pidOutputIndex = 4;  // not in the VRX table
  EXPECT_EQ(thrownMessage([&] { buildLoopModel(timing, settings); }),
            "Invalid or not yet supported pid output signal index 4 for device type VRXDT.");
}

TEST_F(PidLoopModelTest, FitTargetReducesFarTargetBandwidth) {
  settings.dutSource = 1;
  settings.dutBandwidth = 1.0;  // dominant 1 s time constant: order 1
  settings.targetBandwidth = 1e6;
  const PidFitTarget target = buildFitTarget(timing, settings, nullptr, true);
  EXPECT_DOUBLE_EQ(target.settings.effectiveTargetBandwidth, 100.0);
  ASSERT_EQ(target.targetStep.size(), 250u);
  EXPECT_DOUBLE_EQ(target.fitStart, 2.0 * target.loopDelay);
  EXPECT_NEAR(target.targetStep.back().second, 1.0, 1e-6);
}

TEST_F(PidLoopModelTest, FitTargetInfiniteBandwidthAndIntegratorRamp) {
  settings.targetBandwidth = std::numeric_limits<double>::infinity();
  const PidFitTarget target = buildFitTarget(timing, settings, nullptr, true);
  EXPECT_DOUBLE_EQ(target.settings.effectiveTargetBandwidth, 10000.0);
  const double window = 20.0 * (1e-4 + target.loopDelay) + 2.0 * target.loopDelay;
  EXPECT_DOUBLE_EQ(target.fitStop, window);

  settings.targetBandwidth = 100.0;
  settings.dutSource = 4;
  const PidFitTarget ramp = buildFitTarget(timing, settings, nullptr, true);
  ASSERT_EQ(ramp.targetStep.size(), 250u);
  EXPECT_NEAR(ramp.targetStep.back().second, 1.0 + 0.01 / 250.0, 1e-6);
  EXPECT_GT(ramp.targetStep.back().second, 1.0);
}

TEST_F(PidLoopModelTest, InitialGainsPutLoopAtTargetMagnitude) {
  settings.dutSource = 1;
  settings.mode = 7;
  PidFitTarget target = buildFitTarget(timing, settings, nullptr, true);
  estimateInitialGains(target);
  const double ft = target.settings.effectiveTargetBandwidth;
  const double p0 = target.settings.p;
  EXPECT_GT(p0, 0.0);
  EXPECT_DOUBLE_EQ(target.settings.i, 2.0 * p0 * ft);
  EXPECT_DOUBLE_EQ(target.settings.d, 0.03125 * p0 / ft);
  PidAdvisorSettings check = target.settings;
  check.i = 0.0;
  check.d = 0.0;
  check.dLimitTimeConstant = 0.0;
  const control::TransferFn open = forwardPath(buildLoopModel(timing, check), true);
  EXPECT_NEAR(control::bode(open, {ft}, 1).magnitude[0], 0.6, 1e-9);
}

}  // namespace
}  // namespace vantrel
