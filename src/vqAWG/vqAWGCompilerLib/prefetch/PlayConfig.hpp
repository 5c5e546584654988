// The play parameters of one play or table statement, and the 32-bit word
// that configures the AWG's play unit from them (the operand of cwvf).
#pragma once

#include <cstdint>

namespace vantrel {

struct PlayConfig {
  std::int32_t channelMask = -1;    // -1: no configuration yet
  std::int32_t rate = 0;            // -1: the global rate applies
  std::uint32_t channelSelect = 0;  // 14 bits; a clear bit per output driven
  bool aux = false;
  std::uint32_t markerBits = 0;
  std::uint32_t modeBits = 0;  // two low bits in use
  std::uint32_t precompFlags = 0;
  bool playNow = false;
  bool hold = false;
  bool noWaveform = false;

  // Whether two plays need different configurations. The play-now flag is
  // never compared; the hold flags only matter with a positive rate.
  static bool differs(const PlayConfig& a, const PlayConfig& b);
};
// The record is copied as a 32-byte block.
static_assert(sizeof(PlayConfig) == 32);

// Bits 0-1 output mask (1 without waveform or on hold), 2-5 rate, 6-19
// channel select (a fixed pattern on hold), 20-21 aux outputs, 22 "no rate",
// 23 no waveform/hold, 24-27 marker bits, 28-29 mode, 30-31 precompensation.
// A negative rate in `config` takes `globalRate` instead.
std::uint32_t configurationWord(const PlayConfig& config, std::int32_t globalRate);

}  // namespace vantrel
