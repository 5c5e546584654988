// Sample-loss detection over the device timestamps of equisampled streams:
// learns the timestamp step, recognises lost samples and rate changes, and
// lists the timestamps of missing samples so that callers can fill them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "api/common/VQException.hpp"
#include "event/ContinuousTime.hpp"

namespace vantrel {

// Detector state kept per node (or per handler entry).
struct SampleLossDetectorState {
  std::uint64_t lastTimestamp = 0;  // reference for the next block
  bool primed = false;              // a block has been seen
};

// Tolerances in ticks: at the boundary to the previous block and inside a block.
inline constexpr std::uint64_t kBoundaryTolerance = 15;
inline constexpr std::uint64_t kInBlockTolerance = 16;
// At most this many timestamps are listed for one gap (plus one).
inline constexpr std::uint64_t kMaxStepsPerGap = 10000;
// Bound on the placeholders listed for one block: a stream that alternates
// long gaps with regular steps could otherwise ask for gigabytes.
inline constexpr std::size_t kMaxMissingPerBlock = std::size_t{1} << 22;

namespace detail {

// Raised by fillMissingTimestamps for a gap that is not a whole number of
// steps; carries the missing timestamps collected before that gap and the
// index of the event sample that ends it.
class InvalidTimeDeltaException : public VQException {
 public:
  InvalidTimeDeltaException(std::vector<std::uint64_t> timestamps, std::uint64_t index)
      : timestamps(std::move(timestamps)), index(index) {}
  std::vector<std::uint64_t> timestamps;
  std::uint64_t index = 0;
};

}  // namespace detail

// Scans one block of timestamps (in order) against the detector state and the
// newest chunk's record, updating both, and returns the missing timestamps in
// increasing order (empty unless fill is on and loss was found). When
// lossMarked is given it is set to true if this block marked a loss, so that
// callers can report each loss once although the flags stay set.
std::vector<std::uint64_t> detectSampleLoss(SampleLossDetectorState& state, std::span<const std::uint64_t> timestamps,
                                            ContinuousTime& time, bool* lossMarked = nullptr);

// Check of a block that carries its own start and step (XLS demodulator
// vectors), when detection is on: a start other than where the previous block
// ended is a lost block; a new step is a rate change. Returns true when this
// block marked a loss. An empty block changes nothing.
bool detectBlockLoss(SampleLossDetectorState& state, std::uint64_t blockStart, std::uint64_t interval,
                     std::uint64_t count, ContinuousTime& time);

// Appends the timestamps missing between previous and current (exclusive).
// Raises detail::InvalidTimeDeltaException for a gap that is not a whole
// number of steps, unless the gap is a single step within the detector's
// tolerance (jitter, nothing missing). A timestamp that went backwards is
// logged as illegal and fills nothing.
void fillMissingTimestamps(std::uint64_t current, std::uint64_t previous, ContinuousTime& time,
                           std::vector<std::uint64_t>& list, std::uint64_t index);

// Warns about a timestamp that went backwards.
void logIllegalTimestamp(std::uint64_t newTimestamp, std::uint64_t lastTimestamp);

// lastTimestamp := t, warning first when t is below the current value.
void setLastTimestampChecked(ContinuousTime& time, std::uint64_t t);

}  // namespace vantrel
