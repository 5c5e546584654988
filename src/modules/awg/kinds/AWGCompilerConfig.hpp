// The settings of one sequencer compilation, made by the compile front door
// and read by every compiler stage. Plain data.
#pragma once

#include <cmath>
#include <cstdint>

namespace vantrel {

// Bits of AWGCompilerConfig::debugFlags: dumps written to standard output.
namespace compilerdebug {
inline constexpr std::uint32_t printListing = 1;
inline constexpr std::uint32_t printSyntaxTree = 2;
inline constexpr std::uint32_t printPrefetchTree = 4;
inline constexpr std::uint32_t printResources = 8;
inline constexpr std::uint32_t printTimingGraph = 16;
inline constexpr std::uint32_t printMachineCode = 32;
}  // namespace compilerdebug

struct AWGCompilerConfig {
  std::int32_t deviceType = 1;               // an AwgDeviceKind
  double sampleRate = std::nan("");          // what the caller configured; NaN when none
  bool fifoAllocation = false;
  bool fifoMode = false;
  std::uint64_t deviceCount = 1;
  std::uint64_t deviceIndex = 0;             // must be below deviceCount
  std::uint32_t optimizationFlags = 255;
  std::uint32_t debugFlags = 0;              // compilerdebug bits
  bool sourceComments = false;
  bool timingAnalysis = false;
  std::uint64_t loopUnrollLimit = 131072;    // most compile-time loop passes
};

}  // namespace vantrel
