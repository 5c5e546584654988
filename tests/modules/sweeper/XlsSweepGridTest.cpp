// The XLS sweeper's grid, visiting orders, multiband settings lists and
// device path vocabulary.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/sweeper/XlsDevicePaths.hpp"
#include "modules/sweeper/XlsSweepGrid.hpp"
#include "support/ThrownMessage.hpp"

namespace vantrel::detail {
namespace {

using testing::thrownMessage;

// Each value equals its position, so after a reordering the vector reads directly as the sequence
// of visited grid indices.
std::vector<double> indices(std::size_t n) {
  std::vector<double> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<double>(i));
  return v;
}

TEST(XlsSweepGrid, LinearAndLogarithmicGridsAndTheirRefusals) {
  const auto linear = makeLinearGrid(100, 1000.0, 1e6);
  ASSERT_EQ(linear.size(), 100u);
  EXPECT_EQ(linear.front(), 1000.0);
  // Both ends belong to the grid, so 100 points span 99 gaps: 999000 / 99 = 10090.909.
  EXPECT_NEAR(linear[1] - linear[0], 10090.909090909, 1e-6);
  EXPECT_NEAR(linear.back(), 1e6, 1e-6);
  const auto log = makeLogarithmicGrid(5, 10.0, 1e5);
  const std::vector<double> expected{10, 100, 1000, 1e4, 1e5};
  ASSERT_EQ(log.size(), 5u);
  // The ends are 10^4 apart over four steps, a factor of 10 per point. Comparing ratios keeps the
  // tolerance relative across the decades.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(log[i] / expected[i], 1.0, 1e-12);
  // A start of zero has no logarithm. It is replaced by 1e-15 rather than refused, unlike the
  // negative start below.
  EXPECT_EQ(makeLogarithmicGrid(3, 0.0, 10.0).front(), 1e-15);
  EXPECT_EQ(thrownMessage([] { makeLogarithmicGrid(3, -1.0, 10.0); }),
            "For negative grid values only linear sweeps are supported.");
  // The count is tested first.
  EXPECT_EQ(thrownMessage([] { makeLogarithmicGrid(1, -1.0, 10.0); }),
            "At least two samples must be recorded in a sweep.");
  EXPECT_EQ(thrownMessage([] { makeLinearGrid(1, 1.0, 10.0); }), "At least two samples must be recorded in a sweep.");
  EXPECT_EQ(thrownMessage([] { makeRawGrid(3, 1.0, 2.0, 2); }), "Unknown xmapping.");
  EXPECT_EQ(thrownMessage([] { orderGrid({1.0, 2.0}, 4); }), "Unknown scan.");
}

TEST(XlsSweepGrid, BidirectionalScanOfThreePointsDoesNotRepeatTheTurningPoint) {
  // Three points give five visits, 2 * 3 - 1, with 3e6 visited once. Mapping 0 is the linear one.
  EXPECT_EQ(orderGrid(makeRawGrid(3, 1e6, 3e6, 0), 2), (std::vector<double>{1e6, 2e6, 3e6, 2e6, 1e6}));
  // An empty grid has no turning point to leave out, so it must come back empty.
  EXPECT_TRUE(bidirectionalOrder({}).empty());
  EXPECT_EQ(orderGrid({1, 2, 3}, 3), (std::vector<double>{3, 2, 1}));
  EXPECT_EQ(orderGrid({1, 2, 3}, 0), (std::vector<double>{1, 2, 3}));
}

TEST(XlsSweepGrid, BinaryOrderIsABreadthFirstBisectionStartingWithBothEnds) {
  // Midpoints round down and intervals are split level by level. For ten points: the ends 0 and 9,
  // then 4, then 2 and 6 from the two halves, then 1, 3, 5, 7, and last 8, the one point left
  // between 7 and 9.
  const std::vector<std::pair<std::size_t, std::vector<double>>> cases{
      {2, {0, 1}},
      {3, {0, 2, 1}},
      {4, {0, 3, 1, 2}},
      {5, {0, 4, 2, 1, 3}},
      {8, {0, 7, 3, 1, 5, 2, 4, 6}},
      {10, {0, 9, 4, 2, 6, 1, 3, 5, 7, 8}},
  };
  for (const auto& [n, order] : cases) EXPECT_EQ(binaryOrder(indices(n)), order) << n << " points";
  // Every point once, also for a large grid.
  auto big = binaryOrder(indices(1001));
  // Sorting discards the visiting order, so the comparison fails on a lost or repeated index and
  // on nothing else.
  std::sort(big.begin(), big.end());
  EXPECT_EQ(big, indices(1001));
}

TEST(XlsSweepGrid, BandTableAndBandSplit) {
  const BandTable& bands = multibandBandTable();
  ASSERT_EQ(bands.size(), 75u);
  EXPECT_EQ(bands[0].upper, 8e8);
  EXPECT_EQ(bands[1].centre, 1e9);
  EXPECT_EQ(bands[1].upper, 9.9e8);
  EXPECT_EQ(bands.back().upper, 8500000000.001);
  EXPECT_EQ(bands.back().centre, 8e9);
  // Each case maps a frequency to a band centre and an oscillator offset that add up to it. The
  // upper limit is inclusive: 8e8 stays in the first band with centre 0. 1e9 lies above the 9.9e8
  // limit of band 1 and goes to centre 1.1e9, which makes its offset negative.
  const std::vector<std::pair<double, std::pair<double, double>>> cases{
      {5e8, {0, 5e8}},        {8e8, {0, 8e8}},          {1e9, {1.1e9, -1e8}},
      {2.2e9, {2.3e9, -1e8}}, {2.25e9, {2.1e9, 1.5e8}}, {8.4e9, {8e9, 4e8}},
  };
  for (const auto& [f, expected] : cases) {
    const auto split = splitIntoBands({f}, bands).front();
    EXPECT_DOUBLE_EQ(split.first, expected.first) << f;
    EXPECT_NEAR(split.second, expected.second, 1e-3) << f;
  }
  EXPECT_NE(thrownMessage([&] { splitIntoBands({9e9}, bands); }).find("highest frequency band"), std::string::npos);
}

TEST(XlsSweepGrid, SettingsListsOfPlainAndMultibandGridNodes) {
  const auto plain = makeGridNodeSettings({1.0, 2.0}, "oscs/0/freq", multibandBandTable());
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[1], (NodeSettings{{"oscs/0/freq", 2.0}}));
  const auto multi = makeGridNodeSettings({5e8, 1e9}, "/dev12000/multiband/sigins/0/oscs/1/", multibandBandTable());
  ASSERT_EQ(multi.size(), 2u);
  // 5e8 falls in the band with centre 0, so the RF path is off, no synthesizer is set and the
  // oscillator carries the whole frequency. The paths lose the device prefix and take their
  // channel and oscillator indices from the grid node.
  EXPECT_EQ(multi[0],
            (NodeSettings{
                {"sigouts/0/rfpath", std::int64_t{0}}, {"sigins/0/rfpath", std::int64_t{0}}, {"oscs/1/freq", 5e8}}));
  // Going from centre 0 to 1.1e9 takes four settings: both RF switches, the centre and the
  // oscillator.
  ASSERT_EQ(multi[1].size(), 4u);
  EXPECT_EQ(multi[1][2], (NodeSetting{"synthesizers/0/centerfreq", 1.1e9}));
}

