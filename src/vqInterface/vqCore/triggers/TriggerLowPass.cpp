#include "vqInterface/vqCore/triggers/TriggerLowPass.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "logging/Logging.hpp"
#include "utils/NumericConversion.hpp"

namespace vantrel {

namespace {

constexpr double kMaxNormalisedCutoff = 0.8;  // of the Nyquist frequency of the spacing
constexpr char kCutoffClampWarning[] =
    "Bandwidth should be smaller than the 0.8 * Nyquist frequency to avoid instabilities.Will clamp the value.";

}  // namespace

bool TriggerLowPass::step(std::uint64_t ts, double x) {
  decimationPhase_ = decimationPhase_ + 1 < decimation_ ? decimationPhase_ + 1 : 0;

  const double bandwidth = *bandwidth_;
  if (!(bandwidth > 0.0)) {  // pass-through (a NaN bandwidth too)
    shift(x, x);
    sampleCount_ = 0;
    return true;
  }
  if (bandwidth != activeBandwidth_) {
    sampleCount_ = 0;
    activeBandwidth_ = bandwidth;
  }

  const std::uint64_t delta = ts - lastStepTime_;
  // A sample at the previous sample's time (several values of one event) is
  // no evidence of a new spacing; restarting on it would keep such a filter
  // from ever settling. The spacing is then the distance between events.
  if (delta != 0) {
    lastStepTime_ = ts;
    const std::int64_t deviation = static_cast<std::int64_t>(spacing_ - delta);
    if (deviation >= spacingTolerance_ || deviation <= -spacingTolerance_) {
      spacing_ = delta;
      sampleCount_ = 0;
      return false;
    }
  }

  if (sampleCount_ == warmupCount_) {
    updateCoefficients();
    ++sampleCount_;
    shift(x, x);  // the output restarts from the input
    return false;
  }
  const bool valid = sampleCount_ > settleCount_;
  if (!valid) ++sampleCount_;
  const double y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
  shift(x, y);
  return valid;
}

void TriggerLowPass::passThrough(std::uint64_t n, double beforeLast, double last) noexcept {
  if (n == 0) return;
  // The first step wraps a phase left beyond a smaller decimation; the
  // others count on modulo the decimation.
  decimationPhase_ = decimationPhase_ + 1 < decimation_ ? decimationPhase_ + 1 : 0;
  decimationPhase_ = (decimationPhase_ + (n - 1)) % decimation_;
  if (n > 1) shift(beforeLast, beforeLast);
  shift(last, last);
  sampleCount_ = 0;
}

void TriggerLowPass::updateCoefficients() {
  const double bandwidth = *bandwidth_;
  if (!(bandwidth > 0.0)) {
    decimation_ = 1;
    return;
  }
  double m = bandwidth * 2.0 * static_cast<double>(spacing_) * timebase_;
  if (m >= kMaxNormalisedCutoff) {
    LogRecord(logging::warning) << kCutoffClampWarning;
    m = kMaxNormalisedCutoff;
  }
  if (m > 0.0) {
    inverseCutoff_ = utils::truncateSaturating<std::uint64_t>(1.0 / m);
    const double k = std::tan(m * std::numbers::pi / 2.0);
    const double f = 2.0 / (2.0 * k);
    const double d = f * f + std::numbers::sqrt2 * f + 1.0;
    b0_ = 1.0 / d;
    b1_ = 2.0 / d;
    b2_ = 1.0 / d;
    a0_ = 1.0;
    a1_ = 2.0 * (1.0 - f * f) / d;
    a2_ = (f * f - std::numbers::sqrt2 * f + 1.0) / d;
  }
  settleCount_ = std::max({warmupCount_, std::uint64_t{5}, inverseCutoff_});
  // Only when m > 0: a zero spacing (or cutoff) keeps the last decimation.
  if (m > 0.0) decimation_ = std::max<std::uint64_t>(utils::truncateSaturating<std::uint64_t>(0.25 / m), 1);
}

}  // namespace vantrel
