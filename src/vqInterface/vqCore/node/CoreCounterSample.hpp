// Pulse-counter samples (code 46) and their node, instantiated once in
// CoreCounterSample.cpp.
#pragma once

#include <cstdint>

#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {

struct VQEvent;

// The layout equals the 16-byte event element of code 46.
struct CoreCounterSample {
  static CoreCounterSample fromEvent(const VQEvent& event, std::size_t index);
  // 0 counter (signed), 1 trigger (unsigned), 100..118 trigger bits.
  double selectSignal(std::uint64_t index) const;
  double signalValue(std::uint64_t index) const { return selectSignal(index); }

  std::uint64_t timestamp = 0;
  std::int32_t counter = 0;
  std::uint32_t trigger = 0;
};

static_assert(sizeof(CoreCounterSample) == 16);

template <>
struct PayloadTraits<CoreCounterSample> : TimestampedPayloadTraits<CoreCounterSample> {
  static constexpr bool kHoldWhileAveraging = true;
  // The chunk's loss mode chooses plain or gap-detecting append; hold rule on grids.
  static void appendEvent(vqData<CoreCounterSample>& node, const VQEvent& event) { node.appendDataEquisampled(event); }
};

extern template class vqData<CoreCounterSample>;

}  // namespace vantrel
