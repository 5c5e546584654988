/*
 * Reads 16-byte counter records from events and exposes their fields as doubles by index. Indices
 * other than 0 and 1 go to triggerBitSignal, which picks bits out of the trigger word and rejects
 * unknown indices.
 */
#include "vqInterface/vqCore/node/CoreCounterSample.hpp"

#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/EventElements.hpp"
#include "vqInterface/vqCore/node/vqDataImpl.hpp"

namespace vantrel {

CoreCounterSample CoreCounterSample::fromEvent(const VQEvent& event, std::size_t index) {
  return detail::readRecord<CoreCounterSample>(detail::eventElement(event, sizeof(CoreCounterSample), index));
}

double CoreCounterSample::selectSignal(std::uint64_t index) const {
  if (index == 0) return static_cast<double>(counter);
  if (index == 1) return static_cast<double>(trigger);
  return static_cast<double>(triggerBitSignal(trigger, index));
}

template class vqData<CoreCounterSample>;

}  // namespace vantrel
