/*
 * Turns an event value type and a trigger kind into a newly built evaluator. The value type is
 * looked at first; the kind then goes to a shared helper for analog samples or plain numbers, or
 * is tested in place where only one or two kinds apply. Nothing is kept between calls, so two
 * calls with the same arguments give two evaluators with separate detector state.
 */
#include "vqInterface/vqCore/triggers/TriggerEvaluatorChoice.hpp"

#include <type_traits>

#include "event/VqValueType.hpp"
#include "vqInterface/vqCore/node/CoreCounterSample.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CorePwaWave.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScopeWave.hpp"
#include "vqInterface/vqCore/triggers/TriggerEvaluators.hpp"

namespace vantrel {

namespace {

using TriggerPtr = std::shared_ptr<vqTrigger>;

// Takes the evaluator template itself and the payload type, so callers name the two apart. A new
// pairing also needs its explicit instantiation in TriggerEvaluators.cpp, or it will not link.
template <template <class> class Evaluator, class T>
TriggerPtr evaluator(TriggerSettings& settings, double timebase) {
  return std::make_shared<Evaluator<T>>(settings, timebase);
}

// Samples with analog signals: edge, pulse and the tracking kinds; those
// with a trigger word (all but auxiliary inputs) also digital and hardware.
template <class T>
TriggerPtr sampleEvaluator(TriggerType type, TriggerSettings& settings, double timebase) {
  // Must be a compile-time constant: the digital and hardware evaluators are not instantiated for
  // CoreAuxInSample, and a plain if below would still refer to them.
  constexpr bool kTriggerWord = !std::is_same_v<T, CoreAuxInSample>;
  switch (type) {
    case TriggerType::Edge: return evaluator<vqAnalogTrigger, T>(settings, timebase);
    case TriggerType::Pulse: return evaluator<vqPulseTrigger, T>(settings, timebase);
    case TriggerType::TrackingEdge: return evaluator<vqTrackingEdgeTrigger, T>(settings, timebase);
    case TriggerType::TrackingPulse: return evaluator<vqTrackingPulseTrigger, T>(settings, timebase);
    case TriggerType::Digital:
      if constexpr (kTriggerWord) return evaluator<vqDigitalTrigger, T>(settings, timebase);
      return nullptr;
    case TriggerType::Hardware:
      if constexpr (kTriggerWord) return evaluator<vqHWTrigger, T>(settings, timebase);
      return nullptr;
    // Change and EventCount end here for sample payloads.
    default: return nullptr;
  }
}

// Plain numbers have no trigger word, and the pulse and tracking evaluators are not instantiated
// for them.
template <class T>
TriggerPtr scalarEvaluator(TriggerType type, TriggerSettings& settings, double timebase) {
  switch (type) {
    case TriggerType::Edge: return evaluator<vqAnalogTrigger, T>(settings, timebase);
    case TriggerType::Change: return evaluator<vqChangeTrigger, T>(settings, timebase);
    default: return nullptr;
  }
}

}  // namespace

std::optional<TriggerPtr> chooseTriggerEvaluator(std::uint32_t valueType, TriggerType type, TriggerSettings& settings,
                                                 double timebase) {
  switch (static_cast<VqValueType>(valueType)) {
    case VqValueType::Double:
    // Both kinds share one evaluator, which checks each event's own value type to tell bare values
    // from timestamped entries.
    case VqValueType::DoubleTs: return scalarEvaluator<double>(type, settings, timebase);
    case VqValueType::Integer:
    case VqValueType::IntegerTs: return scalarEvaluator<std::int64_t>(type, settings, timebase);
    case VqValueType::DemodSample: return sampleEvaluator<CoreDemodSample>(type, settings, timebase);
    case VqValueType::ImpedanceSample: return sampleEvaluator<CoreImpedanceSample>(type, settings, timebase);
    case VqValueType::AuxInSample: return sampleEvaluator<CoreAuxInSample>(type, settings, timebase);
    case VqValueType::ScopeWaveV1:
    case VqValueType::ScopeWave:
    case VqValueType::ScopeWaveEx:
      if (type == TriggerType::Edge) return evaluator<vqAnalogTrigger, CoreScopeWave>(settings, timebase);
      // This is an optional that holds a null pointer, not an empty optional; callers must test
      // both levels.
      return TriggerPtr();
    case VqValueType::PwaWave:
      // The result is non-null here, although this evaluator never fires.
      if (type == TriggerType::Edge) return evaluator<vqAnalogTrigger, CorePwaWave>(settings, timebase);
      return TriggerPtr();
    case VqValueType::DioSample:
      if (type == TriggerType::Digital) return evaluator<vqDigitalTrigger, CoreDioSample>(settings, timebase);
      return TriggerPtr();
    case VqValueType::CounterSample:
      if (type == TriggerType::Hardware) return evaluator<vqHWTrigger, CoreCounterSample>(settings, timebase);
      if (type == TriggerType::EventCount) return evaluator<vqEventCountTrigger, CoreCounterSample>(settings, timebase);
      return TriggerPtr();
    // Nothing to trigger on.
    case VqValueType::ByteArray:
    case VqValueType::TreeChange:
    case VqValueType::ByteArrayTs:
    case VqValueType::TreeChangeTs:
    case VqValueType::AsyncReply:
    case VqValueType::VectorData: return TriggerPtr();
    // Reached by numbers that match no case above, so a new value type stays the caller's decision
    // until it is listed.
    default: return std::nullopt;
  }
}

}  // namespace vantrel
