// The data acquisition module's choice of trigger evaluator: by the value
// type of the trigger node's events and the trigger type. Combinations that
// make no sense keep the evaluator that never triggers (no message).
#pragma once

#include <cstdint>
#include <memory>

namespace vantrel {

class vqTrigger;
struct TriggerSettings;

// settings: the module's record, kept by reference by the evaluator (must
// outlive it); timebase: seconds per tick of the trigger node's device.
// A value type outside the known payloads raises VQException "Unknown event
// type.".
std::shared_ptr<vqTrigger> makeDaqTrigger(std::uint32_t valueType, std::uint64_t triggerType, TriggerSettings& settings,
                                          double timebase);

}  // namespace vantrel
