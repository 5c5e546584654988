/*
 * Decodes 24-byte reply entries field by field, either one chosen by index or a whole event
 * appended to the node's last chunk. After an append, the chunk's last timestamp and the node's
 * last value are both set from the final reply.
 */
#include "vqInterface/vqCore/node/CoreAsyncReply.hpp"

#include "vqInterface/vqCore/node/EventElements.hpp"
#include "vqInterface/vqCore/node/vqDataImpl.hpp"

namespace vantrel {

namespace {

CoreAsyncReply decodeReply(const std::uint8_t* p) {
  CoreAsyncReply reply;
  reply.timestamp = detail::readField<std::uint64_t>(p, 0);
  reply.sampletimestamp = detail::readField<std::uint64_t>(p, 8);
  reply.command = detail::readField<std::uint16_t>(p, 16);
  reply.resultcode = detail::readField<std::uint16_t>(p, 18);
  reply.tag = detail::readField<std::uint32_t>(p, 20);
  return reply;
}

}  // namespace

CoreAsyncReply CoreAsyncReply::fromEvent(const VQEvent& event, std::size_t index) {
  return decodeReply(detail::eventElement(event, kAsyncReplyElementSize, index));
}

void PayloadTraits<CoreAsyncReply>::appendEvent(vqData<CoreAsyncReply>& node, const VQEvent& event) {
  // An empty event has to leave here, because back() below is undefined on a chunk without
  // samples.
  if (event.count == 0) return;
  auto& chunk = node.lastChunk();
  const std::uint8_t* entries = checkedEventValues(event, kAsyncReplyElementSize);
  chunk.samples.reserve(chunk.samples.size() + event.count);
  for (std::size_t i = 0; i < event.count; ++i) {
    chunk.samples.push_back(decodeReply(entries + i * kAsyncReplyElementSize));
  }
  // The final entry counts, not the largest time: entries stamped 30 and then 20 pass on 20.
  chunk.setLastTimestamp(chunk.samples.back().timestamp);
  node.setLastValue(chunk.samples.back());
}

template class vqData<CoreAsyncReply>;

}  // namespace vantrel
