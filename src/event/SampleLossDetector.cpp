#include "event/SampleLossDetector.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "event/Timestamps.hpp"
#include "logging/Logging.hpp"

namespace vantrel {

namespace {

std::uint64_t absDifference(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

void markLoss(ContinuousTime& time, bool* lossMarked) {
  time.pending = false;
  time.dataloss = true;
  time.blockloss = true;
  if (lossMarked != nullptr) *lossMarked = true;
}

// One step compared with mindelta: an abnormal step first raises pending; a
// second abnormal one is a rate change; a normal one after pending confirms a gap.
void judgeStep(ContinuousTime& time, std::uint64_t step, std::uint64_t tolerance, bool* lossMarked) {
  if (absDifference(time.mindelta, step) > tolerance) {
    if (time.pending) {
      time.pending = false;
      time.mindelta = step;
      time.ratechange = true;
    } else {
      time.pending = true;
    }
  } else if (time.pending) {
    markLoss(time, lossMarked);
  }
}

}  // namespace

void logIllegalTimestamp(std::uint64_t newTimestamp, std::uint64_t lastTimestamp) {
  char text[64];
  std::snprintf(text, sizeof(text), "0x%016llx < 0x%016llx", static_cast<unsigned long long>(newTimestamp),
                static_cast<unsigned long long>(lastTimestamp));
  LogRecord(logging::warning) << "Illegal timestamp " << text << " (last) detected.";
}

void setLastTimestampChecked(ContinuousTime& time, std::uint64_t t) {
  if (t < time.lastTimestamp) logIllegalTimestamp(t, time.lastTimestamp);
  time.lastTimestamp = t;
}

void fillMissingTimestamps(std::uint64_t current, std::uint64_t previous, ContinuousTime& time,
                           std::vector<std::uint64_t>& list, std::uint64_t index) {
  if (current < previous) {
    // The unsigned difference would wrap into a gap of almost 2^64 ticks,
    // which for a power-of-two step is a whole number of steps and would
    // fabricate thousands of samples.
    logIllegalTimestamp(current, previous);
    return;
  }
  const std::uint64_t gap = current - previous;
  const std::uint64_t step = time.mindelta;
  if (gap % step != 0) {
    // A single step that deviates within the detector's own tolerance is a
    // regular step with jitter: nothing is missing, and the samples after it
    // must not be dropped by the caller.
    const std::uint64_t tolerance = index == 0 ? kBoundaryTolerance : kInBlockTolerance;
    if (absDifference(gap, step) <= tolerance) return;
    time.invalidtimestamp = true;
    VQ_THROW(detail::InvalidTimeDeltaException(list, index));
  }
  const std::uint64_t steps = std::min(gap / step, kMaxStepsPerGap);
  for (std::uint64_t k = 1; k < steps && list.size() < kMaxMissingPerBlock; ++k) {
    list.push_back(previous + k * step);
  }
}

std::vector<std::uint64_t> detectSampleLoss(SampleLossDetectorState& state, std::span<const std::uint64_t> timestamps,
                                            ContinuousTime& time, bool* lossMarked) {
  std::vector<std::uint64_t> missing;
  const std::size_t n = timestamps.size();
  if (n == 0) return missing;

  if (time.detect || time.fill) {
    // Boundary to the previous block.
    if (state.primed) {
      if (timestamps[0] < state.lastTimestamp) {
        logIllegalTimestamp(timestamps[0], state.lastTimestamp);
      } else {
        const std::uint64_t d0 = timestamps[0] - state.lastTimestamp;
        if (time.mindelta == 0) {
          time.mindelta = d0;
        } else {
          judgeStep(time, d0, kBoundaryTolerance, lossMarked);
        }
      }
    }
    // Inside the block.
    if (n >= 2) {
      if (time.mindelta == 0) time.mindelta = timestamps[1] - timestamps[0];
      if (time.mindelta * (n - 1) == timestamps[n - 1] - timestamps[0]) {
        if (time.pending) markLoss(time, lossMarked);
      } else {
        for (std::size_t k = 1; k < n; ++k) {
          judgeStep(time, timestamps[k] - timestamps[k - 1], kInBlockTolerance, lossMarked);
        }
      }
    }
  }

  if (time.fill && time.dataloss && time.mindelta != 0) {
    if (time.ratechange) {
      time.invalidtimestamp = true;
    } else {
      // A boundary that went backwards was reported by the check above.
      if (state.primed && timestamps[0] >= state.lastTimestamp)
        fillMissingTimestamps(timestamps[0], state.lastTimestamp, time, missing, 0);
      for (std::size_t k = 1; k < n; ++k) fillMissingTimestamps(timestamps[k], timestamps[k - 1], time, missing, k);
      if (missing.size() >= kMaxMissingPerBlock) {
        LogRecord(logging::warning) << "Sample-loss fill limited to " << kMaxMissingPerBlock
                                    << " placeholders for one block.";
      }
    }
  }

  state.lastTimestamp = timestamps[n - 1];
  state.primed = true;
  return missing;
}

bool detectBlockLoss(SampleLossDetectorState& state, std::uint64_t blockStart, std::uint64_t interval,
                     std::uint64_t count, ContinuousTime& time) {
  if (count == 0) return false;
  bool marked = false;
  if (time.detect) {
    if (state.primed && blockStart != state.lastTimestamp) {
      time.dataloss = true;
      time.blockloss = true;
      marked = true;
    }
    if (time.mindelta != 0 && time.mindelta != interval) {
      time.pending = false;
      time.ratechange = true;
    }
    time.mindelta = interval;
  }
  state.lastTimestamp = blockStart + count * interval;
  state.primed = true;
  return marked;
}

std::uint64_t wallClockSeconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) / 1000000u;
}

}  // namespace vantrel
