// The recorder's choice of trigger evaluator per value type of the trigger
// node's events and trigger type: the shared rules, with complex and
// trigger-sample events refused as unknown.
#include <cstdint>
#include <memory>

#include "api/common/VQException.hpp"
#include "modules/recorder/RecorderModule.hpp"
#include "modules/recorder/RecorderTexts.hpp"
#include "vqInterface/vqCore/triggers/TriggerEvaluatorChoice.hpp"

namespace vantrel {

std::shared_ptr<vqTrigger> makeRecorderTrigger(std::uint32_t valueType, std::uint64_t triggerType,
                                               TriggerSettings& settings, double timebase) {
  auto chosen = chooseTriggerEvaluator(valueType, static_cast<TriggerType>(triggerType), settings, timebase);
  if (!chosen) VQ_THROW(VQException(recorder_texts::kUnknownEventType));
  return std::move(*chosen);
}

}  // namespace vantrel
