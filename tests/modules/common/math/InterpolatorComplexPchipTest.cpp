/*
 * Exercises a piecewise cubic interpolator over complex values whose end slopes are limited by
 * direction in the complex plane. A fit turns the points into one derivative per point plus
 * quadratic and cubic coefficients. Evaluation adds these, in powers of the distance from the
 * interval's left point, to the left value taken from the ys of the call, so callers pass the same
 * xs and ys to both steps. An interval is numbered by its right-hand point, from 1 to n - 1.
 */
#include "modules/common/math/InterpolatorComplexPchip.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "api/common/VQException.hpp"

namespace vantrel {
namespace {

using C = std::complex<double>;
using Pchip = InterpolatorComplexPchip<double, C>;
using Xs = std::vector<double>;
using Ys = std::vector<C>;

void expectNear(const C& actual, const C& expected, double tolerance = 1e-12) {
  EXPECT_NEAR(actual.real(), expected.real(), tolerance) << actual;
  EXPECT_NEAR(actual.imag(), expected.imag(), tolerance) << actual;
}

void expectDerivatives(const Pchip& p, const Ys& expected) {
  ASSERT_EQ(p.derivatives().size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE(k);
    expectNear(p.derivatives()[k], expected[k]);
  }
}

TEST(InterpolatorComplexPchipTest, TwoPointsGiveFlatEndsAndTheMeanInTheMiddle) {
  const Xs xs{0.0, 2.0};
  const Ys ys{C(1, 1), C(3, 5)};
  Pchip p;
  p.fit(xs, ys);
  expectDerivatives(p, {C(0, 0), C(0, 0)});
  EXPECT_EQ(p.cubicCoefficients().size(), 1u);
  expectNear(p.interpolate(xs, ys, 1, 1.0), C(2, 3));
  // The piece ys0 + s (3t^2/h - 2t^3/h^2) with s = 1 + 2i, h = 2.
  const double t = 0.5;
  // At t = 0.5 the bracket is 0.375 - 0.0625 = 0.3125, so the expected value is (1.3125, 1.625).
  expectNear(p.interpolate(xs, ys, 1, t), C(1, 1) + C(1, 2) * (3 * t * t / 2 - 2 * t * t * t / 4));
}

TEST(InterpolatorComplexPchipTest, WorkedExamplesOfTheDerivativeRules) {
  struct Case {
    const char* name;
    Xs xs;
    Ys ys;
    Ys derivatives;
  };
  // In the last case the slopes are 1 and -2. The middle derivative is 2 * 1 * -2 / (1 - 2) = 4,
  // outside both slopes, and the left end is (3 * 1 + 2) / 2 = 2.5.
  const Case cases[] = {
      {"collinear", {0, 1, 3, 4}, {C(0, 0), C(1, 2), C(3, 6), C(4, 8)}, {C(1, 2), C(1, 2), C(1, 2), C(1, 2)}},
      {"zero slope on one side", {0, 1, 2, 3}, {C(0), C(1), C(1), C(2)}, {C(1.5), C(0), C(0), C(1.5)}},
      {"opposite directions keep the harmonic mean", {0, 1, 2}, {C(0), C(1), C(-1)}, {C(2.5), C(4), C(-3.5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pchip p;
    p.fit(c.xs, c.ys);
    expectDerivatives(p, c.derivatives);
  }
  Pchip collinear;
  const Xs xs{0, 1, 3, 4};
  const Ys ys{C(0, 0), C(1, 2), C(3, 6), C(4, 8)};
  expectNear(collinear.interpolate(xs, ys, 2, 2.0), C(2, 4));
}

TEST(InterpolatorComplexPchipTest, EndRuleComparesDirections) {
  // The arguments are the two interval widths next to the end and their slopes s0 and s1. The raw
  // estimate is e = ((2 h0 + h1) s0 - h0 s1) / (h0 + h1), here (3 - 4) / 2 = -0.5; a direction
  // unlike that of s0 turns it into 0.
  expectNear(Pchip::endDerivative(1, 1, C(1), C(4)), C(0));   // e = -0.5 opposes s0
  expectNear(Pchip::endDerivative(1, 1, C(1), C(-4)), C(3));  // e = 3.5 > |3 s0|
  expectNear(Pchip::endDerivative(1, 1, C(1), C(-2)), C(2.5));
  expectNear(Pchip::endDerivative(1, 1, C(1), C(0, 1)), C(0));  // e leaves the line of s0
  expectNear(Pchip::endDerivative(1, 1, C(0, 1), C(0, 1)), C(0, 1));
  // Moduli at or below 2^-52 have direction zero: e and s0 then agree.
  const C tiny(1e-17, 0);
  // The tolerance shrinks with the values, because the default 1e-12 would also accept 0 here.
  expectNear(Pchip::endDerivative(1, 1, tiny, tiny), tiny, 1e-30);
  // Directions of tiny values all count as zero, so e is kept whatever its angle.
  expectNear(Pchip::endDerivative(1, 1, tiny, C(0, 1e-17)), C(1.5e-17, -0.5e-17), 1e-30);
}

TEST(InterpolatorComplexPchipTest, EqualOppositeSlopesGiveAZeroDerivativeNotNaN) {
  struct Case {
    const char* name;
    Ys ys;
  };
  const Case cases[] = {
      {"real", {C(0), C(1), C(0), C(1)}},
      {"complex", {C(0, 0), C(1, 1), C(0, 0), C(2, 2)}},
  };
  const Xs xs{0, 1, 2, 3};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pchip p;
    p.fit(xs, c.ys);
    // Slopes 1 and -1 add up to zero, so the harmonic mean would be -2 / 0. Such a point gets
    // derivative 0 instead; a NaN there would spread into the coefficients of both neighbouring
    // pieces.
    EXPECT_EQ(p.derivatives()[1], C(0));
    for (const auto& coefficients : {p.derivatives(), p.quadraticCoefficients(), p.cubicCoefficients()}) {
      for (const C& value : coefficients) {
        EXPECT_TRUE(std::isfinite(value.real()) && std::isfinite(value.imag())) << value;
      }
    }
    // The peak is held, the pieces stay finite on both sides of it.
    expectNear(p.interpolate(xs, c.ys, 1, 1.0), c.ys[1]);
    const C left = p.interpolate(xs, c.ys, 1, 0.5);
    const C right = p.interpolate(xs, c.ys, 2, 1.5);
    EXPECT_TRUE(std::isfinite(std::abs(left)) && std::isfinite(std::abs(right)));
  }
}

TEST(InterpolatorComplexPchipTest, EvaluationHitsTheDataPoints) {
  const Xs xs{0.0, 0.3, 1.1, 2.0, 2.2};
  const Ys ys{C(1, -1), C(0.5, 2), C(-1, 0.25), C(3, 3), C(2, -2)};
  Pchip p;
  p.fit(xs, ys);
  for (std::uint64_t index = 1; index < xs.size(); ++index) {
    SCOPED_TRACE(index);
    // At the left point the distance is 0 and only ys[index - 1] remains, hence exact equality; at
    // the right point the whole polynomial is summed and may round.
    EXPECT_EQ(p.interpolate(xs, ys, index, xs[index - 1]), ys[index - 1]);
    expectNear(p.interpolate(xs, ys, index, xs[index]), ys[index], 1e-12);
  }
}

TEST(InterpolatorComplexPchipTest, FitOnDemandCopiesAndMoves) {
  const Xs xs{0, 1, 2, 4};
  const Ys ys{C(0), C(1, 1), C(3, 0), C(2, -1)};
  Pchip explicitFit;
  explicitFit.fit(xs, ys);
  Pchip onDemand;
  EXPECT_FALSE(onDemand.isFitted());
  // An unfitted object fits itself from the xs and ys of this first call and ends with the same
  // coefficients as an explicit fit.
  EXPECT_EQ(onDemand.interpolate(xs, ys, 3, 3.0), explicitFit.interpolate(xs, ys, 3, 3.0));
  EXPECT_TRUE(onDemand.isFitted());

  // A copy is fitted and does not fit again: with other values it keeps the
  // old coefficients and only takes the new ys[i].
  Pchip copy = explicitFit;
  const Ys other{C(10), C(20), C(30), C(40)};
  const double t = 0.5;
  const auto& d = explicitFit.derivatives();
  const auto& c2 = explicitFit.quadraticCoefficients();
  const auto& c3 = explicitFit.cubicCoefficients();
  expectNear(copy.interpolate(xs, other, 2, 1.0 + t), other[1] + t * (d[1] + t * (c2[1] + t * c3[1])));

  Pchip moved = std::move(copy);
  EXPECT_TRUE(moved.isFitted());
  EXPECT_FALSE(copy.isFitted());  // NOLINT(bugprone-use-after-move): the source is left empty
  EXPECT_TRUE(copy.derivatives().empty());
}

TEST(InterpolatorComplexPchipTest, TooFewPointsAndBrokenPreconditions) {
  for (const Xs& xs : {Xs{}, Xs{1.0}}) {
    Pchip p;
    p.fit(xs, Ys{C(1)});
    EXPECT_TRUE(p.cubicCoefficients().empty());
    EXPECT_TRUE(p.quadraticCoefficients().empty());
    EXPECT_TRUE(p.derivatives().empty());
    // Fewer than two points leave no interval: the fit accepts them and stores nothing, and the
    // error comes only with evaluation.
    EXPECT_THROW(p.interpolate(xs, Ys{C(1)}, 1, 0.0), VQException);
  }
  Pchip shortValues;
  EXPECT_THROW(shortValues.fit(Xs{0, 1, 2}, Ys{C(0), C(1)}), VQException);

  // Interval numbers outside 1 .. n-1 evaluate the nearest end piece.
  const Xs xs{0, 1, 2};
  const Ys ys{C(0), C(1), C(4)};
  Pchip p;
  p.fit(xs, ys);
  // Interval 0 is raised to 1, and 7 on the next line is lowered to 2, which is n - 1 for three
  // points.
  EXPECT_EQ(p.interpolate(xs, ys, 0, -0.5), p.interpolate(xs, ys, 1, -0.5));
  EXPECT_EQ(p.interpolate(xs, ys, 7, 2.5), p.interpolate(xs, ys, 2, 2.5));
}

TEST(InterpolatorComplexPchipTest, EqualAbscissaeAreNotReported) {
  const Xs xs{0, 1, 1, 2};
  const Ys ys{C(0), C(1), C(2), C(3)};
  Pchip p;
  EXPECT_NO_THROW(p.fit(xs, ys));
  // Points 1 and 2 share x = 1, so the interval between them has width 0 and its slope divides by
  // zero. The fit stays silent, which leaves it to the caller to keep the xs distinct.
  EXPECT_FALSE(std::isfinite(std::abs(p.cubicCoefficients()[1])));
}

}  // namespace
}  // namespace vantrel
