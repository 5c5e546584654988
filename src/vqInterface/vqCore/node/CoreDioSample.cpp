#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/EventElements.hpp"
#include "vqInterface/vqCore/node/vqDataImpl.hpp"

namespace vantrel {

CoreDioSample CoreDioSample::fromEvent(const VQEvent& event, std::size_t index) {
  const std::uint8_t* p = detail::eventElement(event, sizeof(CoreDioSample), index);
  CoreDioSample s;
  s.timestamp = detail::readField<std::uint64_t>(p, 0);
  s.bits = detail::readField<std::uint32_t>(p, 8);
  return s;
}

void PayloadTraits<CoreDioSample>::appendEvent(vqData<CoreDioSample>& node, const VQEvent& event) {
  // A fresh newest chunk continues the loss detection of the one before it,
  // its loss status included, so a loss straddling the boundary stays
  // visible on the new chunk (the shared path takes timestamp, mindelta and
  // pending itself).
  auto& chunks = node.chunks();
  if (event.count > 0 && chunks.size() > 1 && chunks.back()->samples.empty()) {
    const ContinuousTime& before = chunks[chunks.size() - 2]->time;
    ContinuousTime& time = chunks.back()->time;
    time.dataloss = before.dataloss;
    time.blockloss = before.blockloss;
    time.ratechange = before.ratechange;
    time.invalidtimestamp = before.invalidtimestamp;
  }
  node.appendDataEquisampled(event);
}

template class vqData<CoreDioSample>;

}  // namespace vantrel