TEST(XlsDevicePaths, MultibandListsSwitchTheRfPathOnlyAtZeroCrossings) {
  const std::string channel = "multiband/sigins/1/oscs/2";
  // The pairs are centre and oscillator frequency. The first point has no predecessor and states
  // its RF path in full. After that a setting appears when it changes: the second and fourth
  // points repeat the centre and write the oscillator alone, and the return to 0 switches the path
  // off without writing a centre.
  const auto lists = buildMultibandSettings({{0, 1}, {0, 2}, {1e9, 3}, {1e9, 4}, {0, 5}}, channel);
  const auto off = std::int64_t{0}, on = std::int64_t{1};
  const std::vector<NodeSettings> expected{
      {{"sigouts/1/rfpath", off}, {"sigins/1/rfpath", off}, {"oscs/2/freq", 1.0}},
      {{"oscs/2/freq", 2.0}},
      {{"sigouts/1/rfpath", on}, {"sigins/1/rfpath", on}, {"synthesizers/1/centerfreq", 1e9}, {"oscs/2/freq", 3.0}},
      {{"oscs/2/freq", 4.0}},
      {{"sigouts/1/rfpath", off}, {"sigins/1/rfpath", off}, {"oscs/2/freq", 5.0}},
  };
  EXPECT_EQ(lists, expected);
  const auto startsOn = buildMultibandSettings({{2e9, 1}, {2.1e9, 2}}, channel);
  EXPECT_EQ(startsOn[0], (NodeSettings{{"sigouts/1/rfpath", on},
                                       {"sigins/1/rfpath", on},
                                       {"synthesizers/1/centerfreq", 2e9},
                                       {"oscs/2/freq", 1.0}}));
  // Both centres are above zero, so the RF path stays on and just the new centre and the
  // oscillator are written.
  EXPECT_EQ(startsOn[1], (NodeSettings{{"synthesizers/1/centerfreq", 2.1e9}, {"oscs/2/freq", 2.0}}));
  EXPECT_TRUE(buildMultibandSettings({}, channel).empty());
}

TEST(XlsDevicePaths, RecognisersMatchWholePathsWithSingleDigitIndices) {
  EXPECT_EQ(parseOscillatorFrequencyPath("OSCS/3/FREQ"), 3u);
  EXPECT_FALSE(parseOscillatorFrequencyPath("oscs/10/freq"));
  EXPECT_EQ(parseCenterFrequencyPath("synthesizers/1/centerfreq"), 1u);
  // Case matters for this recogniser, whereas the oscillator path above matches in capitals.
  EXPECT_FALSE(parseCenterFrequencyPath("Synthesizers/0/centerfreq"));
  EXPECT_EQ(parseRfPath("sigouts/1/rfpath"), 1u);
  EXPECT_FALSE(parseRfPath("sigouts/1/rfpath/x"));
  EXPECT_EQ(parseDemodulatorSamplePath("/dev2345/demods/7/sample"), 7u);
  EXPECT_EQ(parseDemodulatorSamplePath("/DEV2345/DEMODS/0/SAMPLE"), 0u);
  EXPECT_FALSE(parseDemodulatorSamplePath("/dev2345/demods/7/sample/x"));
  // A two-digit index is not read as the demodulator of its first digit or as 0.
  EXPECT_FALSE(parseDemodulatorSamplePath("/dev2345/demods/12/sample"));
  EXPECT_EQ(toDeviceRelativePath("/dev2345/oscs/0/freq/"), "oscs/0/freq");
  // Without a device prefix the path is returned as it is, leading slash included.
  EXPECT_EQ(toDeviceRelativePath("/oscs/0/freq"), "oscs/0/freq");
  EXPECT_EQ(rfPath(0, 3), "sigins/3/rfpath");
  EXPECT_EQ(thrownMessage([] { rfPath(2, 0); }), "Unknown RF mode signal.");
}

}  // namespace
}  // namespace vantrel::detail
