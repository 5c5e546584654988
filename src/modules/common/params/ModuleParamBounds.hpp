// Upper bounds of the module settings that size memory, shared by the modules
// that allocate by them, and the product bound of a result grid. A setting
// beyond one of them is clamped with the parameter's clamp warning, so that
// no single value a caller types makes a module allocate without end.
#pragma once

#include <cstdint>

#include "modules/common/params/ModuleParam.hpp"

namespace vantrel::module_bounds {

// Columns and rows of a result grid, each on its own.
inline constexpr std::int64_t kMaxGridCols = 8388608;
inline constexpr std::int64_t kMaxGridRows = 16381;
// Columns x rows of one grid: 2^24 points, 128 MiB of doubles per signal
// (a 512-column grid keeps its full 16381 rows).
inline constexpr std::int64_t kMaxGridPoints = std::int64_t{1} << 24;
// Longest recording window and buffer period of the triggered modules, in
// seconds (a day): periods stay far within the range of the steady clock in
// nanoseconds, and a cycle hands data over at least once a day.
inline constexpr double kMaxRecordingSeconds = 86400.0;

// When size x other exceeds kMaxGridPoints, lowers size (silently, as the
// caller's own clamp would) to the largest value that fits, with the clamp
// warning; other >= 1. Returns whether it lowered the value.
inline bool boundGridPoints(ModuleParamInt& size, std::int64_t other) {
  if (other < 1) other = 1;
  const std::int64_t limit = kMaxGridPoints / other > 0 ? kMaxGridPoints / other : 1;
  if (size.get() <= limit) return false;
  warnModuleParamClamped(size.path(), size.get(), limit);
  size.setSilent(limit);
  return true;
}

}  // namespace vantrel::module_bounds
