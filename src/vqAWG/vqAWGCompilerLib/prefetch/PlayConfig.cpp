/*
 * Compares two play configurations and packs one into the play unit's 32-bit word; neither
 * function keeps any state.
 */
#include "vqAWG/vqAWGCompilerLib/prefetch/PlayConfig.hpp"

namespace vantrel {

bool PlayConfig::differs(const PlayConfig& a, const PlayConfig& b) {
  // Once the rates are equal, testing the rate of one side settles whether hold counts.
  const bool same = a.channelMask == b.channelMask && a.rate == b.rate && a.channelSelect == b.channelSelect &&
                    a.aux == b.aux && a.markerBits == b.markerBits && a.modeBits == b.modeBits &&
                    a.precompFlags == b.precompFlags && a.noWaveform == b.noWaveform &&
                    (a.rate <= 0 || a.hold == b.hold);
  return !same;
}

std::uint32_t configurationWord(const PlayConfig& config, std::int32_t globalRate) {
  const std::int32_t r = config.rate < 0 ? globalRate : config.rate;
  const bool silent = config.noWaveform || config.hold;
  const auto mask = static_cast<std::uint32_t>(config.channelMask) & 3u;

  // Mask 3, rate 2 and channel select 0x3FFC give 3 | 0x8 | 0xFFF00 = 0xFFF0B.
  std::uint32_t word = silent ? 1u : mask;
  // Still negative here means neither rate is set; bit 22 below keeps that apart from rate 0.
  if (r >= 0) word |= (static_cast<std::uint32_t>(r) & 0xFu) << 2;
  // On hold the outputs keep their last value; this pattern selects exactly that.
  word |= config.hold ? 0x9F00u : (config.channelSelect << 6) & 0xFFFC0u;
  if (config.aux) word |= mask << 20;
  if (r < 0) word |= 1u << 22;
  if (silent) word |= 1u << 23;
  word |= (config.markerBits & 0xFu) << 24;
  word |= (config.modeBits & 3u) << 28;
  word |= (config.precompFlags & 3u) << 30;
  return word;
}

}  // namespace vantrel
