/*
 * Decodes samples, derives magnitude and angle from x and y on demand, and supplies averaging,
 * interpolation and front trimming for their node. The blending steps run through forEachDouble,
 * which leaves timestamp, bits and trigger alone. Magnitude and angle are not stored, so for a
 * blended sample they follow from the blended x and y.
 */
#include <cmath>

#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/node/EventElements.hpp"
#include "vqInterface/vqCore/node/GridInterpolation.hpp"
#include "vqInterface/vqCore/node/vqDataImpl.hpp"

namespace vantrel {

// Indices 100 to 117 give one bit each, while 118 gives everything from bit 18 upwards as one
// number: the word 0x000C0001 yields 1 at index 100 and 3 at index 118.
std::uint32_t triggerBitSignal(std::uint32_t word, std::uint64_t index) {
  if (index >= 100 && index < 118) return (word >> (index - 100)) & 1u;
  if (index == 118) return word >> 18;
  throwExceptionIllegalIndex(index);
}

CoreDemodSample CoreDemodSample::fromEvent(const VQEvent& event, std::size_t index) {
  return detail::readRecord<CoreDemodSample>(detail::eventElement(event, sizeof(CoreDemodSample), index));
}

double CoreDemodSample::r() const noexcept { return std::sqrt(x * x + y * y); }
double CoreDemodSample::theta() const noexcept { return std::atan2(y, x); }

double CoreDemodSample::selectSignal(std::uint64_t index) const {
  switch (index) {
    case 0: return x;
    case 1: return y;
    case 2: return r();
    case 3: return theta();
    case 4: return frequency;
    case 5: return phase;
    case 6: return auxin0;
    case 7: return auxin1;
    case 8: return static_cast<double>(bits);
    case 9: return static_cast<double>(trigger);
    default: return static_cast<double>(triggerBitSignal(trigger, index));
  }
}

namespace {

// Applies f to the six floating fields of a result and two inputs.
template <class F>
void forEachDouble(CoreDemodSample& out, const CoreDemodSample& a, const CoreDemodSample& b, F f) {
  // The averaging callers pass the same object as out and b. That works because each assignment
  // reads only the field it is about to write.
  out.x = f(a.x, b.x);
  out.y = f(a.y, b.y);
  out.frequency = f(a.frequency, b.frequency);
  out.phase = f(a.phase, b.phase);
  out.auxin0 = f(a.auxin0, b.auxin0);
  out.auxin1 = f(a.auxin1, b.auxin1);
}

}  // namespace

void PayloadTraits<CoreDemodSample>::meanAdd(CoreDemodSample& mean, const CoreDemodSample& s, std::uint64_t m) {
  // The (m + 1)-th sample of a running mean; bits and trigger stay those of the first.
  const double inv = 1.0 / static_cast<double>(m + 1);
  const double keep = static_cast<double>(m) * inv;
  forEachDouble(mean, s, mean, [&](double v, double old) { return v * inv + old * keep; });
}

void PayloadTraits<CoreDemodSample>::averageInto(CoreDemodSample& cell, const CoreDemodSample& v, std::uint32_t n) {
  const double w = 1.0 / (static_cast<double>(n) + 1.0);
  const double keep = static_cast<double>(n) * w;
  forEachDouble(cell, v, cell, [&](double value, double old) { return value * w + old * keep; });
}

CoreDemodSample PayloadTraits<CoreDemodSample>::between(const CoreDemodSample& p, const CoreDemodSample& n,
                                                        std::uint64_t g, int mode) {
  return detail::interpolateSample(
      p, n, g, mode, [](CoreDemodSample& out, const CoreDemodSample& a, const CoreDemodSample& b, double f) {
        forEachDouble(out, a, b, [f](double x, double y) { return x + (y - x) * f; });
      });
}

// Drops samples from the front of the last chunk and moves t to the time of the first one kept.
// False means nothing was erased: the chunk is empty, starts after t (t is then raised to its
// start), or ends too early, which leaves t as it was.
bool PayloadTraits<CoreDemodSample>::trimLastChunkBefore(vqData<CoreDemodSample>& node, std::uint64_t& t) {
  auto& chunk = node.lastChunk();
  auto& s = chunk.samples;
  if (s.empty()) return false;
  const std::uint64_t t0 = s.front().timestamp;
  if (t < t0) {
    t = t0;
    return false;
  }
  if (t == t0) return true;
  std::size_t k = 0;
  const ContinuousTime& time = chunk.time;
  if (time.fill && time.mindelta != 0 && !time.invalidtimestamp) {
    // Equisampled chunk: the cut is found by one division and keeps the
    // sample at or before t.
    const std::uint64_t steps = (t - t0) / time.mindelta;
    // For t0 = 100, mindelta = 10 and t = 125, steps is 2 and the third sample is kept; a chunk of
    // only two samples is left whole.
    if (steps >= s.size()) return false;
    k = static_cast<std::size_t>(steps);
  } else {
    // Otherwise the first sample at or after t is kept.
    k = 1;
    while (k < s.size() && s[k].timestamp < t) ++k;
    // Samples at 100, 110 and 130 with t = 115 give k = 2, so t becomes 130. With t = 140 no
    // sample qualifies.
    if (k == s.size()) return false;
  }
  // Read before the erase, which shifts the kept sample from index k to the front.
  t = s[k].timestamp;
  s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(k));
  return true;
}

template class vqData<CoreDemodSample>;

}  // namespace vantrel
