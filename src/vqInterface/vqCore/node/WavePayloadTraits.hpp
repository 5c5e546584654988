// The payload policy shared by the wave nodes (sweeper, spectrum and advisor
// waves). See vqData.hpp for what a payload policy provides.
#pragma once

#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {

// Wave records are whole curves: they are neither averaged nor interpolated
// on grids, and never come from event bytes.
template <class T>
struct WavePayloadTraits : TimestampedPayloadTraits<T> {
  // With averaging a grid cell keeps what it holds; only its count advances.
  static constexpr bool kHoldWhileAveraging = true;
};

}  // namespace vantrel
