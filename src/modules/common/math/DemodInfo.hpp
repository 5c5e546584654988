// What a module keeps per demodulator of a device (indexed by demodulator
// number, grown with default records): the sweeper's per-point plan and the
// zoom FFT read and write the fields they need and leave the others at their
// defaults. Plain data of the module thread.
#pragma once

#include <cstdint>
#include <limits>

namespace vantrel {

struct DemodInfo {
  bool onGridOscillator = false;
  bool subscribed = false;
  bool usedByImpedance = false;
  bool sinc = false;
  std::int64_t harmonic = 1;
  std::int64_t order = 1;                                          // filter order
  double timeConstant = std::numeric_limits<double>::quiet_NaN();  // s
  double rate = std::numeric_limits<double>::quiet_NaN();          // Sa/s
  std::int64_t oscillator = 0;
  double bandwidth = std::numeric_limits<double>::quiet_NaN();  // Hz
  std::uint64_t requiredSamples = 1;
};

}  // namespace vantrel
