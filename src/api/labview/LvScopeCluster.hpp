// The scope-shot cluster shared by the scope event converter and the module
// scope reader: its preparation, scalar members and sample arrays.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel::lv {

// The members of one shot as the cluster delivers them.
struct ScopeClusterValues {
  std::uint64_t timestamp = 0;
  std::uint64_t triggertimestamp = 0;
  double dt = 0.0;
  std::uint8_t channelenable[4] = {};
  std::uint8_t channelinput[4] = {};
  std::uint8_t channelbwlimit[4] = {};
  std::uint8_t channelmath[4] = {};
  float channelscaling[4] = {};
  double channeloffset[4] = {};
  std::uint64_t triggerenable = 0;
  std::uint64_t triggerinput = 0;
  std::uint32_t sequencenumber = 0;
  std::uint32_t segmentnumber = 0;
  std::uint32_t blocknumber = 0;
  std::uint8_t datatransfermode = 0;
  std::uint8_t blockmarker = 0;
  std::uint8_t flags = 0;
  std::uint8_t sampleformat = 0;
  std::uint32_t samplecount = 0;
  std::uint64_t totalsamples = 0;
};

// The three sample arrays, by sample width.
enum class ScopeSamples { Int16, Int32, Float };

// Prepares the six channel arrays with 4 elements and the three sample arrays
// with 0; false when the host refuses a resize.
bool prepareScopeCluster(void* cluster) noexcept;
// Writes the scalars and the four elements of every channel array (prepared).
void writeScopeValues(void* cluster, const ScopeClusterValues& values) noexcept;
// Prepares the chosen sample array with m elements and copies m samples of
// its width from `samples`; false when the host refuses the resize.
bool writeScopeSamples(void* cluster, ScopeSamples kind, const void* samples, std::size_t m) noexcept;

}  // namespace vantrel::lv
