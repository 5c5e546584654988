/*
 * Picks the evaluator for the trigger node's events in one switch: two value types are settled
 * here, the others go to chooseTriggerEvaluator, and an empty answer from it becomes the exception
 * for an unknown type.
 */
#include "modules/daq/DaqTriggerFactory.hpp"

#include "api/common/VQException.hpp"
#include "event/VqValueType.hpp"
#include "modules/daq/DaqTexts.hpp"
#include "vqInterface/vqCore/node/CoreTriggerSample.hpp"
#include "vqInterface/vqCore/triggers/TriggerEvaluatorChoice.hpp"
#include "vqInterface/vqCore/triggers/TriggerEvaluators.hpp"

namespace vantrel {

std::shared_ptr<vqTrigger> makeDaqTrigger(std::uint32_t valueType, std::uint64_t triggerType, TriggerSettings& settings,
                                          double timebase) {
  std::shared_ptr<vqTrigger> made;
  switch (static_cast<VqValueType>(valueType)) {
    // Beyond the shared rules: trigger samples always take the hardware
    // evaluator, and complex values have nothing to trigger on.
    case VqValueType::TriggerSample: made = std::make_shared<vqHWTrigger<CoreTriggerSample>>(settings, timebase); break;
    case VqValueType::ComplexTs: break;
    default: {
      auto chosen = chooseTriggerEvaluator(valueType, static_cast<TriggerType>(triggerType), settings, timebase);
      if (!chosen) VQ_THROW(VQException(daq_texts::kUnknownEventType));
      made = std::move(*chosen);
    }
  }
  // The pointer is still null for ComplexTs, or when the chooser answered with a null evaluator.
  // The base vqTrigger is returned then, so the caller gets an object in either case.
  if (made) return made;
  return std::make_shared<vqTrigger>(settings, timebase);
}

}  // namespace vantrel
