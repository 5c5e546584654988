// Frequency limits of the minimum current range: lowering the limit of a
// current range to where its measured load magnitude starts to fall, the
// moving average and the index search it uses. Stateless; no locks.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "modules/impedance/calib/CalibData.hpp"

namespace vantrel::impedance {

// Centred moving average over 5 points, the window shrinking towards both
// ends (the first and last points are kept as they are).
class MovingAverageFilter {
 public:
  static constexpr std::size_t kOrder = 5;
  // y is resized to the length of x (with a warning when it had another
  // non-zero length). Fewer than 5 points are copied unchanged (logged).
  static void filter(const std::vector<std::complex<double>>& x, std::vector<std::complex<double>>& y);
};

// Result of ComputeBandwidth::computeIndex: the signed index in the upper
// 32 bits (-1 for none), 1 in the lower bits when the crossing is unique or
// nothing lies below the compare value.
struct ComputeBandwidth {
  static std::uint64_t computeIndex(const std::vector<double>& avgVals, const std::vector<double>& origVals,
                                    double compareValue, bool reportMultiple);
  static std::int32_t indexOf(std::uint64_t result) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(result >> 32));
  }
  static bool isUnique(std::uint64_t result) noexcept { return (result & 0xFFFFFFFFu) == 1; }
};

// The frequency below fStd at which the averaged magnitude of Z first falls
// below 0.9996 of its maximum; fStd when the trace is unusable, covers less
// than one decade below fStd, or never falls.
double computeFreqLimitsMinRange(const std::vector<std::complex<double>>& z, const std::vector<double>& f, double fStd);

// Adjusts the four-terminal (or, with twoTerminal, the two-terminal) limit
// list of data from its LOAD traces; freqStop is the upper end of the
// compensated sweep. True when the list was changed; every failure keeps the
// list as it was and is logged.
bool findFreqLimitsMinRange(CalibData& data, bool twoTerminal, double freqStop);

}  // namespace vantrel::impedance
