// Software triggers: an evaluator turns the streamed samples of one device
// node into trigger records (device timestamps at which a trigger condition
// was met). vqTrigger is the base of every evaluator and, used as it is, the
// evaluator of paths that have none: its evaluation does nothing. It holds
// what all evaluators share: delayed arming, holdoff, the level search, the
// low-pass samples kept for the module, and the selection of a detector
// input from a sample by the settings' source.
//
// Evaluators are used on their module's thread only and take no locks; the
// settings record is the module's and must outlive them.
#pragma once

#include <cstdint>
#include <vector>

#include "vqInterface/vqCore/node/CoreScalars.hpp"
#include "vqInterface/vqCore/triggers/TriggerSettings.hpp"

namespace vantrel {

struct VQEvent;
struct CoreDemodSample;
struct CoreAuxInSample;
struct CoreImpedanceSample;

// The detector state shared by the edge and pulse detectors, and their steps.
// Hysteresis: the signal must have been at or beyond an arm level on the
// other side before a crossing of the level counts.
struct EdgeDetectorState {
  bool hasPrevious = false;
  double previousDiff = 0.0;
  double previousValue = 0.0;
  std::uint64_t previousTimestamp = 0;
  bool sideKnown = false;
  bool high = false;            // last classified above the level
  std::uint64_t sideSince = 0;  // pulse detector: when the current side was entered
  bool interpolate = true;      // false in the exact grid mode
};

class vqTrigger {
 public:
  // timebase: seconds per device tick of the trigger node's device.
  vqTrigger(TriggerSettings& settings, double timebase) noexcept : timebase_(timebase), settings_(&settings) {}
  virtual ~vqTrigger() = default;
  vqTrigger(const vqTrigger&) = delete;
  vqTrigger& operator=(const vqTrigger&) = delete;

  // Examines the event's samples in payload order and appends accepted
  // triggers to the queue. maxTriggers bounds the queue unless the settings
  // are endless; eventTimestamp stamps the samples of payloads without
  // timestamps of their own. A sample whose source the payload does not have
  // raises VQAPIException at the first sample (earlier records stay).
  virtual void evaluate(const VQEvent& event, TriggerQueue& queue, std::uint64_t maxTriggers,
                        std::uint64_t eventTimestamp);

  // True once after a level search finished while findLevel is still set;
  // then a new request starts a new search.
  bool levelFound() noexcept;
  double foundLevel() const noexcept { return levelResult_; }
  double foundHysteresis() const noexcept { return hysteresisResult_; }
  // Appends the buffered low-pass samples, oldest first, and empties the buffer.
  void takeLowpass(std::vector<CoreDouble>& out);
  // The buffered low-pass samples (timestamp, filter output).
  const std::vector<CoreDouble>& lowpass() const noexcept { return lowpass_; }

  // The detector input of a sample by the settings' source; a source the
  // payload lacks raises VQAPIException "Illegal source for ... trigger.".
  double getDemodSampleValue(const CoreDemodSample& sample) const;
  double getAuxInSampleValue(const CoreAuxInSample& sample) const;
  double getImpedanceSampleValue(const CoreImpedanceSample& sample) const;

  // Most low-pass samples held between two takes; beyond it the oldest half
  // is dropped, so a buffer nobody takes cannot grow without end.
  static constexpr std::size_t kMaxLowpassSamples = std::size_t{1} << 20;

 protected:
  const TriggerSettings& settings() const noexcept { return *settings_; }
  double timebase() const noexcept { return timebase_; }

  // Delayed arming: true while samples must not fire (a negative delay holds
  // the first trigger back by |delay| after the first sample examined).
  bool isArmingDelayed(std::uint64_t ts);
  // Delayed arming is over for good: isArmingDelayed is false from now on.
  bool armed() const noexcept { return !armingPending_; }
  // Holdoff by count of rejected candidates and by time since the last trigger.
  bool holdoffExpired(std::uint64_t ts) const;
  // A candidate met its condition at ts: accepted with the trigger time ts
  // when holdoff has expired (true), else counted as rejected.
  bool acceptCandidate(std::uint64_t ts);
  // One step of the edge or pulse detector on the difference d from the
  // level (value: the detector input kept as the previous value). True when
  // a trigger was accepted; its (interpolated) time is lastTriggerTime.
  bool detectEdgeStep(EdgeDetectorState& state, std::uint64_t ts, double d, double value);
  bool detectPulseStep(EdgeDetectorState& state, std::uint64_t ts, double d, double value);
  // Whether the edge detector would only note the sample as the previous
  // one (no crossing, no side change) for the difference d: the side is
  // known and d does not leave it. Valid once armed.
  static bool edgeStepIsQuiet(const EdgeDetectorState& state, double d) noexcept {
    return state.sideKnown && (state.high ? !(d < 0.0) : !(d > 0.0));
  }
  // One sample of the level search.
  void accumulateLevel(std::uint64_t ts, double v);
  void storeLowpass(std::uint64_t ts, double value);
  std::uint64_t lastTriggerTime() const noexcept { return lastTriggerTime_; }
  // Unless endless: the queue may take another record (at most maxTriggers + 1 in all).
  bool queueTakesFiltered(const TriggerQueue& queue, std::uint64_t maxTriggers) const noexcept {
    return settings_->endless || queue.size() <= maxTriggers;
  }
  // Unless endless: the event's examination ends once the queue is full.
  bool queueFull(const TriggerQueue& queue, std::uint64_t maxTriggers) const noexcept {
    return !settings_->endless && queue.size() >= maxTriggers;
  }
  // The unfiltered evaluation (digital, hardware, change, event count): an
  // event without samples changes nothing; a level search completes at once
  // without examining the event; otherwise detect(ts, sample) runs per
  // sample and each accepted trigger is appended; unless endless, the event
  // ends as soon as the queue holds maxTriggers records. Defined in
  // TriggerEvaluatorsImpl.hpp.
  template <class T, class Detect>
  void evaluateUnfiltered(const VQEvent& event, TriggerQueue& queue, std::uint64_t maxTriggers,
                          std::uint64_t eventTimestamp, Detect&& detect);
  // Seconds as ticks, truncated toward zero, saturating.
  std::int64_t ticks(double seconds) const noexcept;

 private:
  // Holdoff, then the trigger time (the interpolated zero crossing of the
  // difference, or ts) for a crossing whose condition is met.
  bool fireCrossing(const EdgeDetectorState& s, std::uint64_t ts, double d);
  // The edge detector, or with pulse the pulse detector (same hysteresis
  // state machine, opposite crossing, width test).
  bool detectCrossing(EdgeDetectorState& s, std::uint64_t ts, double d, double value, bool pulse);

  bool holdoffActive_ = false;
  std::uint64_t holdoffCounter_ = 0;
  std::uint64_t lastTriggerTime_ = 0;
  bool levelReady_ = false;
  bool armingPending_ = true;
  bool armingFirstSample_ = true;
  std::uint64_t armingRelease_ = 0;
  double levelMin_ = 0.0;
  double levelMax_ = 0.0;
  double levelResult_ = 0.0;
  double hysteresisResult_ = 0.0;
  std::uint64_t levelWindowStart_ = 0;
  std::uint64_t levelWindowTicks_ = 0;
  std::uint64_t levelSampleCount_ = 0;
  std::vector<CoreDouble> lowpass_;
  double timebase_;
  TriggerSettings* settings_;
};

}  // namespace vantrel
