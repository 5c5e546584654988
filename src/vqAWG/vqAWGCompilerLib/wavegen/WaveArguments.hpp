// Small helpers shared by the waveform function sources: argument
// descriptors, the count messages and the catalogue numbers they use.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"
#include "vqAWG/vqAWGCompilerLib/driver/CompilerServices.hpp"

namespace vantrel::wavegen {

// Catalogue numbers of the waveform functions' messages.
namespace msg {
inline constexpr std::int32_t deprecatedFunction = 52;
inline constexpr std::int32_t atLeastArguments = 58;
inline constexpr std::int32_t firstArgumentWave = 77;
inline constexpr std::int32_t secondArgumentConst = 78;
inline constexpr std::int32_t onlyWaveforms = 79;
inline constexpr std::int32_t amplitudeAboveOne = 81;
inline constexpr std::int32_t mustBeConst = 82;
inline constexpr std::int32_t mustBeString = 83;
inline constexpr std::int32_t levelOutOfRange = 84;
inline constexpr std::int32_t beyondWaveLength = 85;
inline constexpr std::int32_t joinNeedsTwo = 86;
inline constexpr std::int32_t unknownWaveform = 87;
inline constexpr std::int32_t argumentCount = 88;
inline constexpr std::int32_t argumentCountEither = 89;
inline constexpr std::int32_t mustBePositive = 91;
inline constexpr std::int32_t positionBeyondLength = 92;
inline constexpr std::int32_t outOfRange = 93;
inline constexpr std::int32_t mustNotBeZero = 95;
inline constexpr std::int32_t markerCapped = 96;
inline constexpr std::int32_t markerBitOneOrTwo = 97;
inline constexpr std::int32_t lfsrInitialZero = 98;
inline constexpr std::int32_t unknownFunction = 210;
inline constexpr std::int32_t longVect = 219;
inline constexpr std::int32_t channelMismatch = 223;
inline constexpr std::int32_t unequalLengths = 226;
}  // namespace msg

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;

// A centre position truncated toward zero and taken as an unsigned 32-bit
// number, as the position warnings compare it (negative centres wrap to large
// values; positions beyond any integer count as the largest).
inline std::uint32_t wrappedPosition(double position) {
  const double t = std::trunc(position);
  if (!(std::fabs(t) < 9.2e18)) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(t)));
}

// "k (role)".
inline std::string descriptor(std::size_t position, const char* role) {
  return std::to_string(position) + " (" + role + ")";
}

// Message 88 naming `expected` (a count or a text such as "1 to 3").
template <class Expected>
[[noreturn]] inline void throwCount(const std::string& function, const Expected& expected, std::size_t given) {
  throw WaveformGeneratorException(formatErrorMessage(msg::argumentCount, function, expected, given));
}

}  // namespace vantrel::wavegen
