#include "modules/pid-advisor/PidLoopModel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "modules/common/math/DemodulatorFilter.hpp"
#include "vqControlSystems/StateSpace.hpp"

namespace vantrel {
namespace {

using control::Poly;
using control::TransferFn;
using control::TransferFnProperties;

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kInputDamping = 0.706;  // of the input and filtered-output low-passes
constexpr double kTargetBandwidthMargin = 1.05;
constexpr double kMinFitWindow = 3e-5;
constexpr double kIntegratorRamp = 0.01;
constexpr double kInitialLoopGain = 0.6;
constexpr double kInitialDFactor = 0.03125;
constexpr double kResonatorMinCenter = 1e-6;
constexpr std::uint64_t kFitPoints = 250;

// Signal types of PID inputs and outputs as the family tables name them.
constexpr std::int32_t kInputFiltered = 1;
constexpr std::int32_t kInputDirect = 10;

TransferFn element(Poly num, Poly den, double delay, const char* name) {
  TransferFnProperties props;
  props.timeDelay = delay;
  props.name = name;
  return TransferFn(std::move(num), std::move(den), std::move(props));
}

TransferFn secondOrderLowPass(double omega, double damping, double delay, const char* name) {
  return element({omega * omega}, {1.0, 2.0 * damping * omega, omega * omega}, delay, name);
}

TransferFn unitFn() { return TransferFn({1.0}, {1.0}, TransferFnProperties{}); }

void dominanceTest(PidLoopModel& m, double t, std::int64_t order) {
  if (t > m.dominantTimeConstant) {
    m.dominantTimeConstant = t;
    m.dominantOrder = order;
    m.integratorCount = 0;
  }
}

double bandwidthOfOrder(std::int64_t order, double x) {
  return DemodulatorFilter(static_cast<std::uint64_t>(order)).tcToBandwidth3dB(x);
}

TransferFn pathProduct(const PidLoopModel& model, std::size_t first, std::size_t last) {
  TransferFn result = unitFn();
  for (std::size_t k = first; k <= last; ++k) result = result.mult(model.elements[k % pid_element::kCount]);
  return result;
}

std::pair<std::size_t, std::size_t> pathEnds(const PidLoopModel& model, bool wholeLoop) {
  if (wholeLoop) return {pid_element::kDemodulator, pid_element::kDemodulator};
  return {static_cast<std::size_t>(model.settings.inputSystem), static_cast<std::size_t>(model.settings.outputSystem)};
}

void checkEnds(std::size_t a, std::size_t b) {
  if (a >= pid_element::kCount || b >= pid_element::kCount) throw VQException("Unknown system index in PID model.");
}

}  // namespace

const TransferFn& PidLoopModel::getSystemByIdx(std::int64_t index) const {
  if (index < 0 || index >= static_cast<std::int64_t>(pid_element::kCount)) {
    throw VQException("Unknown system index in PID model.");
  }
  return elements[static_cast<std::size_t>(index)];
}

namespace {

// The input element by the input's signal type.
void addInputElement(PidLoopModel& m, std::int32_t inputType) {
  const PidDeviceRecord& timing = m.timing;
  if (inputType == kInputFiltered) {
    const double omega = kTwoPi * timing.inputBandwidth;
    m.elements[pid_element::kInput] = secondOrderLowPass(omega, kInputDamping, timing.inputDelay, "Input");
    m.sumTimeConstants += 1.0 / omega;
  } else if (inputType == kInputDirect) {
    m.elements[pid_element::kInput] = element({1.0}, {1.0}, timing.directInputDelay, "Input");
  } else {
    m.elements[pid_element::kInput] = element({1.0}, {1.0}, timing.otherInputDelay, "Input");
  }
}

// Demodulator: n_d first-order stages, each scaled so that the chain
// keeps 1/sqrt(2) of the amplitude except on the direct input 3; none on
// the filtered and direct inputs.
void addDemodulatorElement(PidLoopModel& m, std::int32_t inputType) {
  const PidAdvisorSettings& s = m.settings;
  if (inputType == kInputFiltered || inputType == kInputDirect) {
    m.elements[pid_element::kDemodulator] = element({1.0}, {1.0}, 0.0, "Demodulator");
    return;
  }
  const double order = static_cast<double>(s.demodOrder);
  const double stageGain = s.pidInputIndex != 3 ? std::pow(2.0, -0.5 / order) : 1.0;
  TransferFn demod({stageGain}, {s.demodTimeConstant, 1.0}, TransferFnProperties{});
  demod.pow(static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.demodOrder)));
  demod.properties.timeDelay = m.timing.demodulatorDelay;
  demod.properties.name = "Demodulator";
  m.elements[pid_element::kDemodulator] = std::move(demod);
  m.sumTimeConstants += s.demodTimeConstant;
  dominanceTest(m, s.demodTimeConstant, s.demodOrder);
}

