#include "event/VqValueType.hpp"
#include "vqInterface/vqCore/node/CoreStrings.hpp"
#include "vqInterface/vqCore/node/vqDataImpl.hpp"

namespace vantrel {

CoreString CoreString::fromEvent(const VQEvent& event) {
  const detail::ByteArrayPayload payload = detail::decodeByteArray(event);
  return CoreString(payload.timestamped ? payload.timestamp : 0, std::string(payload.bytes));
}

void PayloadTraits<CoreString>::appendEvent(vqData<CoreString>& node, const VQEvent& event) {
  auto& chunk = node.lastChunk();
  chunk.samples.push_back(CoreString::fromEvent(event));
  if (event.valueType != VqValueType::ByteArray) chunk.setLastTimestamp(chunk.samples.back().timestamp);
  node.setLastValue(chunk.samples.back());
}

template class vqData<CoreString>;

}  // namespace vantrel
