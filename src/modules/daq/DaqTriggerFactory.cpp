#include "modules/daq/DaqTriggerFactory.hpp"

#include "api/common/VQException.hpp"
#include "event/VqValueType.hpp"
#include "modules/daq/DaqTexts.hpp"
#include "vqInterface/vqCore/node/CoreCounterSample.hpp"
#include "vqInterface/vqCore/node/CoreImpedanceSample.hpp"
#include "vqInterface/vqCore/node/CorePwaWave.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/CoreScopeWave.hpp"
#include "vqInterface/vqCore/node/CoreTriggerSample.hpp"
#include "vqInterface/vqCore/triggers/TriggerEvaluators.hpp"

namespace vantrel {

namespace {

using DaqTriggerPtr = std::shared_ptr<vqTrigger>;

// The sample kinds served by the edge, digital, pulse, tracking and hardware kinds.
template <class T>
DaqTriggerPtr makeSampleTrigger(TriggerType type, TriggerSettings& settings, double timebase, bool digital,
                                bool hardware) {
  switch (type) {
    case TriggerType::Edge:
      return std::make_shared<vqAnalogTrigger<T>>(settings, timebase);
    case TriggerType::Pulse:
      return std::make_shared<vqPulseTrigger<T>>(settings, timebase);
    case TriggerType::TrackingEdge:
      return std::make_shared<vqTrackingEdgeTrigger<T>>(settings, timebase);
    case TriggerType::TrackingPulse:
      return std::make_shared<vqTrackingPulseTrigger<T>>(settings, timebase);
    case TriggerType::Digital:
      if constexpr (!std::is_same_v<T, CoreAuxInSample>) {
        if (digital) return std::make_shared<vqDigitalTrigger<T>>(settings, timebase);
      }
      return nullptr;
    case TriggerType::Hardware:
      if constexpr (!std::is_same_v<T, CoreAuxInSample>) {
        if (hardware) return std::make_shared<vqHWTrigger<T>>(settings, timebase);
      }
      return nullptr;
    default:
      return nullptr;
  }
}

DaqTriggerPtr makeKnownDaqTrigger(std::uint32_t valueType, TriggerType type, TriggerSettings& settings,
                                  double timebase) {
  switch (static_cast<VqValueType>(valueType)) {
    case VqValueType::Double:
    case VqValueType::DoubleTs:
      if (type == TriggerType::Edge) return std::make_shared<vqAnalogTrigger<double>>(settings, timebase);
      if (type == TriggerType::Change) return std::make_shared<vqChangeTrigger<double>>(settings, timebase);
      return nullptr;
    case VqValueType::Integer:
    case VqValueType::IntegerTs:
      if (type == TriggerType::Edge) return std::make_shared<vqAnalogTrigger<std::int64_t>>(settings, timebase);
      if (type == TriggerType::Change) return std::make_shared<vqChangeTrigger<std::int64_t>>(settings, timebase);
      return nullptr;
    case VqValueType::DemodSample:
      return makeSampleTrigger<CoreDemodSample>(type, settings, timebase, true, true);
    case VqValueType::ImpedanceSample:
      return makeSampleTrigger<CoreImpedanceSample>(type, settings, timebase, true, true);
    case VqValueType::AuxInSample:
      return makeSampleTrigger<CoreAuxInSample>(type, settings, timebase, false, false);
    case VqValueType::ScopeWaveV1:
    case VqValueType::ScopeWave:
    case VqValueType::ScopeWaveEx:
      if (type == TriggerType::Edge) return std::make_shared<vqAnalogTrigger<CoreScopeWave>>(settings, timebase);
      return nullptr;
    case VqValueType::PwaWave:
      if (type == TriggerType::Edge) return std::make_shared<vqAnalogTrigger<CorePwaWave>>(settings, timebase);
      return nullptr;
    case VqValueType::DioSample:
      if (type == TriggerType::Digital) return std::make_shared<vqDigitalTrigger<CoreDioSample>>(settings, timebase);
      return nullptr;
    case VqValueType::CounterSample:
      if (type == TriggerType::Hardware) return std::make_shared<vqHWTrigger<CoreCounterSample>>(settings, timebase);
      if (type == TriggerType::EventCount) {
        return std::make_shared<vqEventCountTrigger<CoreCounterSample>>(settings, timebase);
      }
      return nullptr;
    case VqValueType::TriggerSample:
      return std::make_shared<vqHWTrigger<CoreTriggerSample>>(settings, timebase);
    case VqValueType::ByteArray:
    case VqValueType::TreeChange:
    case VqValueType::ComplexTs:
    case VqValueType::ByteArrayTs:
    case VqValueType::TreeChangeTs:
    case VqValueType::AsyncReply:
    case VqValueType::VectorData:
      return nullptr;
    default:
      VQ_THROW(VQException(daq_texts::kUnknownEventType));
  }
}

}  // namespace

std::shared_ptr<vqTrigger> makeDaqTrigger(std::uint32_t valueType, std::uint64_t triggerType,
                                          TriggerSettings& settings, double timebase) {
  DaqTriggerPtr made = makeKnownDaqTrigger(valueType, static_cast<TriggerType>(triggerType), settings, timebase);
  if (made) return made;
  return std::make_shared<vqTrigger>(settings, timebase);
}

}  // namespace vantrel
