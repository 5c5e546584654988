#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/EventElements.hpp"
#include "vqInterface/vqCore/node/vqDataImpl.hpp"

namespace vantrel {

CoreAuxInSample CoreAuxInSample::fromEvent(const VQEvent& event, std::size_t index) {
  return detail::readRecord<CoreAuxInSample>(detail::eventElement(event, sizeof(CoreAuxInSample), index));
}

double CoreAuxInSample::selectSignal(std::uint64_t index) const {
  if (index == 0) return ch0;
  if (index == 1) return ch1;
  throwExceptionIllegalIndex(index);
}

void PayloadTraits<CoreAuxInSample>::meanAdd(CoreAuxInSample& mean, const CoreAuxInSample& s, std::uint64_t m) {
  const double inv = 1.0 / static_cast<double>(m + 1);
  const double keep = static_cast<double>(m) * inv;
  mean.ch0 = s.ch0 * inv + mean.ch0 * keep;
  mean.ch1 = s.ch1 * inv + mean.ch1 * keep;
}

void PayloadTraits<CoreAuxInSample>::averageInto(CoreAuxInSample& cell, const CoreAuxInSample& v, std::uint32_t n) {
  const double w = 1.0 / (static_cast<double>(n) + 1.0);
  const double keep = static_cast<double>(n) * w;
  cell.ch0 = v.ch0 * w + cell.ch0 * keep;
  cell.ch1 = v.ch1 * w + cell.ch1 * keep;
}

CoreAuxInSample PayloadTraits<CoreAuxInSample>::between(const CoreAuxInSample& p, const CoreAuxInSample& n,
                                                         std::uint64_t g, int mode) {
  const std::int64_t span = timestampDelta(p.timestamp, n.timestamp);
  const std::int64_t offset = timestampDelta(p.timestamp, g);
  CoreAuxInSample out = p;
  if (mode == 2) {
    if (span != 0) {
      const double f = static_cast<double>(offset) / static_cast<double>(span);
      out.ch0 = p.ch0 + (n.ch0 - p.ch0) * f;
      out.ch1 = p.ch1 + (n.ch1 - p.ch1) * f;
    }
  } else if (offset > (span >> 1)) {
    out = n;
  }
  out.timestamp = g;
  return out;
}

template class vqData<CoreAuxInSample>;

}  // namespace vantrel
