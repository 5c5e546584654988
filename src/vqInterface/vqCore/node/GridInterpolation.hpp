// The grid value of a multi-field sample between two neighbours, shared by the
// sample payloads that interpolate all their floating fields alike.
#pragma once

#include <cstdint>

#include "event/Timestamps.hpp"

namespace vantrel::detail {

// The sample at grid time g between p (at or before g) and n (after it):
// mode 2 interpolates linearly, lerp(out, p, n, f) blending the floating
// fields of out with the fraction f (out starts as a copy of p; nothing is
// blended when both neighbours share a timestamp); any other mode takes the
// nearer neighbour, p on a tie. The result carries timestamp g.
template <class T, class Lerp>
T interpolateSample(const T& p, const T& n, std::uint64_t g, int mode, Lerp lerp) {
  const std::int64_t span = timestampDelta(p.timestamp, n.timestamp);
  const std::int64_t offset = timestampDelta(p.timestamp, g);
  T out = p;
  if (mode == 2) {
    if (span != 0) lerp(out, p, n, static_cast<double>(offset) / static_cast<double>(span));
  } else if (offset > (span >> 1)) {
    out = n;
  }
  out.timestamp = g;
  return out;
}

}  // namespace vantrel::detail
