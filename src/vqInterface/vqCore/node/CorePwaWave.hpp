// Periodic-waveform-analyser results: the wave record decoded from value type
// 8, its signal selection, and the node vqData<CorePwaWave>, instantiated
// once in CorePwaWave.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "vqInterface/vqCore/node/vqData.hpp"

namespace vantrel {

struct VQEvent;

inline constexpr std::size_t kPwaEventHeaderSize = 48;
inline constexpr std::size_t kPwaEventBinSize = 32;

struct CorePwaBin {
  double binphase = 0.0;
  double x = 0.0;
  double y = 0.0;
  std::uint32_t countbin = 0;
  double spare0 = std::numeric_limits<double>::quiet_NaN();  // not carried by the event
  double spare1 = std::numeric_limits<double>::quiet_NaN();
};

struct CorePwaWave {
  // Decodes one wave from a payload spanning the readable payload area; bins
  // that the stated count would place beyond it are dropped with a warning.
  static CorePwaWave fromEvent(std::span<const std::uint8_t> payload);
  // Header field by index 0 to 9 as a double; "Illegal signal index." otherwise.
  double selectSignal(std::uint64_t index) const;

  std::uint64_t timestamp = 0;
  std::uint64_t samplecount = 0;
  double frequency = 0.0;
  std::uint32_t inputselect = 0;
  std::uint32_t oscselect = 0;
  std::uint32_t harmonic = 1;
  std::uint8_t type = 0;
  std::uint8_t mode = 0;
  std::uint8_t overflow = 0;
  std::uint8_t commensurable = 0;
  std::vector<CorePwaBin> bins;
};

template <>
struct PayloadTraits<CorePwaWave> : TimestampedPayloadTraits<CorePwaWave> {
  // One wave per event; the wave becomes the node's last value.
  static void appendEvent(vqData<CorePwaWave>& node, const VQEvent& event);
};

extern template class vqData<CorePwaWave>;

}  // namespace vantrel
