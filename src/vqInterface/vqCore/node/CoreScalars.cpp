/*
 * Reads timestamped scalar records out of events and computes the values that fall between two
 * samples. The three fromEvent methods share one bounds-checked reader, while the between policies
 * of CoreDouble and CoreInteger either interpolate (mode 2) or take the nearer neighbour. The node
 * templates are instantiated at the end, matching the extern declarations in the header.
 */
#include "vqInterface/vqCore/node/CoreScalars.hpp"

#include <cmath>

#include "vqInterface/vqCore/node/vqDataImpl.hpp"

namespace vantrel {

namespace {

template <class Record>
Record recordFromEvent(const VQEvent& event, std::size_t index) {
  const std::uint8_t* values = checkedEventValues(event, sizeof(Record));
  // Elements lie back to back, so index 2 of a 16-byte record starts at byte 32; index must stay
  // below count.
  if (index >= event.count) {
    VQ_THROW(VQOutOfRangeException("Event element " + std::to_string(index) + " is out of range for an event of " +
                                   std::to_string(event.count) + " elements."));
  }
  return detail::readRecord<Record>(values + index * sizeof(Record));
}

}  // namespace

CoreDouble CoreDouble::fromEvent(const VQEvent& event, std::size_t index) {
  return recordFromEvent<CoreDouble>(event, index);
}
CoreInteger CoreInteger::fromEvent(const VQEvent& event, std::size_t index) {
  return recordFromEvent<CoreInteger>(event, index);
}
CoreComplex CoreComplex::fromEvent(const VQEvent& event, std::size_t index) {
  return recordFromEvent<CoreComplex>(event, index);
}

CoreDouble PayloadTraits<CoreDouble>::between(const CoreDouble& p, const CoreDouble& n, std::uint64_t g, int mode) {
  const std::int64_t span = timestampDelta(p.timestamp, n.timestamp);
  const std::int64_t offset = timestampDelta(p.timestamp, g);
  double value = 0.0;
  if (mode == 2) {
    value =
        span == 0 ? p.value : p.value + (n.value - p.value) * static_cast<double>(offset) / static_cast<double>(span);
  } else {
    // A tie goes to the previous sample: with span 10, offset 5 gives p and offset 6 gives n.
    value = offset > (span >> 1) ? n.value : p.value;
  }
  return CoreDouble(g, value);
}

CoreInteger PayloadTraits<CoreInteger>::between(const CoreInteger& p, const CoreInteger& n, std::uint64_t g, int mode) {
  const std::int64_t span = timestampDelta(p.timestamp, n.timestamp);
  const std::int64_t offset = timestampDelta(p.timestamp, g);
  if (mode != 2) return CoreInteger(g, offset > (span >> 1) ? n.value : p.value);
  if (span == 0) return CoreInteger(g, p.value);
  // Ratio and difference in single precision; the step rounds halves away from zero.
  const float ratio = static_cast<float>(offset) / static_cast<float>(span);
  // Subtracting as unsigned wraps where a signed difference could overflow, which would be
  // undefined.
  const std::int64_t difference =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(n.value) - static_cast<std::uint64_t>(p.value));
  const float x = static_cast<float>(difference) * ratio;
  // From 10 to 15 at half way, x is 2.5 and the step 3, giving 13; from 15 to 10 it is -3, giving
  // 12.
  const float rounded = std::trunc(x + (x >= 0.0f ? 0.5f : -0.5f));
  constexpr float kLimit = 9.2233715e18f;  // below 2^63 in single precision
  // Clamped before the cast, because converting a float outside the int64 range is undefined.
  const std::int64_t step = std::isnan(rounded)  ? 0
                            : rounded >= kLimit  ? std::numeric_limits<std::int64_t>::max()
                            : rounded <= -kLimit ? std::numeric_limits<std::int64_t>::min()
                                                 : static_cast<std::int64_t>(rounded);
  return CoreInteger(g,
                     static_cast<std::int64_t>(static_cast<std::uint64_t>(p.value) + static_cast<std::uint64_t>(step)));
}

template class vqData<CoreDouble>;
template class vqData<CoreInteger>;
template class vqData<CoreComplex>;

}  // namespace vantrel
