/*
 * Checks how a play configuration is packed into its 32-bit word and when two configurations count
 * as different. Both table-driven tests start from a base configuration, apply one edit per row
 * and compare the result, so a failing row points at the edited fields. The word test passes the
 * global rate separately, because it is not part of the configuration. The comparison test runs in
 * both directions, since the order of the arguments must not matter.
 */
#include "vqAWG/vqAWGCompilerLib/prefetch/PlayConfig.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vantrel {
namespace {

// The base of the word table packs to 0x4FFFC0: the select value 0x3FFF shifted left by 6 gives
// 0xFFFC0, and bit 22 is set because there is no rate.
PlayConfig silentPlay() {
  PlayConfig c;
  c.channelMask = 0;
  c.rate = -1;
  c.channelSelect = 0x3FFF;  // drives no output
  return c;
}

struct WordCase {
  const char* what;
  std::function<void(PlayConfig&)> edit;
  std::int32_t globalRate;
  std::uint32_t expected;
};

TEST(PlayConfig, ConfigurationWordFields) {
  // The rate sits in bits 2 to 5: 17 is cut to 1 and adds 4, and global rate 4 adds 0x10 while
  // clearing bit 22. The hold row keeps rate 2 as 8, sets the low bits to 1 and replaces the
  // select field by a fixed 0x27C, which shifted by 6 is 0x9F00.
  const WordCase cases[] = {
      {"no rate, no output, nothing else", [](PlayConfig&) {}, -1, 0x4FFFC0},
      {"global rate replaces a missing rate", [](PlayConfig&) {}, 4, 0x0FFFD0},
      {"only the low four rate bits", [](PlayConfig& c) { c.rate = 17; }, -1, 0x0FFFC4},
      {"own rate wins over the global one", [](PlayConfig& c) { c.rate = 2; }, 9, 0x0FFFC8},
      {"two channels on outputs 1 and 2 with aux",
       [](PlayConfig& c) {
         c.channelMask = 3;
         c.rate = 5;
         c.channelSelect = 0x3FFC;
         c.aux = true;
       },
       -1, 0x3FFF17},
      {"hold: output bits 1, fixed select pattern, bit 23",
       [](PlayConfig& c) {
         c.channelMask = 3;
         c.rate = 2;
         c.hold = true;
       },
       -1, 0x809F09},
      {"no waveform: output bits 1 and bit 23",
       [](PlayConfig& c) {
         c.channelMask = 3;
         c.noWaveform = true;
       },
       -1, 0xCFFFC1},
      {"marker, mode and precompensation bits are cut to their fields",
       [](PlayConfig& c) {
         c.markerBits = 0xF1;
         c.modeBits = 7;
         c.precompFlags = 5;
       },
       -1, 0x714FFFC0},
      {"select bits above 14 do not leak", [](PlayConfig& c) { c.channelSelect = 0xFFFFFFFF; }, -1, 0x4FFFC0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from a fresh base, so edits do not add up from row to row.
    PlayConfig config = silentPlay();
    c.edit(config);
    EXPECT_EQ(configurationWord(config, c.globalRate), c.expected)
        << std::hex << configurationWord(config, c.globalRate);
  }
}

TEST(PlayConfig, DiffersComparesEverythingButPlayNowAndHoldWithoutRate) {
  // The rate stays at its default 0 here, which is why the hold row expects no difference.
  PlayConfig base;
  base.channelMask = 3;
  base.channelSelect = 0x3FFC;
  EXPECT_FALSE(PlayConfig::differs(base, base));

  struct Case {
    const char* what;
    std::function<void(PlayConfig&)> edit;
    bool differs;
  };
  const Case cases[] = {
      {"play-now", [](PlayConfig& c) { c.playNow = true; }, false},
      {"hold at rate 0", [](PlayConfig& c) { c.hold = true; }, false},
      {"channel mask", [](PlayConfig& c) { c.channelMask = 1; }, true},
      {"rate", [](PlayConfig& c) { c.rate = 1; }, true},
      {"channel select", [](PlayConfig& c) { c.channelSelect = 0x3FFF; }, true},
      {"aux", [](PlayConfig& c) { c.aux = true; }, true},
      {"marker bits", [](PlayConfig& c) { c.markerBits = 1; }, true},
      {"mode bits", [](PlayConfig& c) { c.modeBits = 1; }, true},
      {"precompensation", [](PlayConfig& c) { c.precompFlags = 1; }, true},
      {"no-waveform", [](PlayConfig& c) { c.noWaveform = true; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlayConfig other = base;
    c.edit(other);
    EXPECT_EQ(PlayConfig::differs(base, other), c.differs);
    EXPECT_EQ(PlayConfig::differs(other, base), c.differs);
  }

  // With a positive rate (and a negative one) the hold flag counts only when positive.
  PlayConfig rated = base;
  rated.rate = 3;
  PlayConfig held = rated;
  held.hold = true;
  EXPECT_TRUE(PlayConfig::differs(rated, held));
  // Both rates change together, so hold remains the only difference between the two.
  rated.rate = held.rate = -1;
  EXPECT_FALSE(PlayConfig::differs(rated, held));
}

}  // namespace
}  // namespace vantrel
