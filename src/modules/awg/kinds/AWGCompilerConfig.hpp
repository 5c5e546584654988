// The settings of one sequencer compilation, made by the compile front door
// and read by every compiler stage. Plain data.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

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
  std::int32_t deviceType = 1;        // an AwgDeviceKind
  std::uint32_t sampleFormat = 0;     // raw sample format of the image's waveforms
  double sampleRate = std::nan("");   // what the caller configured; NaN when none
  std::uint32_t waveMemoryBase = 0;   // device address where waveform placement starts
  std::uint16_t playChannels = 2;     // channels per core of the play commands
  std::uint16_t auxPlayChannels = 4;  // channels per core of the auxiliary play commands
  // The device's cache mode: explicit prefetch is available, and with
  // fifoMode waveform memory is allocated for FIFO play.
  bool fifoAllocation = false;
  bool fifoMode = false;             // FIFO play mode
  std::uint64_t deviceCount = 1;     // AWG cores compiled together as one group
  std::uint64_t awgIndex = 0;        // index of that group (AWG core index / deviceCount)
  std::uint64_t deviceIndex = 0;     // the compiled core within the group; below deviceCount
  std::vector<std::string> options;  // the device's installed options, one per entry
  std::uint32_t optimizationFlags = 255;
  std::uint32_t debugFlags = 0;  // compilerdebug bits
  bool sourceComments = false;
  bool timingAnalysis = false;
  std::uint64_t loopUnrollLimit = 131072;  // most compile-time loop passes
  bool compressSections = false;           // ".c" and ".asm" written zlib-compressed
  std::uint64_t waveCacheSize = 0;         // limit of the parsed waveform-file cache; 0: no cache
  std::string waveCacheDirectory;          // directory of that cache; empty when none
};

}  // namespace vantrel
