/*
 * Decodes trigger entries from device events and turns numeric signal indices into values of a
 * decoded sample. One entry can be read by its index, or a whole event appended to the node's last
 * chunk; both ways use the same field decoder, so the byte layout is kept in one place.
 */
#include "vqInterface/vqCore/node/CoreTriggerSample.hpp"

#include "vqInterface/vqCore/node/EventElements.hpp"
#include "vqInterface/vqCore/node/vqDataImpl.hpp"

namespace vantrel {

namespace {

CoreTriggerSample decodeTrigger(const std::uint8_t* p) {
  CoreTriggerSample s;  // the reserved bytes are not read
  s.timestamp = detail::readField<std::uint64_t>(p, 0);
  s.sampletick = detail::readField<std::uint64_t>(p, 8);
  s.trigger = detail::readField<std::uint32_t>(p, 16);
  s.missedtrigger = detail::readField<std::uint32_t>(p, 20);
  s.awgtrigger = detail::readField<std::uint32_t>(p, 24);
  s.dio = detail::readField<std::uint32_t>(p, 28);
  s.sequenceindex = detail::readField<std::uint32_t>(p, 32);
  return s;
}

}  // namespace

CoreTriggerSample CoreTriggerSample::fromEvent(const VQEvent& event, std::size_t index) {
  return decodeTrigger(detail::eventElement(event, sizeof(CoreTriggerSample), index));
}

double CoreTriggerSample::selectSignal(std::uint64_t index) const {
  switch (index) {
    case 0: return static_cast<double>(trigger);
    case 1: return static_cast<double>(dio);
    case 2: return static_cast<double>(sequenceindex);
    default: break;
  }
  // Single bits come out as 0.0 or 1.0: index 103 reads bit 3 of trigger. The gaps between the
  // ranges, such as 108 and 109, fall through to the exception.
  if (index >= 100 && index < 108) return static_cast<double>((trigger >> (index - 100)) & 1u);
  if (index >= 110 && index < 114) return static_cast<double>((awgtrigger >> (index - 110)) & 1u);
  if (index >= 120 && index < 128) return static_cast<double>((missedtrigger >> (index - 120)) & 1u);
  throwExceptionIllegalIndex(index);
}

void PayloadTraits<CoreTriggerSample>::appendEvent(vqData<CoreTriggerSample>& node, const VQEvent& event) {
  // An empty event must leave here: back() below would be undefined on a chunk without samples,
  // and the last value stays as it was.
  if (event.count == 0) return;
  auto& chunk = node.lastChunk();
  const std::uint8_t* entries = checkedEventValues(event, sizeof(CoreTriggerSample));
  chunk.samples.reserve(chunk.samples.size() + event.count);
  for (std::size_t i = 0; i < event.count; ++i) {
    chunk.samples.push_back(decodeTrigger(entries + i * sizeof(CoreTriggerSample)));
  }
  chunk.time.lastTimestamp = chunk.samples.back().timestamp;  // no order check by design
  node.setLastValue(chunk.samples.back());
}

template class vqData<CoreTriggerSample>;

}  // namespace vantrel
