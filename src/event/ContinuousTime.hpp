// The timing and sample-loss record at the start of every chunk of node
// history. The detector of SampleLossDetector.hpp maintains the detection
// fields; the mode flags are set by the owner of the node.
#pragma once

#include <cstdint>

namespace vantrel {

struct ContinuousTime {
  bool detect = false;         // run the sample-loss detector
  bool fill = false;           // insert placeholders for missing samples
  bool throwOnLoss = false;    // a detected loss fails the append
  std::uint64_t mindelta = 0;  // learnt timestamp step, 0 = not learnt yet
  bool pending = false;        // one abnormal step awaits confirmation
  bool dataloss = false;
  bool blockloss = false;
  bool ratechange = false;
  bool invalidtimestamp = false;
  std::uint64_t trigger = 0;
  std::uint64_t lastTimestamp = 0;

  // Copies the mode (detect, fill, throwOnLoss) and lastTimestamp, nothing else.
  static void copyModeFrom(const ContinuousTime& source, ContinuousTime& target) noexcept {
    target.detect = source.detect;
    target.fill = source.fill;
    target.throwOnLoss = source.throwOnLoss;
    target.lastTimestamp = source.lastTimestamp;
  }

  friend bool operator==(const ContinuousTime&, const ContinuousTime&) = default;
};

}  // namespace vantrel
