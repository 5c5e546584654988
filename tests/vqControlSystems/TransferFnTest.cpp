/*
 * Exercises the TransferFn algebra (series, feedback, power), the replacement of delays by
 * rational functions, evaluation, frequency response, and the polynomial helpers beneath them.
 * Coefficients run from the highest power down, and construction pads the numerator to the
 * denominator's length, which is why expected numerators start with zeros. A sampling time of 0 is
 * treated as continuous time with the delay in time units; otherwise the delay counts samples.
 * Operations that combine two systems require equal sampling times and drop the system name, while
 * signal names follow the signal flow.
 */
#include "vqControlSystems/TransferFn.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "api/common/VQException.hpp"
#include "support/ThrownMessage.hpp"

namespace vantrel::control {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TransferFnProperties named(const std::string& in, const std::string& out, const std::string& name = "", double ts = 0.0,
                           double delay = 0.0) {
  TransferFnProperties p;
  p.samplingTime = ts;
  p.timeDelay = delay;
  p.inputName = in;
  p.outputName = out;
  p.name = name;
  return p;
}

using testing::thrownMessage;

TEST(TransferFnTest, ConstructionNormalises) {
  struct Case {
    Poly num, den, expNum, expDen;
  };
  // {1} over {1, 2, 1} is padded in front to {0, 0, 1}. In the second row the zero shared by both
  // fronts is dropped, leaving {0, 1} over {1, 2}; in the third this removes everything.
  const Case cases[] = {
      {{1}, {1, 2, 1}, {0, 0, 1}, {1, 2, 1}},
      {{0, 0, 1}, {0, 1, 2}, {0, 1}, {1, 2}},
      {{0, 0}, {0, 0}, {}, {}},
      {{3, 1}, {0, 2}, {3, 1}, {0, 2}},  // a zero leading denominator stays
  };
  for (const Case& c : cases) {
    const TransferFn g(c.num, c.den, {});
    EXPECT_EQ(g.num, c.expNum);
    EXPECT_EQ(g.den, c.expDen);
    TransferFn raw;
    // Assigning the members directly bypasses the constructor, so raw holds unnormalised
    // coefficients and the copy has something to do.
    raw.num = c.num;
    raw.den = c.den;
    const TransferFn copy(raw);  // the copy constructor normalises too
    EXPECT_EQ(copy.num, c.expNum);
    EXPECT_EQ(copy.den, c.expDen);
  }
}

// A moved-from TransferFn is left with empty polynomials and names, not merely in an unspecified
// state.
TEST(TransferFnTest, MoveAssignmentEmptiesTheSource) {
  TransferFn a({1}, {1, 1}, named("u", "y", "G", 0.0, 0.5));
  TransferFn b;
  b = std::move(a);
  EXPECT_EQ(b.num, (Poly{0, 1}));
  EXPECT_EQ(b.properties.timeDelay, 0.5);
  EXPECT_EQ(b.properties.name, "G");
  EXPECT_TRUE(a.num.empty());
  EXPECT_TRUE(a.den.empty());
  EXPECT_TRUE(a.properties.inputName.empty());
  EXPECT_TRUE(a.properties.name.empty());
}

TEST(TransferFnTest, SeriesConnection) {
  const TransferFn cont({1}, {1, 1}, {});
  const TransferFn disc({1}, {1, -0.5}, named("", "", "", 0.001, 2));
  EXPECT_EQ(thrownMessage([&] { cont.mult(disc); }), "Sampling times must agree.");
  TransferFn nanPeriod({1}, {1}, named("", "", "", std::nan("")));
  // NaN never equals itself, so even a system combined with itself is refused, and pow applies the
  // same rule.
  EXPECT_EQ(thrownMessage([&] { nanPeriod.mult(nanPeriod); }), "Sampling times must agree.");
  EXPECT_EQ(thrownMessage([&] { nanPeriod.pow(2); }), "Sampling times must agree.");

  const TransferFn d2 = disc.mult(TransferFn({2}, {1}, named("", "", "", 0.001, 1)));
  // Delays in series add up: 2 + 1 = 3 samples.
  EXPECT_EQ(d2.properties.timeDelay, 3.0);
  EXPECT_EQ(d2.properties.samplingTime, 0.001);
  EXPECT_EQ(d2.num, (Poly{0, 2}));

  const TransferFn left({1}, {1, 2}, named("a", "y", "L"));
  const TransferFn right({3}, {1, 4}, named("u", "b", "R"));
  // The argument comes first in the signal flow, as in a matrix product: the result takes its
  // input name from right and its output name from left. The denominators give (s + 2)(s + 4) =
  // {1, 6, 8}.
  const TransferFn p = left.mult(right);
  EXPECT_EQ(p.properties.inputName, "u");
  EXPECT_EQ(p.properties.outputName, "y");
  EXPECT_EQ(p.properties.name, "");
  EXPECT_EQ(p.num, (Poly{0, 0, 3}));
  EXPECT_EQ(p.den, (Poly{1, 6, 8}));
}

TEST(TransferFnTest, FeedbackConnection) {
  const TransferFn one({1}, {1}, {});
  const TransferFn minusOne({-1}, {1}, {});
  // With the default negative feedback the denominator is 1 + 1·(-1) = 0 at every frequency.
  EXPECT_EQ(thrownMessage([&] { one.feedback(minusOne); }),
            "Feedback interconnection has infinite gain at all frequencies due to singular algebraic loops.");
  const TransferFn g({1}, {1, 1}, named("u", "y", "G", 0.0, 0.25));
  const TransferFn closed = g.feedback(TransferFn({1}, {1}, named("", "", "", 0.0, 0.5)));
  // G = 1/(s + 1) with H = 1 closes to 1/(s + 2). The loop's delay is reported as the sum 0.25 +
  // 0.5.
  EXPECT_EQ(closed.num, (Poly{0, 1}));
  EXPECT_EQ(closed.den, (Poly{1, 2}));
  EXPECT_EQ(closed.properties.inputName, "u");
  EXPECT_EQ(closed.properties.outputName, "y");
  EXPECT_EQ(closed.properties.name, "");
  EXPECT_EQ(closed.properties.timeDelay, 0.75);
  // Positive feedback: G/(1 - G·H).
  const TransferFn positive = g.feedback(TransferFn({0.5}, {1}, {}), 1.0);
  // The sign argument 1.0 subtracts the loop gain: {1, 1} - {0, 0.5} = {1, 0.5}.
  EXPECT_EQ(positive.den, (Poly{1, 0.5}));
  // An empty loop is singular, not a crash.
  EXPECT_NE(thrownMessage([&] { TransferFn().feedback(TransferFn()); }), "(no exception)");
}

TEST(TransferFnTest, Power) {
  TransferFn g({1}, {1, 1}, named("u", "y", "G", 0.0, 0.5));
  TransferFn cube = g;
  cube.pow(3);
  // The padded numerator {0, 1} is cubed with its leading zero, so it keeps the denominator's
  // length of four; the delay triples to 1.5.
  EXPECT_EQ(cube.num, (Poly{0, 0, 0, 1}));
  EXPECT_EQ(cube.den, (Poly{1, 3, 3, 1}));
  EXPECT_EQ(cube.properties.timeDelay, 1.5);
  EXPECT_EQ(cube.properties.inputName, "u");
  EXPECT_EQ(cube.properties.outputName, "y");
  EXPECT_EQ(cube.properties.name, "");
  TransferFn zero = g;
  // Power zero is the unit gain without delay, yet the signal names remain.
  zero.pow(0);
  EXPECT_EQ(zero.num, (Poly{1}));
  EXPECT_EQ(zero.den, (Poly{1}));
  EXPECT_EQ(zero.properties.timeDelay, 0.0);
  EXPECT_EQ(zero.properties.outputName, "y");
  TransferFn same = g;
  same.pow(1);
  EXPECT_EQ(same.num, g.num);
  // Even power one, which leaves the coefficients alone, clears the name.
  EXPECT_EQ(same.properties.name, "");
}

TEST(TransferFnTest, Pade) {
  const auto [n1, d1] = padeCoefficients(1, 0.5);
  // First order for T = 0.5: (1 - sT/2)/(1 + sT/2), scaled by 2/T = 4, is (-s + 4)/(s + 4).
  EXPECT_EQ(n1, (Poly{-1, 4}));
  EXPECT_EQ(d1, (Poly{1, 4}));
  const auto [n0, d0] = padeCoefficients(4, 0.0);
  // Without a delay the requested order does not matter; the result is 1/1.
  EXPECT_EQ(n0, (Poly{1}));
  EXPECT_EQ(d0, (Poly{1}));
  // The [N/N] approximant matches exp(-sT) on the imaginary axis closely.
  const auto [n4, d4] = padeCoefficients(4, 1.0);
  const std::complex<double> s(0.0, 1.0);
  const std::complex<double> approx = evalPolyRatio(n4, d4, s);
  EXPECT_NEAR(std::abs(approx - std::exp(-s)), 0.0, 1e-5);
  EXPECT_THROW(padeCoefficients(UINT64_MAX, 1.0), std::length_error);

  const TransferFn g({1}, {1, 1}, named("u", "y", "G", 0.0, 0.001));
  const TransferFn w = pade(g);
  // pade picks the order from the delay. Order 4 has five coefficients, and multiplying by the two
  // of G gives 5 + 2 - 1 = 6; the delay of 7 below gives 11 + 2 - 1 = 12.
  EXPECT_EQ(w.num.size(), 5u + 1u);  // order 4 times first order
  EXPECT_EQ(w.properties.timeDelay, 0.0);
  EXPECT_EQ(w.properties.name, "G");
  EXPECT_EQ(w.properties.inputName, "u");
  EXPECT_EQ(pade(TransferFn({1}, {1, 1}, named("", "", "", 0.0, 7.0))).den.size(), 12u);  // order 10

  const TransferFn noDelay({1}, {1, 1}, named("u", "y", "G"));
  EXPECT_EQ(pade(noDelay).num, noDelay.num);

  const TransferFn disc({1, 0.5}, {1, -0.5}, named("u", "y", "D", 0.1, 2.7));
  const TransferFn dw = pade(disc);
  // In discrete time the delay becomes poles at z = 0 instead of an approximation. The 2.7 samples
  // are cut to 2, so the denominator gains two trailing zeros and the numerator is padded to
  // match.
  EXPECT_EQ(dw.num, (Poly{0, 0, 1, 0.5}));
  EXPECT_EQ(dw.den, (Poly{1, -0.5, 0, 0}));
  EXPECT_EQ(dw.properties.timeDelay, 0.0);
  // A delay of more samples than a vector can hold is refused, not wrapped.
  EXPECT_THROW(pade(TransferFn({1}, {1}, named("", "", "", 0.1, 1e30))), std::length_error);
  const TransferFn negative({1}, {1}, named("", "", "", 0.1, -1.0));
  // A negative discrete delay is not absorbed; it stays in the properties.
  EXPECT_EQ(pade(negative).properties.timeDelay, -1.0);
}

TEST(TransferFnTest, SteadyStateGainAndEvaluation) {
  // Numerator and denominator share a factor s, so the plain value at 0 would be 0/0; cancelling
  // it leaves 1/(s + 1) and a gain of 1.
  EXPECT_EQ(TransferFn({0, 1, 0}, {1, 1, 0}, {}).dcgain(), 1.0);
  EXPECT_EQ(TransferFn({1}, {1, 0}, {}).dcgain(), kInf);
  EXPECT_EQ(TransferFn({2}, {1, -0.5}, named("", "", "", 0.1)).dcgain(), 4.0);  // at z = 1

  const TransferFn tiny({1e-17, 2e-17}, {1, 1}, {});
  // A numerator value this small counts as exactly zero; the next check treats a denominator of
  // 1e-17 the same way and yields infinity.
  EXPECT_EQ(tiny.evaluate({0.0, 3.0}), std::complex<double>(0.0, 0.0));
  EXPECT_EQ(evalPolyRatio({1}, {1e-17}, 1.0), std::complex<double>(kInf, 0.0));
  // At -1 the ratio is -1/0, but the result is positive infinity: the numerator's sign is not
  // carried over.
  EXPECT_EQ(evalPolyRatio({1, 0}, {1, 1}, -1.0), std::complex<double>(kInf, 0.0));

  const TransferFn delayed({1}, {1}, named("", "", "", 0.0, 0.5));
  const std::complex<double> v = delayed.evaluate({0.0, 2.0});  // exp(-j)
  EXPECT_NEAR(v.real(), std::cos(1.0), 1e-15);
  EXPECT_NEAR(v.imag(), -std::sin(1.0), 1e-15);
  const TransferFn disc({1}, {1}, named("", "", "", 0.1, 2.0));
  // Two samples of delay are z^-2, which is infinite at z = 0.
  EXPECT_EQ(disc.evaluate(0.0), std::complex<double>(kInf, 0.0));
  const std::complex<double> z = std::polar(1.0, 0.3);
  EXPECT_NEAR(std::abs(disc.evaluate(z) - std::polar(1.0, -0.6)), 0.0, 1e-15);
}

TEST(TransferFnTest, FrequencyResponse) {
  const TransferFn g({1}, {1, 1}, {});
  EXPECT_TRUE(bode(g, {}, 1).magnitude.empty());
  EXPECT_TRUE(bode(g, {}, 1).phase.empty());
  // The last argument selects the frequency unit: with 0 the first entry is 1 rad/s, where 1/(1 +
  // j) has magnitude 1/√2 and phase -π/4.
  const BodeResponse b = bode(g, {1.0, 1.0 / 6.283185307179586}, 0);
  EXPECT_NEAR(b.magnitude[0], 1.0 / std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(b.phase[0], -M_PI / 4, 1e-15);
  const CPoly hz = freqresp(g, {1.0 / 6.283185307179586}, 1);  // 1 rad/s given in Hz
  EXPECT_NEAR(std::abs(hz[0] - std::complex<double>(0.5, -0.5)), 0.0, 1e-15);
}

TEST(TransferFnTest, ZerosPolesGain) {
  // 2(s - 1)/((s + 1)(s + 2)): the gain is the ratio of the leading nonzero coefficients. The
  // padding zero in front of the numerator must not produce an extra root.
  const Zpk z = tf2zpk(TransferFn({2, -2}, {1, 3, 2}, {}));
  ASSERT_EQ(z.zeros.size(), 1u);
  EXPECT_NEAR(z.zeros[0].real(), 1.0, 1e-15);
  ASSERT_EQ(z.poles.size(), 2u);
  EXPECT_NEAR(z.poles[0].real(), -1.0, 1e-15);
  EXPECT_NEAR(z.poles[1].real(), -2.0, 1e-15);
  EXPECT_EQ(z.gain, 2.0);
  const Zpk empty = tf2zpk(TransferFn());
  EXPECT_TRUE(std::isnan(empty.gain));
  const Zpk zeroGain = tf2zpk(TransferFn({0, 0}, {1, 2}, {}));
  EXPECT_EQ(zeroGain.gain, 0.0);
  // A zero numerator makes the whole function zero, so the pole at -2 is not reported.
  EXPECT_TRUE(zeroGain.poles.empty());
}

TEST(TransferFnTest, PolynomialArithmetic) {
  EXPECT_EQ(polyMul(Poly{1, 2}, Poly{1, 3}), (Poly{1, 5, 6}));
  EXPECT_TRUE(polyMul(Poly{}, Poly{}).empty());
  Poly a{1, 2, 3};
  Poly b{1};
  // The shorter operand is extended at its end, so b becomes {1, 0, 0} and first coefficients line
  // up, not constant terms: 2·{1, 2, 3} - {1, 0, 0} = {1, 4, 6}. Callers that want equal powers
  // added must pass equal lengths.
  EXPECT_EQ(polyAdd(a, b, 2.0, -1.0), (Poly{1, 4, 6}));
  EXPECT_EQ(b.size(), 3u);  // lengthened in place
  CPoly ca{{1, 1}};
  CPoly cb{{1, -1}};
  EXPECT_EQ(polyMul(ca, cb), (CPoly{{2, 0}}));
  // IEC 60559 complex products: infinity times a finite value stays
  // infinite instead of turning into NaN + NaN·j.
  const CPoly inf = polyMul(CPoly{{kInf, kInf}}, CPoly{{1, 0}});
  EXPECT_TRUE(std::isinf(inf[0].real()) || std::isinf(inf[0].imag()));
  // Leading zeros are skipped, leaving 2x - 4 with the root 2.
  EXPECT_EQ(polyRoots(Poly{0, 0, 2, -4}), (CPoly{{2, 0}}));
  EXPECT_TRUE(polyRoots(Poly{0, 0}).empty());
  EXPECT_TRUE(polyRoots(Poly(200, 1.0)).empty());  // above the root finder's limit
}

}  // namespace
}  // namespace vantrel::control
