/*
 * Evaluates edge triggers on scope waves and instantiates the other evaluator templates for their
 * payloads. For a wave, the value type selects a byte layout, and each sample then goes either to
 * the level search or to the edge detector. The instantiations pair with the extern declarations
 * in the header, so other sources link to them without seeing the member definitions.
 */
#include <algorithm>

#include "vqInterface/vqCore/triggers/TriggerEvaluatorsImpl.hpp"

namespace vantrel {

namespace {

// Where the scope layouts keep what the trigger reads of a wave: the sample
// interval in seconds, the sample count and the first 16-bit sample.
struct ScopeTriggerLayout {
  // Byte offsets from the start of the payload.
  std::size_t dtOffset;
  std::size_t countOffset;
  std::size_t samplesOffset;
};

constexpr ScopeTriggerLayout kScopeLayoutV1{0, 20, 24};
constexpr ScopeTriggerLayout kScopeLayout{16, 84, 88};
// Same header fields as kScopeLayout, but the samples start 288 bytes later (376 - 88).
constexpr ScopeTriggerLayout kScopeLayoutExtended{16, 84, 376};

}  // namespace

vqAnalogTrigger<CoreScopeWave>::vqAnalogTrigger(TriggerSettings& settings, double timebase)
    : vqTrigger(settings, timebase) {
  // Read once at construction, unlike level and findLevel, which are read again for each sample.
  state_.interpolate = settings.gridMode != kTriggerGridModeExact;
}

void vqAnalogTrigger<CoreScopeWave>::evaluate(const VQEvent& event, TriggerQueue& queue, std::uint64_t maxTriggers,
                                              std::uint64_t) {
  ScopeTriggerLayout layout{};
  switch (static_cast<VqValueType>(event.valueType)) {
    case VqValueType::ScopeWaveV1: layout = kScopeLayoutV1; break;
    case VqValueType::ScopeWave: layout = kScopeLayout; break;
    case VqValueType::ScopeWaveEx: layout = kScopeLayoutExtended; break;
    default: return;
  }
  if (event.count == 0) return;
  // A scope event carries one shot; its samples are read only as far as the
  // event's value area reaches.
  const std::uint8_t* payload = checkedEventValues(event, 1);
  const double dt = trigger_detail::readRecord<double>(payload + layout.dtOffset);
  const std::uint64_t declared = trigger_detail::readRecord<std::uint32_t>(payload + layout.countOffset);
  // Limits the declared count to the 16-bit samples that fit behind the header: with 1000 bytes
  // left, n is at most 500. The check above is given an element size of 1 and does not cover the
  // sample array.
  const std::uint64_t n = std::min<std::uint64_t>(declared, (kVQEventValueAreaSize - layout.samplesOffset) / 2);
  const auto step = static_cast<std::uint64_t>(ticks(dt));
  const std::uint8_t* samples = payload + layout.samplesOffset;
  for (std::uint64_t j = 0; j < n; ++j) {
    // With a step of 4 ticks, samples 0, 1 and 2 are stamped 0, 4 and 8; the event's own timestamp
    // is not used.
    const std::uint64_t ts = j * step;
    const double v = trigger_detail::readRecord<std::int16_t>(samples + j * 2);
    // During a level search the detector state stays untouched and nothing is queued.
    if (settings().findLevel) {
      accumulateLevel(ts, v);
      continue;
    }
    // The detector gets the signed distance from the level as well as the raw value. The record's
    // value is 0 because no trigger word is read from a wave.
    if (detectEdgeStep(state_, ts, v - settings().level, v)) queue.push_back({lastTriggerTime(), 0});
    // Stops within the wave, so the remaining samples never reach the detector.
    if (queueFull(queue, maxTriggers)) return;
  }
}

// vqAnalogTrigger and its pulse and tracking siblings only inherit constructors, so instantiating
// their base is enough.
template class vqFilteredTrigger<double, FilteredDetector::Edge>;
template class vqFilteredTrigger<std::int64_t, FilteredDetector::Edge>;
template class vqFilteredTrigger<CoreDemodSample, FilteredDetector::Edge>;
template class vqFilteredTrigger<CoreAuxInSample, FilteredDetector::Edge>;
template class vqFilteredTrigger<CoreImpedanceSample, FilteredDetector::Edge>;
template class vqFilteredTrigger<CoreDemodSample, FilteredDetector::Pulse>;
template class vqFilteredTrigger<CoreAuxInSample, FilteredDetector::Pulse>;
template class vqFilteredTrigger<CoreImpedanceSample, FilteredDetector::Pulse>;
template class vqFilteredTrigger<CoreDemodSample, FilteredDetector::TrackingEdge>;
template class vqFilteredTrigger<CoreAuxInSample, FilteredDetector::TrackingEdge>;
template class vqFilteredTrigger<CoreImpedanceSample, FilteredDetector::TrackingEdge>;
template class vqFilteredTrigger<CoreDemodSample, FilteredDetector::TrackingPulse>;
template class vqFilteredTrigger<CoreAuxInSample, FilteredDetector::TrackingPulse>;
template class vqFilteredTrigger<CoreImpedanceSample, FilteredDetector::TrackingPulse>;
template class vqChangeTrigger<double>;
template class vqChangeTrigger<std::int64_t>;
// No CoreAuxInSample here or for vqHWTrigger: its SampleAccess has neither digitalWord nor
// hardwareWord, so instantiation would not compile.
template class vqDigitalTrigger<CoreDemodSample>;
template class vqDigitalTrigger<CoreDioSample>;
template class vqDigitalTrigger<CoreImpedanceSample>;
template class vqHWTrigger<CoreDemodSample>;
template class vqHWTrigger<CoreImpedanceSample>;
template class vqHWTrigger<CoreCounterSample>;
// chooseTriggerEvaluator has no rule that builds this one.
template class vqHWTrigger<CoreTriggerSample>;
template class vqEventCountTrigger<CoreCounterSample>;

}  // namespace vantrel
