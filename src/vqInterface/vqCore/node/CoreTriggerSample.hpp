// Trigger-stream samples (code 47) and their node, instantiated once in
// CoreTriggerSample.cpp.
#pragma once

#include <cstdint>

#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {

struct VQEvent;

// Event elements are 40 bytes: these seven fields (36 bytes) and 4 reserved
// bytes, which fall on the record's alignment padding.
struct CoreTriggerSample {
  static CoreTriggerSample fromEvent(const VQEvent& event, std::size_t index);
  // 0 trigger, 1 dio, 2 sequenceindex, 100..107 trigger bits, 110..113 AWG
  // trigger bits, 120..127 missed-trigger bits.
  double selectSignal(std::uint64_t index) const;

  std::uint64_t timestamp = 0;
  std::uint64_t sampletick = 0;
  std::uint32_t trigger = 0;
  std::uint32_t missedtrigger = 0;
  std::uint32_t awgtrigger = 0;
  std::uint32_t dio = 0;
  std::uint32_t sequenceindex = 0;
};

static_assert(sizeof(CoreTriggerSample) == 40);

template <>
struct PayloadTraits<CoreTriggerSample> : TimestampedPayloadTraits<CoreTriggerSample> {
  static constexpr bool kHoldWhileAveraging = true;
  // Always a plain append (triggers arrive irregularly); hold rule on grids.
  static void appendEvent(vqData<CoreTriggerSample>& node, const VQEvent& event);
};

extern template class vqData<CoreTriggerSample>;

}  // namespace vantrel