// PID with its derivative filter, sampled at the PID rate.
void addPidElement(PidLoopModel& m) {
  const PidAdvisorSettings& s = m.settings;
  const double tf = std::max(1.0 / (kTwoPi * m.timing.derivativeLimitBandwidth), s.dLimitTimeConstant);
  m.elements[pid_element::kPid] = element({s.p * tf + s.d, s.p + s.i * tf, s.i}, {tf, 1.0, 0.0}, 0.5 / s.rate, "PID");
}

// The output element by the output's signal type.
void addOutputElement(PidLoopModel& m) {
  const PidDeviceRecord& timing = m.timing;
  const PidAdvisorSettings& s = m.settings;
  const std::int32_t kOut = timing.getOutputSignalType(s.pidOutputIndex);
  const double h = static_cast<double>(s.demodHarmonic);
  switch (kOut) {
    case 0:
    case 4: m.elements[pid_element::kOutput] = element({1.0}, {1.0}, timing.outputDelay, "Output"); break;
    case 1:
      m.elements[pid_element::kOutput] = element({h}, {1.0}, timing.outputDelay + timing.outputExtraDelay, "Output");
      break;
    case 2: {
      const double sign = (s.pidInputIndex == 3 && s.sameChannel) ? -1.0 : 1.0;
      m.elements[pid_element::kOutput] =
          element({h * sign}, {1.0}, timing.outputDelay + timing.outputExtraDelay, "Output");
      break;
    }
    case 3:
      m.elements[pid_element::kOutput] = secondOrderLowPass(kTwoPi * timing.filteredOutputBandwidth, kInputDamping,
                                                            timing.filteredOutputDelay, "Output");
      break;
    default: m.elements[pid_element::kOutput] = element({1.0}, {1.0}, 0.0, "Output"); break;
  }
}

// The device under test by its model; a resonator without a centre
// frequency gets the smallest one.
void addDutElement(PidLoopModel& m) {
  PidAdvisorSettings& s = m.settings;
  const double slope = m.timing.negativePhaseSlope ? -360.0 : 360.0;
  const double g = s.dutGain;
  const double delay = s.dutDelay;
  TransferFn& dut = m.elements[pid_element::kDut];
  switch (s.dutSource) {
    case 0: dut = element({g}, {1.0}, delay, "DUT"); break;
    case 1: {
      const double tau = 1.0 / (kTwoPi * s.dutBandwidth);
      dut = element({g}, {tau, 1.0}, delay, "DUT");
      m.sumTimeConstants += tau;
      dominanceTest(m, tau, 1);
      break;
    }
    case 2: {
      const double omega = kTwoPi * s.dutBandwidth;
      dut = element({g * omega * omega}, {1.0, 2.0 * s.dutDamping * omega, omega * omega}, delay, "DUT");
      m.sumTimeConstants += 1.0 / omega;
      dominanceTest(m, 1.0 / omega, 2);
      break;
    }
    case 3: {
      const double tau = s.dutQ / (std::numbers::pi * s.dutCenterFrequency);
      dut = element({slope * tau}, {tau, 1.0}, delay, "DUT");
      m.sumTimeConstants += tau;
      dominanceTest(m, tau, 1);
      break;
    }
    case 4:
      dut = element({slope}, {1.0, 0.0}, delay, "DUT");
      m.integratorCount += 1;
      break;
    case 5: {
      const double tau = 1.0 / (kTwoPi * s.dutBandwidth);
      dut = element({360.0 * g}, {tau, 1.0, 0.0}, delay, "DUT");
      m.integratorCount += 1;
      break;
    }
    case 6: {
      if (s.dutCenterFrequency <= 0.0) s.dutCenterFrequency = kResonatorMinCenter;
      const double tau = s.dutQ / (std::numbers::pi * s.dutCenterFrequency);
      dut = element({g}, {tau, 1.0}, delay, "DUT");
      m.sumTimeConstants += tau;
      dominanceTest(m, tau, 1);
      break;
    }
    default: dut = element({1.0}, {1.0}, delay, "DUT"); break;
  }
}

}  // namespace

PidLoopModel buildLoopModel(const PidDeviceRecord& timing, const PidAdvisorSettings& settings) {
  PidLoopModel m;
  m.timing = timing;
  m.settings = settings;
  m.sumTimeConstants = 0.0;
  m.dominantTimeConstant = 1.0 / (kTwoPi * timing.clockFrequency);
  m.dominantOrder = 1;
  m.integratorCount = 0;
  const std::int32_t inputType = timing.getInputSignalType(m.settings.pidInputIndex);
  addInputElement(m, inputType);
  addDemodulatorElement(m, inputType);
  addPidElement(m);
  addOutputElement(m);
  addDutElement(m);
  return m;
}

TransferFn forwardPath(const PidLoopModel& model, bool wholeLoop) {
  const auto [a, b] = pathEnds(model, wholeLoop);
  checkEnds(a, b);
  const std::size_t last = a < b ? b : b + pid_element::kCount;
  return pathProduct(model, a + 1, last);
}

