// The recorder's choice of trigger evaluator per value type of the trigger
// node's events and trigger type. It differs from the data acquisition
// module's in rejecting complex and trigger-sample events.
#include <cstdint>
#include <memory>

#include "api/common/VQException.hpp"
#include "event/VqValueType.hpp"
#include "modules/recorder/RecorderModule.hpp"
#include "modules/recorder/RecorderTexts.hpp"
#include "vqInterface/vqCore/node/CoreCounterSample.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CorePwaWave.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScopeWave.hpp"
#include "vqInterface/vqCore/triggers/TriggerEvaluators.hpp"

namespace vantrel {

namespace {

template <template <class> class Evaluator, class T>
std::shared_ptr<vqTrigger> recorderEvaluator(TriggerSettings& settings, double timebase) {
  return std::make_shared<Evaluator<T>>(settings, timebase);
}

// The evaluators of the sample payloads that carry analog signals and a
// trigger word (demodulator and impedance samples).
template <class T>
std::shared_ptr<vqTrigger> recorderSampleTrigger(TriggerType type, TriggerSettings& settings, double timebase) {
  switch (type) {
    case TriggerType::Edge: return recorderEvaluator<vqAnalogTrigger, T>(settings, timebase);
    case TriggerType::Digital: return recorderEvaluator<vqDigitalTrigger, T>(settings, timebase);
    case TriggerType::Pulse: return recorderEvaluator<vqPulseTrigger, T>(settings, timebase);
    case TriggerType::TrackingEdge: return recorderEvaluator<vqTrackingEdgeTrigger, T>(settings, timebase);
    case TriggerType::Hardware: return recorderEvaluator<vqHWTrigger, T>(settings, timebase);
    case TriggerType::TrackingPulse: return recorderEvaluator<vqTrackingPulseTrigger, T>(settings, timebase);
    default: return nullptr;
  }
}

template <class T>
std::shared_ptr<vqTrigger> recorderScalarTrigger(TriggerType type, TriggerSettings& settings, double timebase) {
  switch (type) {
    case TriggerType::Edge: return recorderEvaluator<vqAnalogTrigger, T>(settings, timebase);
    case TriggerType::Change: return recorderEvaluator<vqChangeTrigger, T>(settings, timebase);
    default: return nullptr;
  }
}

}  // namespace

std::shared_ptr<vqTrigger> makeRecorderTrigger(std::uint32_t valueType, std::uint64_t triggerType,
                                               TriggerSettings& settings, double timebase) {
  const auto type = static_cast<TriggerType>(triggerType);
  switch (static_cast<VqValueType>(valueType)) {
    case VqValueType::Double:
    case VqValueType::DoubleTs: return recorderScalarTrigger<double>(type, settings, timebase);
    case VqValueType::Integer:
    case VqValueType::IntegerTs: return recorderScalarTrigger<std::int64_t>(type, settings, timebase);
    case VqValueType::DemodSample: return recorderSampleTrigger<CoreDemodSample>(type, settings, timebase);
    case VqValueType::ImpedanceSample: return recorderSampleTrigger<CoreImpedanceSample>(type, settings, timebase);
    case VqValueType::AuxInSample:
      switch (type) {
        case TriggerType::Edge: return recorderEvaluator<vqAnalogTrigger, CoreAuxInSample>(settings, timebase);
        case TriggerType::Pulse: return recorderEvaluator<vqPulseTrigger, CoreAuxInSample>(settings, timebase);
        case TriggerType::TrackingEdge:
          return recorderEvaluator<vqTrackingEdgeTrigger, CoreAuxInSample>(settings, timebase);
        case TriggerType::TrackingPulse:
          return recorderEvaluator<vqTrackingPulseTrigger, CoreAuxInSample>(settings, timebase);
        default: return nullptr;
      }
    case VqValueType::ScopeWaveV1:
    case VqValueType::ScopeWave:
    case VqValueType::ScopeWaveEx:
      return type == TriggerType::Edge ? recorderEvaluator<vqAnalogTrigger, CoreScopeWave>(settings, timebase)
                                       : nullptr;
    case VqValueType::PwaWave:
      return type == TriggerType::Edge ? recorderEvaluator<vqAnalogTrigger, CorePwaWave>(settings, timebase) : nullptr;
    case VqValueType::DioSample:
      return type == TriggerType::Digital ? recorderEvaluator<vqDigitalTrigger, CoreDioSample>(settings, timebase)
                                          : nullptr;
    case VqValueType::CounterSample:
      if (type == TriggerType::Hardware) return recorderEvaluator<vqHWTrigger, CoreCounterSample>(settings, timebase);
      if (type == TriggerType::EventCount) {
        return recorderEvaluator<vqEventCountTrigger, CoreCounterSample>(settings, timebase);
      }
      return nullptr;
    // Nothing to trigger on: the no-op evaluator stays.
    case VqValueType::ByteArray:
    case VqValueType::TreeChange:
    case VqValueType::ByteArrayTs:
    case VqValueType::TreeChangeTs:
    case VqValueType::AsyncReply:
    case VqValueType::VectorData: return nullptr;
    default: VQ_THROW(VQException(recorder_texts::kUnknownEventType));
  }
}

}  // namespace vantrel
