/*
 * Builds multi-channel signals in several ways and checks that samples, per-entry markers,
 * per-channel markers and length stay consistent. Samples are interleaved by channel, so the
 * length is the number of entries divided by the number of channels. Push and append both merge
 * markers into the per-channel masks, and a placeholder carries a length without samples until
 * something needs them.
 */
#include "vqAWG/vqAWGCompilerLib/waveform/Signal.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace vantrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<double>;

TEST(Signal, ConstructorsKeepTheInvariants) {
  const Signal preset(8);
  EXPECT_EQ(preset.channels, 1);
  EXPECT_EQ(preset.channelMarkers, Bytes{0});
  EXPECT_EQ(preset.length, 8u);  // preset before the first push
  EXPECT_TRUE(preset.samples.empty());
  EXPECT_GE(preset.samples.capacity(), 8u);

  const Signal plain(Samples{1, 2, 3, 4, 5, 6}, 2);
  EXPECT_EQ(plain.markers, Bytes(6, 0));
  EXPECT_EQ(plain.channelMarkers, (Bytes{0, 0}));
  EXPECT_EQ(plain.length, 3u);

  // The channel count comes from the size of the last list, so three entries make one frame of
  // three channels.
  const Signal marked(Samples{0.5, -0.5, 0.25}, Bytes{1, 2, 0}, Bytes{3, 0, 1});
  EXPECT_EQ(marked.channels, 3);
  EXPECT_EQ(marked.length, 1u);
  EXPECT_FALSE(marked.placeholder);

  // Zero channels: the empty result of a cut; the length never divides by 0.
  const Signal none(Samples{}, Bytes{}, Bytes{});
  EXPECT_EQ(none.channels, 0);
  EXPECT_EQ(none.length, 0u);
  const Signal noChannels(Samples{1.0, 2.0}, 0);
  EXPECT_EQ(noChannels.length, 0u);
}

TEST(Signal, BadInputIsRefused) {
  // Two samples with one marker are refused, as every entry needs its own marker.
  EXPECT_THROW(Signal(Samples{1, 2}, Bytes{0}, Bytes{0}), std::invalid_argument);
  // 65536 channels is one more than a 16-bit count can hold.
  EXPECT_THROW(Signal::makePlaceholder(4, Bytes(65536, 0)), std::length_error);
  Signal empty;
  EXPECT_THROW(empty.push(1, 0.0), std::logic_error);
}

TEST(Signal, FilledSetsEveryChannelMarkerAlsoWhenEmpty) {
  // The first argument counts entries, not frames: 6 entries over 3 channels give length 2.
  const Signal s = Signal::filled(6, 2, 3, 0.75);
  EXPECT_EQ(s.samples, Samples(6, 0.75));
  EXPECT_EQ(s.markers, Bytes(6, 2));
  EXPECT_EQ(s.channelMarkers, (Bytes{2, 2, 2}));
  EXPECT_EQ(s.length, 2u);

  const Signal zero = Signal::filled(0, 1, 2, 0.0);
  EXPECT_EQ(zero.channelMarkers, (Bytes{1, 1}));
  EXPECT_EQ(zero.length, 0u);
}

TEST(Signal, PushOrsTheMarkerIntoTheChannelOfTheEntry) {
  // The preset length counts frames. An entry's channel is its position modulo the channel count,
  // so channel 0 collects 1 | 2 = 3 and channel 1 collects 2 | 0 = 2.
  Signal s = Signal::withCapacity(2, Bytes{0, 0});
  EXPECT_EQ(s.length, 2u);
  s.push(1, 0.1);           // channel 0
  EXPECT_EQ(s.length, 0u);  // recomputed: half a frame
  s.push(2, 0.2);           // channel 1
  s.push(2, 0.3);           // channel 0
  s.push(0, 0.4);           // channel 1
  EXPECT_EQ(s.channelMarkers, (Bytes{3, 2}));
  EXPECT_EQ(s.markers, (Bytes{1, 2, 2, 0}));
  EXPECT_EQ(s.length, 2u);
}

TEST(Signal, PlaceholderReadsAsSilenceAndStaysAPlaceholder) {
  Signal target(Samples{1.0, 1.0}, Bytes{1, 0}, Bytes{1});
  Signal hole = Signal::makePlaceholder(3, Bytes{2});
  EXPECT_TRUE(hole.samples.empty());
  EXPECT_EQ(hole.length, 3u);

  // Appending changes its argument too: the hole receives its three zeros, so it cannot be const.
  target.append(hole);
  EXPECT_EQ(target.samples, (Samples{1.0, 1.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(target.markers, (Bytes{1, 0, 0, 0, 0}));
  EXPECT_EQ(target.channelMarkers, Bytes{3});  // the declared markers count
  EXPECT_EQ(target.length, 5u);
  // The placeholder was filled in place.
  EXPECT_TRUE(hole.placeholder);
  EXPECT_EQ(hole.samples.size(), 3u);
}

TEST(Signal, AppendOrsOnlyTheSharedChannelsAndSkipsEmptySignals) {
  Signal a(Samples{1, 2}, Bytes{0, 0}, Bytes{0, 0});
  Signal wider(Samples{3, 4, 5, 6, 7, 8}, Bytes{1, 2, 0, 0, 0, 1}, Bytes{1, 2, 1});
  // All six entries are taken although the widths differ, so 8 entries over 2 channels give length
  // 4. The third channel's mask has no counterpart and is dropped.
  a.append(wider);
  EXPECT_EQ(a.channelMarkers, (Bytes{1, 2}));
  EXPECT_EQ(a.samples.size(), 8u);
  EXPECT_EQ(a.length, 4u);

  // This signal declares marker 3 on both channels, which would show up in the masks if the empty
  // append were not skipped.
  Signal nothing = Signal::filled(0, 3, 2, 0.0);
  a.append(nothing);
  EXPECT_EQ(a.channelMarkers, (Bytes{1, 2}));  // a zero-length signal adds no markers
}

}  // namespace
}  // namespace vantrel
