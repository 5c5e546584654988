/*
 * Runs the per-sample steps that trigger evaluators share: reading the input value, finding
 * crossings, holding triggers back and measuring a level. A crossing step first waits out the
 * arming delay, then compares the sign of the difference with that of the previous sample, and
 * hands a hit to fireCrossing, which applies the holdoff and sets the trigger time. The caller
 * passes in the crossing state, while the holdoff, arming and level state belongs to the object.
 * Samples must come in time order, since time spans are unsigned tick differences.
 */
#include "vqInterface/vqCore/triggers/vqTrigger.hpp"

#include <cmath>

#include "api/common/VQException.hpp"
#include "utils/NumericConversion.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/triggers/TriggerSources.hpp"

namespace vantrel {

namespace {

constexpr double kLevelWindowSeconds = 0.1;
constexpr char kIllegalDemodSource[] = "Illegal source for demodulator trigger.";
constexpr char kIllegalImpedanceSource[] = "Illegal source for impedance trigger.";
constexpr char kIllegalAuxInSource[] = "Illegal source for auxin trigger.";

}  // namespace

void vqTrigger::evaluate(const VQEvent&, TriggerQueue&, std::uint64_t, std::uint64_t) {}

// Fractions of a tick are cut off: 0.0025 s at a timebase of 0.001 s gives 2.
std::int64_t vqTrigger::ticks(double seconds) const noexcept {
  return utils::truncateSaturating<std::int64_t>(seconds / timebase_);
}

// True once per result: collecting it resets the sample count, so the next accumulateLevel call
// opens a new window.
bool vqTrigger::levelFound() noexcept {
  if (!levelReady_ || !settings_->findLevel) return false;
  levelReady_ = false;
  levelSampleCount_ = 0;
  return true;
}

void vqTrigger::takeLowpass(std::vector<CoreDouble>& out) {
  out.insert(out.end(), lowpass_.begin(), lowpass_.end());
  lowpass_.clear();
}

void vqTrigger::storeLowpass(std::uint64_t ts, double value) {
  // A full store drops its older half at once, so the erase is not repeated at every sample.
  if (lowpass_.size() >= kMaxLowpassSamples) {
    lowpass_.erase(lowpass_.begin(), lowpass_.begin() + static_cast<std::ptrdiff_t>(kMaxLowpassSamples / 2));
  }
  lowpass_.emplace_back(ts, value);
}

// A negative delay holds triggers back for that long after the first sample, so that samples cover
// the pre-trigger span. A sample exactly at the release time is still held back.
bool vqTrigger::isArmingDelayed(std::uint64_t ts) {
  if (!armingPending_) return false;
  if (armingFirstSample_) {
    armingFirstSample_ = false;
    if (settings_->delay < 0.0) {
      armingRelease_ = ts + static_cast<std::uint64_t>(ticks(-settings_->delay));
      return true;
    }
    armingPending_ = false;
    return false;
  }
  if (static_cast<std::int64_t>(ts - armingRelease_) <= 0) return true;
  armingPending_ = false;
  return false;
}

// Both the count and the time must be met. With a holdoffCount of 2, the callers count two
// suppressed candidates and the third passes if the time has run out too.
bool vqTrigger::holdoffExpired(std::uint64_t ts) const {
  if (!holdoffActive_) return true;
  if (holdoffCounter_ < settings_->holdoffCount) return false;
  // Compared unsigned: a negative holdoff time is never exceeded.
  return ts - lastTriggerTime_ > static_cast<std::uint64_t>(ticks(settings_->holdoffTime));
}

bool vqTrigger::acceptCandidate(std::uint64_t ts) {
  if (!holdoffExpired(ts)) {
    ++holdoffCounter_;
    return false;
  }
  holdoffActive_ = true;
  holdoffCounter_ = 0;
  lastTriggerTime_ = ts;
  return true;
}

void vqTrigger::accumulateLevel(std::uint64_t ts, double v) {
  if (levelSampleCount_ == 0) {
    levelMin_ = levelMax_ = v;
    levelWindowStart_ = ts;
    levelWindowTicks_ = static_cast<std::uint64_t>(std::max<std::int64_t>(ticks(kLevelWindowSeconds), 0));
    levelSampleCount_ = 1;
    return;
  }
  if (v < levelMin_) levelMin_ = v;
  if (v > levelMax_) levelMax_ = v;
  // Extremes of -1 and 3 give level 1 and a hysteresis of 0.4 for a single edge, 0.8 otherwise.
  // Later samples refresh the result until levelFound collects it.
  if (ts - levelWindowStart_ > levelWindowTicks_) {
    const std::uint64_t edge = settings_->edge;
    const bool oneEdge = edge == trigger_edge::kRising || edge == trigger_edge::kFalling;
    hysteresisResult_ = (levelMax_ - levelMin_) * (oneEdge ? 0.1 : 0.2);
    const auto type = static_cast<TriggerType>(settings_->type);
    // The tracking triggers compare against a moving baseline: their level is 0.
    levelResult_ =
        type == TriggerType::TrackingEdge || type == TriggerType::TrackingPulse ? 0.0 : (levelMin_ + levelMax_) * 0.5;
    levelReady_ = true;
  }
  ++levelSampleCount_;
}

bool vqTrigger::fireCrossing(const EdgeDetectorState& s, std::uint64_t ts, double d) {
  if (!holdoffExpired(ts)) {
    ++holdoffCounter_;
    return false;
  }
  std::uint64_t time = ts;
  if (s.interpolate && d - s.previousDiff != 0.0) {
    // Zero crossing of the difference, between the two samples.
    const double back = static_cast<double>(ts - s.previousTimestamp) * s.previousDiff / (d - s.previousDiff);
    time = s.previousTimestamp - static_cast<std::uint64_t>(utils::truncateSaturating<std::int64_t>(back));
  }
  holdoffActive_ = true;
  holdoffCounter_ = 0;
  lastTriggerTime_ = time;
  return true;
}

bool vqTrigger::detectEdgeStep(EdgeDetectorState& s, std::uint64_t ts, double d, double value) {
  return detectCrossing(s, ts, d, value, false);
}

bool vqTrigger::detectPulseStep(EdgeDetectorState& s, std::uint64_t ts, double d, double value) {
  return detectCrossing(s, ts, d, value, true);
}

bool vqTrigger::detectCrossing(EdgeDetectorState& s, std::uint64_t ts, double d, double value, bool pulse) {
  // Nothing is recorded in s during the delay, so a crossing needs a previous sample from after
  // the release.
  if (isArmingDelayed(ts)) return false;
  const TriggerSettings& cfg = *settings_;
  // An edge fires on a crossing in its own direction. A pulse fires on the
  // crossing that ends it: a positive pulse (rising bit) ends falling, a
  // negative one rising, and only when its width, measured from the sample
  // that entered the side, fits.
  const std::uint64_t risingCrossingBit = pulse ? trigger_edge::kFalling : trigger_edge::kRising;
  const std::uint64_t fallingCrossingBit = pulse ? trigger_edge::kRising : trigger_edge::kFalling;
  bool widthFits = true;
  if (pulse) {
    // Must be taken before the branches below restart sideSince. It uses sample times, not the
    // interpolated crossing.
    const double width = static_cast<double>(ts - s.sideSince) * timebase_;
    widthFits = width > cfg.pulseMin && width <= cfg.pulseMax;
  }
  bool fired = false;
  // A hit is the change of sign, but the side flips only at the arm level. With the rising bit
  // alone and a hysteresis of 0.1, a rise to 0.05 turns the side high, a dip to -0.05 leaves it
  // high, and only a dip to -0.1 allows the next trigger.
  if (d > 0.0 && !s.high) {
    // Accepting a previous difference of 0 keeps the sequence -1, 0, 1 from being missed; it fires
    // at the third sample.
    if (s.hasPrevious && s.previousDiff <= 0.0 && s.sideKnown && (cfg.edge & risingCrossingBit) != 0 && widthFits) {
      fired = fireCrossing(s, ts, d);
    }
    if (d >= cfg.fallingArmLevel) {
      s.sideSince = ts;
      s.sideKnown = true;
      s.high = true;
    }
  } else if (d < 0.0 && s.high) {
    if (s.hasPrevious && s.previousDiff >= 0.0 && s.sideKnown && (cfg.edge & fallingCrossingBit) != 0 && widthFits) {
      fired = fireCrossing(s, ts, d);
    }
    if (d <= cfg.risingArmLevel) {
      s.sideSince = ts;
      s.sideKnown = true;
      s.high = false;
    }
  } else if (!s.sideKnown) {
    // First classification; sideSince stays (a first pulse counts from 0).
    if (d <= cfg.risingArmLevel) {
      s.sideKnown = true;
      s.high = false;
    } else if (d >= cfg.fallingArmLevel) {
      s.sideKnown = true;
      s.high = true;
    }
  }
  s.hasPrevious = true;
  s.previousDiff = d;
  s.previousValue = value;
  s.previousTimestamp = ts;
  return fired;
}

// Throws for a source without a reader, such as 254, which means the trigger bits.
double vqTrigger::getDemodSampleValue(const CoreDemodSample& sample) const {
  double v = 0.0;
  if (!trigger_detail::sourceValue(settings_->source, sample, v)) VQ_THROW(VQAPIException(kIllegalDemodSource));
  return v;
}

// Unlike demodulator samples, these have no source 8.
double vqTrigger::getImpedanceSampleValue(const CoreImpedanceSample& sample) const {
  double v = 0.0;
  if (!trigger_detail::sourceValue(settings_->source, sample, v)) VQ_THROW(VQAPIException(kIllegalImpedanceSource));
  return v;
}

// Only sources 6 and 7 exist here.
double vqTrigger::getAuxInSampleValue(const CoreAuxInSample& sample) const {
  double v = 0.0;
  if (!trigger_detail::sourceValue(settings_->source, sample, v)) VQ_THROW(VQAPIException(kIllegalAuxInSource));
  return v;
}

}  // namespace vantrel