TransferFn feedbackPath(const PidLoopModel& model, bool wholeLoop) {
  const auto [a, b] = pathEnds(model, wholeLoop);
  checkEnds(a, b);
  const std::size_t first = a < b ? b + 1 : b + 1 + pid_element::kCount;
  return pathProduct(model, first, a + pid_element::kCount);
}

PidFitTarget buildFitTarget(const PidDeviceRecord& timing, const PidAdvisorSettings& settings,
                            const std::atomic<bool>* interruptFlag, bool wholeLoop) {
  PidFitTarget target;
  target.timing = timing;
  target.settings = settings;
  target.interruptFlag = interruptFlag;
  target.wholeLoop = wholeLoop;
  target.fitStart = 0.0;
  target.fitStop = 60.0;
  target.fitPoints = kFitPoints;

  const PidLoopModel m = buildLoopModel(target.timing, target.settings);
  const TransferFn forward = forwardPath(m, wholeLoop);
  const TransferFn feedback = feedbackPath(m, wholeLoop);
  target.loopDelay = forward.properties.timeDelay + feedback.properties.timeDelay;

  const double targetBw = target.settings.targetBandwidth;
  const std::int64_t e = m.dominantOrder;
  const std::int64_t c = m.integratorCount;
  double tTarget = 0.0;
  std::int64_t g = 1;
  if (targetBw == std::numeric_limits<double>::infinity() || targetBw == 0.0) {
    tTarget = m.sumTimeConstants;
  } else {
    const double fDom = bandwidthOfOrder(e, m.dominantTimeConstant);
    LogRecord(logging::status) << "Target BW: " << targetBw << ", dominant: " << fDom << ", order: " << e;
    target.settings.effectiveTargetBandwidth = targetBw;
    if (targetBw > 100.0 * fDom) {
      LogRecord(logging::warning) << "Reducing target BW to " << 100.0 * fDom
                                  << " Hz because it is too far above dominant BW in the system.";
      target.settings.effectiveTargetBandwidth = 100.0 * fDom;
    }
    g = c + (targetBw < 2.1 * fDom ? 1 : e);
    LogRecord(logging::status) << "Using PID fit with dominant order " << g << ".";
    tTarget = bandwidthOfOrder(std::min<std::int64_t>(g, 8),
                               kTargetBandwidthMargin * target.settings.effectiveTargetBandwidth);
  }

  const std::int64_t source = target.settings.dutSource;
  double window = std::max(m.sumTimeConstants, tTarget);
  if (source == 1 || source == 3 || source == 6) window = std::max(m.sumTimeConstants / 100.0, tTarget);
  target.fitStart = 2.0 * target.loopDelay;
  target.fitStop = std::max(20.0 * (window + target.loopDelay) + 2.0 * target.loopDelay, kMinFitWindow);

  if (tTarget > 0.0 && target.loopDelay >= 0.0) {
    TransferFn shape({1.0}, {tTarget, 1.0}, TransferFnProperties{});
    shape.pow(static_cast<std::uint64_t>(std::max<std::int64_t>(0, g)));
    target.targetStep = control::tf2ss(shape).integrate(
        target.fitPoints, interruptFlag, target.fitStart - target.loopDelay, target.fitStop - target.loopDelay, 0.0);
    if (c == 1) {
      // An integrating device settles from above: a slight overshoot at the
      // start keeps the fit from preferring a sluggish approach.
      const double n = static_cast<double>(target.targetStep.size());
      for (std::size_t i = 0; i < target.targetStep.size(); ++i) {
        target.targetStep[i].second *= 1.0 + kIntegratorRamp * (n - static_cast<double>(i)) / n;
      }
    }
  } else {
    target.targetStep.reserve(target.fitPoints);
    for (std::uint64_t i = 0; i < target.fitPoints; ++i) {
      const double t = target.fitStart + static_cast<double>(i) * (target.fitStop - target.fitStart) /
                                             static_cast<double>(target.fitPoints + 1);
      target.targetStep.emplace_back(t, 1.0);
    }
  }
  return target;
}

void estimateInitialGains(PidFitTarget& target) {
  PidAdvisorSettings trial = target.settings;
  trial.p = 1.0;
  trial.i = 0.0;
  trial.d = 0.0;
  trial.dLimitTimeConstant = 0.0;
  const PidLoopModel model = buildLoopModel(target.timing, trial);
  const TransferFn open = forwardPath(model, target.wholeLoop);
  const double ft = target.settings.effectiveTargetBandwidth;
  const control::BodeResponse response = control::bode(open, {ft}, 1);
  const double k = control::tf2zpk(open).gain;
  const double mag = response.magnitude.at(0);
  if (mag != 0.0 && ft != 0.0) {
    const double p0 = (k < 0.0 ? -kInitialLoopGain : kInitialLoopGain) / mag;
    target.settings.p = p0;
    if (target.settings.mode & pid_mode::kI) target.settings.i = 2.0 * p0 * ft;
    if (target.settings.mode & pid_mode::kD) target.settings.d = kInitialDFactor * p0 / ft;
  }
}

}  // namespace vantrel
