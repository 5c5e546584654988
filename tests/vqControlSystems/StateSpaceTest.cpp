/*
 * Checks how tf2ss turns a transfer function into matrices and how StateSpace::integrate simulates
 * its step response, together with the grid helpers linspace and logspace. Most tests build a
 * TransferFn, convert it and compare matrices or (time, value) pairs with closed-form results.
 * Exact comparisons are used where the arithmetic gives exact doubles, tolerances where the
 * integrator approximates.
 */
#include "vqControlSystems/StateSpace.hpp"

#include <atomic>
#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "api/common/VQException.hpp"

namespace vantrel::control {
namespace {

// Reads the matrix row by row, so {-3, -2, 1, 0} stands for the rows (-3, -2) and (1, 0). An empty
// matrix gives an empty list, which is how the static gain case is written.
std::vector<double> flat(const Matrix& m) {
  std::vector<double> out;
  for (std::size_t i = 0; i < m.size1(); ++i)
    for (std::size_t j = 0; j < m.size2(); ++j) out.push_back(m(i, j));
  return out;
}

TEST(StateSpaceTest, ControllableCanonicalForm) {
  struct Case {
    Poly num, den;
    std::vector<double> a, b, c, d;
    std::size_t n;
  };
  // Second row traced: dividing by the leading 2 gives {1, 2, 1} over {1, 3, 2}. D is the leading
  // 1, and C is the rest of the numerator less D times the denominator: 2 - 3 = -1 and 1 - 2 = -1.
  const Case cases[] = {
      {{0, 1}, {1, 1}, {-1}, {1}, {1}, {0}, 1},
      {{2, 4, 2}, {2, 6, 4}, {-3, -2, 1, 0}, {1, 0}, {-1, -1}, {1}, 2},
      {{1}, {1, 3, 2}, {-3, -2, 1, 0}, {1, 0}, {0, 1}, {0}, 2},
      {{3}, {2}, {}, {}, {}, {1.5}, 0},
  };
  for (const Case& c : cases) {
    TransferFn g;  // unnormalised, so the numerator stays short
    g.num = c.num;
    g.den = c.den;
    g.properties.timeDelay = 0.25;
    g.properties.samplingTime = 0.0;
    const StateSpace ss = tf2ss(g);
    EXPECT_EQ(ss.A.size1(), c.n);
    EXPECT_EQ(ss.B.size1(), c.n);
    EXPECT_EQ(ss.B.size2(), 1u);
    EXPECT_EQ(ss.C.size1(), 1u);
    EXPECT_EQ(ss.C.size2(), c.n);
    EXPECT_EQ(flat(ss.A), c.a);
    EXPECT_EQ(flat(ss.B), c.b);
    EXPECT_EQ(flat(ss.C), c.c);
    EXPECT_EQ(flat(ss.D), c.d);
    // A static gain has no states and comes back with delay 0, although g carries 0.25.
    EXPECT_EQ(ss.timeDelay, c.n == 0 ? 0.0 : 0.25);
  }
  TransferFn longNum;
  longNum.num = {1, 2, 3};
  longNum.den = {1, 2};
  // Three numerator coefficients over two would be an improper function, which has no such
  // realisation; empty polynomials are refused with the same exception.
  EXPECT_THROW(tf2ss(longNum), std::length_error);
  EXPECT_THROW(tf2ss(TransferFn()), std::length_error);
}

TEST(StateSpaceTest, StepResponseOfFirstOrderLag) {
  const StateSpace ss = tf2ss(TransferFn({1}, {1, 1}, {}));
  std::atomic<bool> abort{false};
  const auto y = ss.integrate(250, &abort, 0.0, 10.0, 0.0);
  ASSERT_EQ(y.size(), 250u);
  EXPECT_EQ(y.front().first, 0.0);
  EXPECT_EQ(y.front().second, 0.0);
  EXPECT_NEAR(y.back().first, 10.0, 1e-12);
  for (std::size_t k = 0; k < y.size(); k += 25) {
    EXPECT_NEAR(y[k].second, 1.0 - std::exp(-y[k].first), 1e-5) << k;
  }
  // At t = 10 the exact value is 1 - e^-10, about 4.5e-5 below 1, hence the wider tolerance.
  EXPECT_NEAR(y.back().second, 1.0, 1e-4);
}

TEST(StateSpaceTest, FeedthroughIsFilteredByTheUnitLag) {
  // A static gain k: x is empty, w' = k - w, reported k·w = k(1 - e^-t).
  const StateSpace ss = tf2ss(TransferFn({2}, {1}, {}));
  const auto y = ss.integrate(101, nullptr, 0.0, 5.0, 0.0);
  ASSERT_EQ(y.size(), 101u);
  // 101 points over 0 to 5 are 0.05 apart, so index 20 is t = 1. The gain 2 enters twice, giving
  // 4(1 - e^-1), about 2.53.
  EXPECT_NEAR(y[20].second, 2.0 * 2.0 * (1.0 - std::exp(-1.0)), 1e-5);
}

TEST(StateSpaceTest, PointCountsAndAbort) {
  const StateSpace ss = tf2ss(TransferFn({1}, {1, 1}, {}));
  EXPECT_TRUE(ss.integrate(1, nullptr, 0.0, 1.0, 0.0).empty());
  EXPECT_TRUE(ss.integrate(0, nullptr, 0.0, 1.0, 0.0).empty());
  const auto two = ss.integrate(2, nullptr, 0.5, 2.0, 0.0);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].first, 0.5);
  EXPECT_EQ(two[1].first, 2.0);
  // The flag is set before the call, so integrate must notice it and throw instead of returning a
  // partial response.
  std::atomic<bool> abort{true};
  EXPECT_THROW(ss.integrate(10, &abort, 0.0, 1.0, 0.0), VQInterruptException);
}

TEST(StateSpaceTest, Grids) {
  const auto lin = linspace(250, 0.0, 3.0);
  ASSERT_EQ(lin.size(), 250u);
  EXPECT_EQ(lin.front(), 0.0);
  // The last point is index times step, which rounding may keep from being exactly the upper
  // bound; the test repeats that arithmetic.
  EXPECT_EQ(lin.back(), 249.0 * (3.0 / 249.0));
  EXPECT_EQ(logspace(3, 0.0, 2.0), (std::vector<double>{1.0, 10.0, 100.0}));
  EXPECT_TRUE(linspace(0, 0.0, 1.0).empty());
  const auto one = linspace(1, 0.0, 1.0);
  ASSERT_EQ(one.size(), 1u);
  // One point yields NaN, not the lower bound, so a caller needs at least two for a usable grid.
  EXPECT_TRUE(std::isnan(one[0]));
}

}  // namespace
}  // namespace vantrel::control
