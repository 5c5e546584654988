/*
 * Decodes samples with two channels and supplies the arithmetic for averaging and interpolating
 * them. Both averaging steps update a running mean in place from the count of samples already in
 * it, and change only ch0 and ch1.
 */
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/EventElements.hpp"
#include "vqInterface/vqCore/node/GridInterpolation.hpp"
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
  // With m = 3 the new sample weighs 0.25 and the old mean 0.75.
  const double inv = 1.0 / static_cast<double>(m + 1);
  const double keep = static_cast<double>(m) * inv;
  mean.ch0 = s.ch0 * inv + mean.ch0 * keep;
  mean.ch1 = s.ch1 * inv + mean.ch1 * keep;
}

void PayloadTraits<CoreAuxInSample>::averageInto(CoreAuxInSample& cell, const CoreAuxInSample& v, std::uint32_t n) {
  // One is added after the conversion to double, so the largest 32-bit n cannot wrap to zero.
  const double w = 1.0 / (static_cast<double>(n) + 1.0);
  const double keep = static_cast<double>(n) * w;
  cell.ch0 = v.ch0 * w + cell.ch0 * keep;
  cell.ch1 = v.ch1 * w + cell.ch1 * keep;
}

CoreAuxInSample PayloadTraits<CoreAuxInSample>::between(const CoreAuxInSample& p, const CoreAuxInSample& n,
                                                        std::uint64_t g, int mode) {
  return detail::interpolateSample(
      p, n, g, mode, [](CoreAuxInSample& out, const CoreAuxInSample& a, const CoreAuxInSample& b, double f) {
        // Linear in f: values 2 and 6 with f = 0.25 give 3.
        out.ch0 = a.ch0 + (b.ch0 - a.ch0) * f;
        out.ch1 = a.ch1 + (b.ch1 - a.ch1) * f;
      });
}

template class vqData<CoreAuxInSample>;

}  // namespace vantrel
