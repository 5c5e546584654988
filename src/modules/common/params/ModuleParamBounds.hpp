// Upper bounds of the module settings that size time or memory, shared by
// the modules that use them, and the memory check of a result grid. A setting
// beyond a bound is clamped with the parameter's clamp warning; a grid whose
// cells cannot be had is refused when it is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

namespace vantrel::module_bounds {

// Columns and rows of a result grid, each on its own.
inline constexpr std::int64_t kMaxGridCols = 8388608;
inline constexpr std::int64_t kMaxGridRows = 16381;
// Longest recording window and buffer period of the triggered modules, in
// seconds (a day): periods stay far within the range of the steady clock in
// nanoseconds, and a cycle hands data over at least once a day.
inline constexpr double kMaxRecordingSeconds = 86400.0;

// The memory check of a result grid, made when a grid size is set: a grid
// whose cells the system cannot grant is refused there (the module's set
// fails with gridNotAllocated and keeps the previous size) instead of failing
// the module thread when the first frame fills it. A grid that passes may
// still fail later (several signals, a history of grids); that allocation
// failure is the module's to report. fits runs on the module thread; the
// limit may be changed from any thread.
class GridMemoryCheck {
 public:
  // cellBytes: what one cell of one signal's grid takes.
  explicit GridMemoryCheck(std::uint64_t cellBytes) noexcept : cellBytes_(cellBytes) {}

  // Whether rows x cols cells fit: the byte count does not overflow, lies
  // within the limit, and the system grants a reservation of that size
  // (mapped and released at once, no page touched).
  bool fits(std::uint64_t rows, std::uint64_t cols) const noexcept;

  // Test seam: grids of more than `bytes` are refused as if memory ran out.
  void limitTo(std::uint64_t bytes) noexcept { limit_.store(bytes); }

 private:
  std::uint64_t cellBytes_;
  std::atomic<std::uint64_t> limit_{std::numeric_limits<std::uint64_t>::max()};
};

// The refusal of a grid that GridMemoryCheck::fits turned down.
std::string gridNotAllocated(std::uint64_t rows, std::uint64_t cols);

}  // namespace vantrel::module_bounds
