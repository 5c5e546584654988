// Scope shots shared by the tests of the frame assembler and of the binmsg
// poll that feeds it, with the generator's own time-stamp rule as oracle.
#pragma once

#include <cstdint>

#include "sim/ScopeGenerator.hpp"

namespace vantrel::test {

// Two channels of 16-bit samples, frames of 2052 bytes (1000 samples each),
// four frames, 2000 samples per channel, trigger at the first sample.
inline sim::ScopeShotParams twoChannelShot() {
  sim::ScopeShotParams s;
  s.encoding = 2;
  s.frameSize = 2052;
  s.channelMask = 3;
  s.frames = 4;
  s.length = 2000;
  s.preTrigger = 0;
  s.sequence = 7;
  s.rate = 3;
  return s;
}

// The device time of sample index of a generated shot.
inline std::uint64_t sampleTime(const sim::ScopeShotParams& s, std::int64_t index) {
  const std::int64_t trigger = s.triggerIndex >= 0 ? s.triggerIndex : s.preTrigger;
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(s.triggerTS) +
                                    (index - trigger) * (std::int64_t{1} << s.rate));
}

}  // namespace vantrel::test
