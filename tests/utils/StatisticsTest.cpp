/*
 * Checks RunningStatistics, which takes values one at a time, and then the free functions for
 * polar form, comparison and seeding, against results worked out by hand.
 */
#include "utils/Statistics.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vantrel {
namespace {

// The squared deviations from 2.5 add up to 5: stddev divides by 3, populationVariance by 4. The
// mean square is 30 / 4 = 7.5.
TEST(RunningStatisticsTest, MeanSpreadAndMeanSquare) {
  RunningStatistics s;
  for (double v : {1.0, 2.0, 3.0, 4.0}) s.add(v);
  EXPECT_EQ(s.count(), 4u);
  EXPECT_DOUBLE_EQ(s.mean(), 2.5);
  EXPECT_NEAR(s.stddev(), std::sqrt(5.0 / 3.0), 1e-12);
  EXPECT_DOUBLE_EQ(s.populationVariance(), 1.25);
  EXPECT_DOUBLE_EQ(s.meanSquare(), 7.5);
  s.reset();
  EXPECT_EQ(s.count(), 0u);
  EXPECT_TRUE(std::isnan(s.mean()));
}

// Without values there is no result, so NaN is returned and not 0. One value has a mean but no
// spread, as n - 1 is 0.
TEST(RunningStatisticsTest, EmptyAndSingleValue) {
  RunningStatistics s;
  EXPECT_TRUE(std::isnan(s.mean()));
  EXPECT_TRUE(std::isnan(s.stddev()));
  EXPECT_TRUE(std::isnan(s.meanSquare()));
  EXPECT_TRUE(std::isnan(s.populationVariance()));
  s.add(-3.0);
  EXPECT_DOUBLE_EQ(s.mean(), -3.0);
  EXPECT_TRUE(std::isnan(s.stddev()));
  EXPECT_DOUBLE_EQ(s.meanSquare(), 9.0);
}

// The deviations from 1e9 + 10 are -6, -3, 3 and 6, so the variance is 90 / 3 = 30. Sums of raw
// squares near 1e18 would lose this to rounding.
TEST(RunningStatisticsTest, StableForLargeOffset) {
  RunningStatistics s;
  for (double v : {1e9 + 4, 1e9 + 7, 1e9 + 13, 1e9 + 16}) s.add(v);
  EXPECT_NEAR(s.stddev(), std::sqrt(30.0), 1e-6);
}

TEST(NumericUtilitiesTest, PolarForm) {
  EXPECT_DOUBLE_EQ(computeR(3.0, 4.0), 5.0);
  // The arguments are x, then y, the reverse of atan2: the point (-1, 0) lies at pi.
  EXPECT_DOUBLE_EQ(computeTheta(-1.0, 0.0), M_PI);
  EXPECT_DOUBLE_EQ(computeTheta(0.0, 0.0), 0.0);
}

TEST(NumericUtilitiesTest, ExactEquality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(doubleEqual(0.0, -0.0));
  EXPECT_FALSE(doubleEqual(nan, nan));
  EXPECT_FALSE(doubleEqual(1.0, 1.0 + 2.220446049250313e-16));
  EXPECT_TRUE(floatEqual(0.0f, -0.0f));
  EXPECT_FALSE(floatEqual(std::nanf(""), std::nanf("")));
}

// One step of a double above 1.0 still counts as equal, two do not. Zero equals a subnormal of
// either sign, and infinity equals just itself.
TEST(NumericUtilitiesTest, AlmostEqual) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double a, b;
    bool equal;
  };
  const Case cases[] = {
      {1.0, 1.0 + 2.220446049250313e-16, true},
      {1.0, 1.0 + 4.440892098500626e-16, false},
      {0.0, 1e-310, true},
      {0.0, -1e-310, true},
      {-2.0, 2.0, false},
      {inf, inf, true},
      {inf, -inf, false},
      {1.0, inf, false},
      {inf, 1.0, false},
      {nan, nan, false},
      {1e-300, 1e300, false},
  };
  for (const auto& c : cases) EXPECT_EQ(almostEqual(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(NumericUtilitiesTest, SeededEnginesDiffer) {
  std::mt19937_64 a;
  std::mt19937_64 b;
  seedRandomEngine(a);
  // The monotonic clock advances between the two seeds.
  seedRandomEngine(b);
  EXPECT_NE(a(), b());
  // A default-constructed engine has a fixed seed, so a difference shows that the seed was
  // changed.
  EXPECT_NE(std::mt19937_64()(), a());
}

}  // namespace
}  // namespace vantrel
