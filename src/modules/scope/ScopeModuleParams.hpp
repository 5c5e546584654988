// The settings and published values of the scope module, in one block that
// the module's parameters write into and that every processor reads through
// a pointer (never a copy). Owned by the module; read and written on the
// module thread only.
#pragma once

#include <cstdint>

namespace vantrel {

// Values of the "mode" parameter.
enum ScopeModuleMode : std::int32_t {
  kScopeModePassThrough = 0,
  kScopeModeMovingAverage = 1,
  kScopeModeReserved = 2,  // refused with an error
  kScopeModeFft = 3,
};

// Values of "averager/resamplingmode".
enum ScopeResamplingMode : std::int32_t {
  kScopeResamplingLinear = 0,
  kScopeResamplingPchip = 1,
};

struct ScopeModuleParams {
  std::uint64_t historyLength = 100;
  bool clearHistory = false;
  // Largest number of records any processor has completed, and whether it
  // still has to be published.
  std::int64_t records = 0;
  bool recordsChanged = false;
  // Flags byte of the current record, and whether it still has to be published.
  std::int64_t error = 0;
  bool errorChanged = false;
  // Full-scale value of channels whose data carries no scaling.
  double externalScaling = 1.0;
  std::int32_t mode = kScopeModeMovingAverage;
  bool lastReplace = false;
  std::int64_t averagerWeight = 10;
  bool averagerRestart = false;
  std::int32_t resamplingMode = kScopeResamplingLinear;
  std::int32_t window = 0;
  bool power = false;
  bool spectralDensity = false;
};

}  // namespace vantrel
