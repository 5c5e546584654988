// Which trigger evaluator serves the events of a trigger node: by the value
// type of its events and the trigger kind. The recorder and the data
// acquisition module share these rules and differ only in the value types
// they add or refuse around them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "vqInterface/vqCore/triggers/TriggerSettings.hpp"

namespace vantrel {

class vqTrigger;

// The evaluator for events of `valueType` and the kind `type`; a null
// pointer when such events have nothing that kind can trigger on (the caller
// keeps its no-op evaluator); std::nullopt for a value type without a rule
// here (an unknown one, complex values, trigger samples), which each caller
// handles its own way. settings is kept by reference by the evaluator and
// must outlive it; timebase is seconds per tick of the trigger node's device.
std::optional<std::shared_ptr<vqTrigger>> chooseTriggerEvaluator(std::uint32_t valueType, TriggerType type,
                                                                 TriggerSettings& settings, double timebase);

}  // namespace vantrel
