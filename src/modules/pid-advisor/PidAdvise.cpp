/*
 * Turns advisor settings and a device record into a PID rate, a demodulator time constant, fitted
 * gains and a loop response with margins and plot data. The fit and the response each build their
 * own model from the settings, so fitted gains reach the response only after
 * applyFittedCoefficients has written them back. The response takes its bandwidth and margins from
 * a loop with approximated dead time, then uses that bandwidth to choose the plot grids. Nothing
 * is stored between calls.
 */
#include "modules/pid-advisor/PidAdvise.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"
#include "modules/common/math/DemodulatorFilter.hpp"
#include "modules/pid-advisor/PllRegisterRounding.hpp"
#include "utils/AsciiText.hpp"
#include "vqControlSystems/StabilityMargins.hpp"
#include "vqControlSystems/StateSpace.hpp"

namespace vantrel {
namespace {

constexpr double kAdviseTwoPi = 2.0 * std::numbers::pi;
constexpr double kRateStepBandwidth = 10000.0;
constexpr std::int64_t kMaxRateHalvings = 7;
constexpr double kDemodBandwidthFactor = 5.0;
constexpr double kPllMarginThreshold = 45.0;
constexpr double kPidMarginThreshold = 60.0;
constexpr std::int64_t kInternalPllSource = 4;
constexpr double kDefaultMinFrequency = 0.01;
constexpr double kDefaultTimeScale = 10.0;
constexpr double kMaxTimeScale = 60.0;
constexpr double kMinTimeWindow = 3e-5;
constexpr double kEqualRangeStretch = 1.1;
constexpr double kAdviseInf = std::numeric_limits<double>::infinity();

}  // namespace

bool isPllType(const std::string& pidType) { return equalsIgnoreAsciiCase(pidType, "pll"); }

double advisedPidRate(const PidDeviceRecord& record, double targetBandwidth) {
  // The module itself substitutes this type name when a TQ2 device is used with pid/type "pll".
  if (equalsIgnoreAsciiCase(record.deviceType, "TQ2KLL")) return record.maxPidRate;
  // Rounding the halvings down keeps the rate at or above 1e4 times the target where maxPidRate
  // allows it. With 14.06 MHz and a 100 Hz target the ratio is 14.06, log2 is about 3.8, k is 3
  // and the rate 1.7575 MHz. A target too high for the device gives a negative k, clamped to 0.
  const double halvings =
      std::floor(std::log(record.maxPidRate / (kRateStepBandwidth * targetBandwidth)) / std::log(2.0));
  // NaN (a NaN target) takes the lowest rate step like a zero target's +inf.
  const double k = std::isnan(halvings) ? 0.0 : std::clamp(halvings, 0.0, static_cast<double>(kMaxRateHalvings));
  return record.maxPidRate / std::exp2(k);
}

double advisedDemodTimeConstant(std::int64_t order, double minTimeConstant, double targetBandwidth) {
  const DemodulatorFilter filter(static_cast<std::uint64_t>(order));
  const double fMax = filter.tcToBandwidth3dB(minTimeConstant);
  // The cap at fMax keeps the returned time constant from falling below minTimeConstant. A 1 kHz
  // target asks for 5 kHz unless fMax is lower.
  const double f = targetBandwidth == kAdviseInf ? fMax : std::min(kDemodBandwidthFactor * targetBandwidth, fMax);
  return filter.bandwidth3dBToTc(f);
}

PidFitResult fitCoefficients(const PidDeviceRecord& record, const PidAdvisorSettings& settings,
                             const std::atomic<bool>* interruptFlag, bool estimate, const SearchProgress& progress,
                             std::uint64_t maxIterations) {
  PidFitTarget target = buildFitTarget(record, settings, interruptFlag, true);
  const PidAdvisorSettings& s = settings;
  // A selected gain of exactly 0 forces the estimate even if the caller wants to continue from the
  // present gains; a zero in an unselected term does not count.
  if (estimate || ((s.mode & pid_mode::kP) && s.p == 0.0) || ((s.mode & pid_mode::kI) && s.i == 0.0) ||
      ((s.mode & pid_mode::kD) && s.d == 0.0)) {
    estimateInitialGains(target);
  }
  const SearchVector x0 = packCoefficients(target);
  // The cost function works on this copy, so target keeps the gains x0 was packed from.
  PidFitTarget work = target;
  PidFitResult result;
  std::vector<SearchVector> simplex;
  result.coefficients = simplexMinimize(
      x0,
      [&](const SearchVector& x) {
        ++result.costEvaluations;
        return modelFitCost(work, x);
      },
      simplex, maxIterations, progress, kSimplexTolerance);
  return result;
}

void applyFittedCoefficients(PidAdvisorSettings& settings, const PidDeviceRecord& record, const SearchVector& x) {
  const bool pll = isPllType(settings.pidType);
  double p = settings.p;
  double i = settings.i;
  double d = settings.d;
  double dLimit = settings.dLimitTimeConstant;
  unpackCoefficients(settings.mode, x, p, i, d, dLimit);
  // Values are written back only for set mode bits, so an unselected coefficient keeps its setting
  // whatever the locals hold.
  if (settings.mode & pid_mode::kP) settings.p = pll ? roundPllP(p) : p;
  if (settings.mode & pid_mode::kI) settings.i = pll ? roundPllI(i) : i;
  if (settings.mode & pid_mode::kD) settings.d = pll ? roundPllD(d) : d;
  if (settings.mode & pid_mode::kDLimit) settings.dLimitTimeConstant = clampDerivativeLimit(dLimit, record.maxPidRate);
}

PidDisplayGrids displayGrids(const PidAdvisorSettings& settings, double lastBandwidth, double clockFrequency,
                             double loopDelay, double sumTimeConstants) {
  double fMin = 0.0;
  double fMax = 0.0;
  double tStart = 0.0;
  double tStop = 0.0;
  if (settings.advancedMode) {
    fMin = std::min(settings.freqStart, settings.freqStop);
    fMax = std::max(settings.freqStart, settings.freqStop);
    // Equal ends would make a grid of one repeated frequency; 100 Hz twice becomes 100 to 110 Hz.
    if (fMin == fMax) fMax = kEqualRangeStretch * fMin;
    tStart = std::min(settings.timeStart, settings.timeStop);
    tStop = std::max(settings.timeStart, settings.timeStop);
    if (tStart == tStop) tStop = kEqualRangeStretch * tStart;
  } else {
    double timeScale = kDefaultTimeScale;
    // Without a usable bandwidth the plot runs from 0.01 Hz to the clock frequency, and the
    // division by lastBandwidth below is avoided.
    if (!std::isfinite(lastBandwidth) || lastBandwidth == 0.0) {
      fMax = clockFrequency;
      fMin = kDefaultMinFrequency;
    } else {
      // The plot covers five decades ending at 100 times the bandwidth, or at the clock frequency
      // if that is lower: 1 kHz gives 1 Hz to 100 kHz.
      fMax = 100.0 * std::min(lastBandwidth, clockFrequency / 100.0);
      fMin = fMax / 1e5;
      timeScale = 1.0 / (kAdviseTwoPi * lastBandwidth);
    }
    tStart = 0.0;
    // The window is 20 time scales plus 22 loop delays, at least 30 µs. A 1 kHz bandwidth has a
    // scale of 159 µs, so without delay and with small time constants it ends near 3.2 ms.
    tStop = std::max(
        20.0 * (std::min(std::max(sumTimeConstants / 100.0, timeScale), kMaxTimeScale) + loopDelay) + 2.0 * loopDelay,
        kMinTimeWindow);
  }
  PidDisplayGrids grids;
  // logspace is given exponents, so fMin has to be above 0.
  grids.frequencies = control::logspace(kPidFrequencyPoints, std::log10(fMin), std::log10(fMax));
  grids.times = control::linspace(kPidTimePoints, tStart, tStop);
  return grids;
}

PidLoopResponse calculateLoopResponse(const PidDeviceRecord& record, const PidAdvisorSettings& settings,
                                      const std::atomic<bool>* interruptFlag) {
  PidLoopResponse r;
  const PidLoopModel model = buildLoopModel(record, settings);

  const control::TransferFn open = control::pade(forwardPath(model, true));
  const control::TransferFn closedWhole = open.feedback(control::pade(feedbackPath(model, true)), -1.0);
  r.closedLoopBandwidth = control::bandwidth(closedWhole, 1, interruptFlag);

  const control::StabilityMargins margins = control::stabilityMargins(open, interruptFlag);
  // A search ended by the flag leaves crossings out: no result from it.
  if (interruptFlag != nullptr && interruptFlag->load()) VQ_THROW(VQInterruptException());
  if (margins.phaseMargins.empty()) {
    r.phaseMargin = 0.0;
    r.phaseMarginFrequency = 0.0;
    r.stable = false;
    LogRecord(logging::status) << "No margins.";
  } else {
    r.hasMargins = true;
    r.phaseMarginThreshold = settings.dutSource == kInternalPllSource ? kPllMarginThreshold : kPidMarginThreshold;
    // Margin and frequency both come from the last list entry, so they describe the same crossing.
    // A margin of 50 degrees passes the 45 degree threshold of source 4 but fails the 60 degrees
    // used otherwise.
    r.phaseMargin = margins.phaseMargins.back();
    r.phaseMarginFrequency = margins.gainCrossoverFrequencies.back() / kAdviseTwoPi;
    r.stable = (r.phaseMargin == kAdviseInf || r.phaseMargin >= r.phaseMarginThreshold) && margins.stable;
  }

  const control::TransferFn forward = forwardPath(model, false);
  const control::TransferFn feedback = feedbackPath(model, false);
  const double delay = forward.properties.timeDelay + feedback.properties.timeDelay;
  const double scale = 100.0 * delay;
  // Exact dead time is kept while the delay is small against the loop. A 1 µs delay gives a scale
  // of 1e-4 s, so targets below 10 kHz keep it; above that it stays only if the time constants sum
  // to more than 1e-4 s.
  const bool keepDeadTime = scale == 0.0 || model.sumTimeConstants > scale || 1.0 / scale > settings.targetBandwidth;
  const control::TransferFn shown =
      settings.closedLoop != 0 ? (keepDeadTime ? forward.feedback(feedback, -1.0)
                                               : control::pade(forward).feedback(control::pade(feedback), -1.0))
                               : control::pade(forward);

  r.targetFail = settings.targetBandwidth != kAdviseInf && settings.targetBandwidth > r.closedLoopBandwidth;
  // The grids depend on the bandwidth found above, so this has to follow it.
  r.grids = displayGrids(settings, r.closedLoopBandwidth, record.clockFrequency, delay, model.sumTimeConstants);
  r.frequencyResponse = control::freqresp(shown, r.grids.frequencies, 1);
  r.stepResponse = control::tf2ss(shown).integrate(r.grids.times.size(), interruptFlag, r.grids.times.front(),
                                                   r.grids.times.back(), 0.0);
  return r;
}

}  // namespace vantrel
