// Checks and encodes waveforms before they are written to the waveform nodes
// of XLS devices: complex doubles inside the unit circle become pairs of
// signed 32-bit words scaled by 2^17 - 1.
#pragma once

#include <cstdint>
#include <string>

#include "nodes/common/ValuePreprocessor.hpp"

namespace vantrel {

class XlsWaveformPreprocessor final : public ValuePreprocessor {
 public:
  XlsWaveformPreprocessor() : ValuePreprocessor("XlsWaveformPreprocessor") {}

  static constexpr double kScale = 131071.0;  // 2^17 - 1
  // Two units in the last place above 1: rounding of re^2 + im^2 for points
  // on the circle stays accepted.
  static constexpr double kNormLimit = 1.0000000000000004;

  // Raises VQTypeMismatchException for an element type other than complex
  // double, VQOutOfRangeException for an element that is infinite, NaN or
  // outside the unit circle.
  void validate(const void* data, std::uint32_t elementType, std::uint64_t count) const;
  // validate, then encode.
  PreprocessedValue process(const void* data, std::uint32_t elementType, std::uint64_t count) const override;
  // The encoded words of validated complex doubles (element type uint32,
  // 2 x count elements): each part x 131071, rounded half away from zero,
  // as a two's-complement 32-bit word.
  static PreprocessedValue encode(const void* data, std::uint64_t count);
};

// The process-wide instance.
const XlsWaveformPreprocessor& xlsWaveformPreprocessor();

}  // namespace vantrel
