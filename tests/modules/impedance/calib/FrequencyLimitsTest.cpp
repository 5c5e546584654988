/*
 * Checks the search for the frequency up to which a load measurement can be used, from its helpers
 * up to the limit lists of a record. MovingAverageFilter and ComputeBandwidth are tested on short
 * lists that can be worked out by hand. The limit tests use synthetic traces from loadTrace, whose
 * fall starts at a known frequency, in a record from limitsData with the same sweep. Input that
 * cannot be judged has to leave the existing limits alone.
 */
#include "modules/impedance/calib/FrequencyLimits.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vantrel::impedance {
namespace {

// The window stays centred and is at most five wide, so it shrinks to three and then one towards
// either end: y[1] is (1 + 2 + 4) / 3 in its real part, and y[0] is x[0] itself.
TEST(MovingAverage, WindowsGrowAndShrinkAtTheEnds) {
  const std::vector<std::complex<double>> x = {{1, 0}, {2, 1}, {4, 0}, {8, 2}, {16, 0}};
  std::vector<std::complex<double>> y;
  MovingAverageFilter::filter(x, y);
  ASSERT_EQ(y.size(), 5u);
  EXPECT_EQ(y[0], x[0]);
  EXPECT_EQ(y[1], (x[0] + x[1] + x[2]) / 3.0);
  EXPECT_EQ(y[2], (x[0] + x[1] + x[2] + x[3] + x[4]) / 5.0);
  EXPECT_EQ(y[3], (x[2] + x[3] + x[4]) / 3.0);
  EXPECT_EQ(y[4], x[4]);

  // The output starts with the wrong size to show that the filter resizes it. With squares as
  // input, out[3] = 55 / 5 = 11 uses the full window and out[5] = 77 / 3 the narrower one.
  std::vector<std::complex<double>> longer(7), out(3);
  for (std::size_t i = 0; i < 7; ++i) longer[i] = {double(i * i), 0};
  MovingAverageFilter::filter(longer, out);
  ASSERT_EQ(out.size(), 7u);
  EXPECT_DOUBLE_EQ(out[3].real(), (1 + 4 + 9 + 16 + 25) / 5.0);
  EXPECT_DOUBLE_EQ(out[5].real(), (16 + 25 + 36) / 3.0);

  const std::vector<std::complex<double>> tiny = {{1, 1}, {2, 2}};
  MovingAverageFilter::filter(tiny, out);
  EXPECT_EQ(out, tiny);
}

TEST(ComputeBandwidth, UniqueAndMultipleCrossings) {
  // The values drop below 4 between index 1 and 2, and the result is the last index above the
  // threshold.
  const std::vector<double> once = {5, 5, 3, 2};
  auto r = ComputeBandwidth::computeIndex(once, once, 4, true);
  EXPECT_EQ(ComputeBandwidth::indexOf(r), 1);
  EXPECT_TRUE(ComputeBandwidth::isUnique(r));

  // This list crosses 4 three times, so the result is not unique. The flag then picks a side of
  // the last crossing: true gives 4, the value below, and false gives 3, the value above.
  const std::vector<double> twice = {5, 5, 3, 5, 3};
  r = ComputeBandwidth::computeIndex(twice, twice, 4, true);
  EXPECT_EQ(ComputeBandwidth::indexOf(r), 4);
  EXPECT_FALSE(ComputeBandwidth::isUnique(r));
  r = ComputeBandwidth::computeIndex(twice, twice, 4, false);
  EXPECT_EQ(ComputeBandwidth::indexOf(r), 3);

  // Index -1 means that no crossing was found, and the unique mark tells why: set when all values
  // lie above the threshold, clear when all lie below. A caller that looks at the index alone
  // cannot tell the two apart.
  r = ComputeBandwidth::computeIndex({6, 7}, {6, 7}, 4, true);
  EXPECT_EQ(ComputeBandwidth::indexOf(r), -1);
  EXPECT_TRUE(ComputeBandwidth::isUnique(r));
  r = ComputeBandwidth::computeIndex({1, 2}, {1, 2}, 4, true);
  EXPECT_EQ(ComputeBandwidth::indexOf(r), -1);
  EXPECT_FALSE(ComputeBandwidth::isUnique(r));
  // Lists of different length also give -1.
  r = ComputeBandwidth::computeIndex({1, 2}, {1}, 4, true);
  EXPECT_EQ(ComputeBandwidth::indexOf(r), -1);
  EXPECT_TRUE(ComputeBandwidth::isUnique(ComputeBandwidth::computeIndex({}, {}, 1, true)));
}

// A load trace over 80 Hz .. 10 MHz whose magnitude is flat and starts to
// fall at fallFrom (Hz).
CalibTrace loadTrace(float currentRange, double fallFrom) {
  CalibTrace trace;
  trace.CURRENTRANGES = {currentRange};
  trace.VOLTAGERANGES = {3.0F};
  for (int i = 0; i < 201; ++i) {
    // 201 points evenly spaced on a logarithmic axis: i = 0 gives 80 Hz, i = 200 gives 10 MHz, and
    // neighbours lie about 6 % apart.
    const double f = 80 * std::pow(1e7 / 80, i / 200.0);
    trace.FREQUENCY.push_back(f);
    // Beyond fallFrom the magnitude drops as 1/f, to 500 at twice that frequency. A fallFrom above
    // 10 MHz, such as 1e9, gives a flat trace.
    const double magnitude = f < fallFrom ? 1000.0 : 1000.0 * fallFrom / f;
    trace.LOAD.emplace_back(magnitude, 0);
  }
  return trace;
}

// Start, stop and number of points must match the sweep of loadTrace, because the traces are put
// into this record.
CalibData limitsData() {
  CalibData data;
  data.START = 80;
  data.STOP = 1e7;
  data.POINTS = 201;
  data.writeDefaultFreqLimits();
  return data;
}

TEST(FrequencyLimits, PointsPerDecadeAndUnusableInputKeepTheList) {
  CalibData data = limitsData();
  data.START = 1000;
  data.STOP = 1e7;
  // 99 points over four decades, just under 25 per decade, and no traces: the list has to come
  // back unchanged.
  data.POINTS = 99;
  const auto before = data.FREQLIMIT4T;
  EXPECT_FALSE(findFreqLimitsMinRange(data, false, 1e7));
  EXPECT_EQ(data.FREQLIMIT4T, before);
  // With empty lists, or with one value for two frequencies, the standard limit passed in is
  // returned.
  EXPECT_EQ(computeFreqLimitsMinRange({}, {}, 5.0), 5.0);
  EXPECT_EQ(computeFreqLimitsMinRange({{1, 0}}, {1, 2}, 5.0), 5.0);
  // Less than one decade below the standard limit.
  const CalibTrace trace = loadTrace(1e-3F, 1e9);
  // From 80 Hz to 500 Hz is a factor of 6.25, less than a decade.
  EXPECT_EQ(computeFreqLimitsMinRange(trace.LOAD, trace.FREQUENCY, 500.0), 500.0);
}

TEST(FrequencyLimits, AFallingLoadLowersTheLimit) {
  const CalibTrace falling = loadTrace(1e-3F, 2e5);
  const double limit = computeFreqLimitsMinRange(falling.LOAD, falling.FREQUENCY, 1e6);
  // The bounds are loose on purpose of the test: the fall begins at 200 kHz, but the result
  // depends on the grid of frequencies and on how far the magnitude must drop.
  EXPECT_GT(limit, 1e5);
  EXPECT_LT(limit, 3e5);
  const CalibTrace flat = loadTrace(1e-3F, 1e9);
  EXPECT_EQ(computeFreqLimitsMinRange(flat.LOAD, flat.FREQUENCY, 1e6), 1e6);

  // Entries (10 mA, 10 MHz), (1 mA, 1 MHz), (10 uA, 1 kHz): the 1 mA trace
  // falls from 200 kHz on, below its own entry's 1 MHz, so both limits come
  // down to where the fall begins.
  CalibData data = limitsData();
  // The 10 mA trace is itself flat, so entry 0 comes down solely because of the 1 mA trace.
  data.TRACES = {loadTrace(1e-2F, 1e9), loadTrace(1e-3F, 2e5)};
  EXPECT_TRUE(findFreqLimitsMinRange(data, false, 2e7));
  for (std::size_t k : {0u, 1u}) {
    EXPECT_GT(data.FREQLIMIT4T[k].imag(), 1e5) << k;
    EXPECT_LT(data.FREQLIMIT4T[k].imag(), 3e5) << k;
  }
  // The 10 uA entry has no trace here, and its 1 kHz already lies below the fall.
  EXPECT_EQ(data.FREQLIMIT4T[2], limitsData().FREQLIMIT4T[2]);
  EXPECT_EQ(data.FREQLIMIT2T, limitsData().FREQLIMIT2T);  // the other list untouched
}

TEST(FrequencyLimits, FlatTracesKeepTheListAndZeroRangesAreSafe) {
  CalibData data = limitsData();
  // One flat trace for each decade of current from 10 mA to 10 uA; with no fall anywhere, the call
  // reports no change.
  data.TRACES = {loadTrace(1e-2F, 1e9), loadTrace(1e-3F, 1e9), loadTrace(1e-4F, 1e9), loadTrace(1e-5F, 1e9)};
  EXPECT_FALSE(findFreqLimitsMinRange(data, false, 2e7));
  EXPECT_EQ(data.FREQLIMIT4T, limitsData().FREQLIMIT4T);

  // A negative limit frequency before a zero range: no decade to search.
  data.FREQLIMIT4T = {{0.01, -5}, {0, 3}, {0.001, 1}};
  // The flat traces are still in the record, so this call has data to work with and must still get
  // past the odd entries without changing the first.
  EXPECT_FALSE(findFreqLimitsMinRange(data, false, 2e7));
  EXPECT_EQ(data.FREQLIMIT4T[0].imag(), -5);
}

}  // namespace
}  // namespace vantrel::impedance
