// Values of the sweeper's mode parameters and limits of its plan that more
// than one source uses.
#pragma once

#include <cstdint>

namespace vantrel::sweeper {

// "bandwidthcontrol"
inline constexpr std::int64_t kManualBandwidth = 0;
inline constexpr std::int64_t kFixedBandwidth = 1;
inline constexpr std::int64_t kAutoBandwidth = 2;
// Grid values below this count as zero frequency for one-period averaging.
inline constexpr double kOnePeriodFloor = 2e-7;

}  // namespace vantrel::sweeper
