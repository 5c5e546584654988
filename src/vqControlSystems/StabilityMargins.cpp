/*
 * Finds where a loop's frequency response is real and where its gain is 1, and turns these
 * crossings into margins. stabilityMargins() folds the delay into the coefficients with pade(),
 * then builds two polynomials whose roots are the candidate frequencies: directly in ω for
 * continuous models, through z on the unit circle for sampled ones. gainMarginsAt() and
 * phaseMarginsAt() filter the candidates, evaluate the response there and append to two vectors in
 * step, so index i pairs a margin with its frequency. margin() picks one entry of each kind from
 * that result, and bandwidth() runs the same search on a rescaled numerator.
 */
#include "vqControlSystems/StabilityMargins.hpp"

#include <cmath>
#include <limits>

namespace vantrel::control {

namespace {

constexpr double kRootTolerance = 1.4901161193847656e-8;   // 2^-26
constexpr double kNegligibleGain = 2.220446049250313e-16;  // 2^-52
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kPi = 3.141592653589793;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kMinus3dB = 0.7079457843841379;  // 10^(-3/20)
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// c(jω) as a polynomial in ω: element i times j^k, k its power, computed as
// exp(j·k·π/2) in floating point.
CPoly onImaginaryAxis(const Poly& c) {
  CPoly result(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) {
    // Coefficients are in descending powers: for {1, 4, 5} the factors are j², j and 1, which
    // gives about {-1, 4j, 5}.
    const double k = static_cast<double>(c.size() - 1 - i);
    result[i] = c[i] * std::exp(std::complex<double>(0.0, k * kHalfPi));
  }
  return result;
}

// For real ω the result is the conjugate of c(jω), so A·conj(B) and |A|² can be formed as plain
// polynomial products.
CPoly conjugated(CPoly c) {
  for (auto& x : c) x = std::conj(x);
  return c;
}

Poly imagParts(const CPoly& c) {
  Poly r(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) r[i] = c[i].imag();
  return r;
}

Poly realParts(const CPoly& c) {
  Poly r(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) r[i] = c[i].real();
  return r;
}

// Roots on the unit circle mapped to frequencies log(z)/(j·Ts).
CPoly unitCircleFrequencies(const Poly& x, double ts, const std::atomic<bool>* stop) {
  CPoly result;
  for (const auto& z : polyRoots(x, stop)) {
    const double r = std::hypot(z.real(), z.imag());
    // A real ω puts z = e^(jωTs) on the unit circle, so roots elsewhere are dropped. z = j with Ts
    // = 0.1 gives (π/2) / 0.1 = 15.7 rad/s. What is left of the distance to the circle becomes the
    // imaginary part, which atRealCandidates() tests again.
    if (std::fabs(r - 1.0) < kRootTolerance) {
      result.emplace_back(std::atan2(z.imag(), z.real()) / ts, -std::log(r) / ts);
    }
  }
  return result;
}

// (ω, H(ω)) at the real positive candidates.
template <class Visit>
void atRealCandidates(const CPoly& candidates, const TransferFn& w, Visit visit) {
  for (const auto& c : candidates) {
    // Written as a negation so that NaN is skipped too. Crossings also appear mirrored at -ω; the
    // sign test keeps one of the two and removes ω = 0.
    if (!(std::fabs(c.imag()) < kRootTolerance && c.real() > 0.0)) continue;
    const double omega = c.real();
    std::complex<double> p(0.0, omega);
    if (!w.isContinuous()) {
      const double theta = omega * w.properties.samplingTime;
      p = {std::cos(theta), std::sin(theta)};
    }
    visit(omega, w.evaluate(p));
  }
}

}  // namespace

void gainMarginsAt(const CPoly& candidates, const TransferFn& w, std::vector<double>& gainMargins,
                   std::vector<double>& phaseCrossoverFrequencies) {
  std::vector<std::pair<double, double>> inside;   // -1 <= Re H < 0
  std::vector<std::pair<double, double>> outside;  // Re H < -1
  atRealCandidates(candidates, w, [&](double omega, std::complex<double> h) {
    const double gm = 1.0 / std::hypot(h.real(), h.imag());
    // H = -0.5 gives a margin of 1 / 0.5 = 2, H = -2 gives 0.5. Real crossings at or above 0 are
    // left out, as no positive gain can move them to -1.
    if (h.real() >= -1.0 && h.real() < 0.0) {
      inside.emplace_back(gm, omega);
    } else if (h.real() < -1.0) {
      outside.emplace_back(gm, omega);
    }
  });
  // The inside group goes first, and margin() keeps the first of two equally distant entries, so
  // this order decides between 2 and 0.5.
  for (const auto* group : {&inside, &outside}) {
    for (const auto& [gm, omega] : *group) {
      gainMargins.push_back(gm);
      phaseCrossoverFrequencies.push_back(omega);
    }
  }
}

void phaseMarginsAt(const CPoly& candidates, const TransferFn& w, std::vector<double>& phaseMargins,
                    std::vector<double>& gainCrossoverFrequencies) {
  atRealCandidates(candidates, w, [&](double omega, std::complex<double> h) {
    // atan2 plus 180 lies in 0 to 360 degrees; values above 180 wrap down. A phase of -120 gives
    // 60, a phase of 30 gives 210 and then -150.
    double pm = std::atan2(h.imag(), h.real()) / kPi * 180.0 + 180.0;
    if (std::fabs(pm) > 180.0) pm -= 360.0;
    phaseMargins.push_back(pm);
    gainCrossoverFrequencies.push_back(omega);
  });
}

StabilityMargins stabilityMargins(const TransferFn& g, const std::atomic<bool>* stop) {
  StabilityMargins m;
  const TransferFn w = pade(g);
  if (g.isContinuous()) {
    CPoly a = onImaginaryAxis(w.num);
    CPoly b = onImaginaryAxis(w.den);
    // A·conj(B) is H times |B|², so its imaginary part vanishes where H is real.
    const CPoly ab = polyMul(a, conjugated(b));
    gainMarginsAt(polyRoots(imagParts(ab), stop), w, m.gainMargins, m.phaseCrossoverFrequencies);
    CPoly aa = polyMul(a, conjugated(a));
    CPoly bb = polyMul(b, conjugated(b));
    // |A|² - |B|² is zero where |H| = 1. num and den of w are equally long, so both products have
    // the same length and equal powers meet in the sum.
    const CPoly q = polyAdd(aa, bb, 1.0, -1.0);
    phaseMarginsAt(polyRoots(realParts(q), stop), w, m.phaseMargins, m.gainCrossoverFrequencies);
  } else {
    const TransferFn t2(w.num, w.den, g.properties);
    // Reversed coefficients stand for num(1/z) and den(1/z) times a power of z. Both lists are
    // equally long and get the same number of zeros, so the powers cancel and tinv is H(1/z).
    // Extra roots at z = 0 fail the unit circle test.
    Poly rnum(t2.num.rbegin(), t2.num.rend());
    Poly rden(t2.den.rbegin(), t2.den.rend());
    if (!t2.den.empty()) rnum.insert(rnum.end(), t2.den.size() - 1, 0.0);
    if (!t2.num.empty()) rden.insert(rden.end(), t2.num.size() - 1, 0.0);
    const TransferFn tinv(std::move(rnum), std::move(rden), t2.properties);
    const double ts = g.properties.samplingTime;

    // On the unit circle 1/z is the conjugate of z, so H(z) = H(1/z) marks a real H. Multiplied
    // out, that is x1 - x2 = 0.
    Poly x1 = polyMul(w.num, tinv.den);
    Poly x2 = polyMul(tinv.num, w.den);
    const CPoly gainCandidates = unitCircleFrequencies(polyAdd(x1, x2, 1.0, -1.0), ts, stop);
    if (!gainCandidates.empty()) gainMarginsAt(gainCandidates, w, m.gainMargins, m.phaseCrossoverFrequencies);

    // H(z)·H(1/z) is |H|² on the unit circle; setting it to 1 and clearing the denominators gives
    // y1 - y2 = 0.
    Poly y1 = polyMul(w.num, tinv.num);
    Poly y2 = polyMul(w.den, tinv.den);
    const CPoly phaseCandidates = unitCircleFrequencies(polyAdd(y1, y2, 1.0, -1.0), ts, stop);
    if (!phaseCandidates.empty()) phaseMarginsAt(phaseCandidates, w, m.phaseMargins, m.gainCrossoverFrequencies);
  }
  // A margin of exactly 0, or no gain crossover at all, leaves the flag true; gain margins play no
  // part in it.
  for (double pm : m.phaseMargins) {
    if (pm < 0.0) m.stable = false;
  }
  return m;
}

StabilityMargins margin(const TransferFn& g, const std::atomic<bool>* stop) {
  const StabilityMargins all = stabilityMargins(g, stop);
  StabilityMargins m;
  m.stable = all.stable;
  if (all.gainMargins.empty()) {
    m.gainMargins = {kInfinity};
    m.phaseCrossoverFrequencies = {kNaN};
  } else {
    std::size_t best = 0;
    double bestDistance = kInfinity;
    // Lets the first positive margin in even when its distance is infinite. Without a positive
    // entry, index 0 is reported.
    bool any = false;
    for (std::size_t i = 0; i < all.gainMargins.size(); ++i) {
      const double gm = all.gainMargins[i];
      if (!(gm > 0.0)) continue;
      // Distance in factors of two: 2 and 0.5 are both 1 away from unit gain, while 0.4 (about
      // 1.32) beats 4 (2).
      const double distance = std::fabs(std::log(gm) / kLn2);
      if (!any || distance < bestDistance) {
        best = i;
        bestDistance = distance;
        any = true;
      }
    }
    m.gainMargins = {all.gainMargins[best]};
    m.phaseCrossoverFrequencies = {all.phaseCrossoverFrequencies[best]};
  }
  if (all.phaseMargins.empty()) {
    m.phaseMargins = {kInfinity};
    m.gainCrossoverFrequencies = {kNaN};
  } else {
    std::size_t best = 0;
    double smallest = kInfinity;
    for (std::size_t i = 0; i < all.phaseMargins.size(); ++i) {
      // Compared by size but reported with its sign: of 45 and -10 the result is -10.
      if (std::fabs(all.phaseMargins[i]) < smallest) {
        smallest = std::fabs(all.phaseMargins[i]);
        best = i;
      }
    }
    m.phaseMargins = {all.phaseMargins[best]};
    m.gainCrossoverFrequencies = {all.gainCrossoverFrequencies[best]};
  }
  return m;
}

double bandwidth(const TransferFn& g, int inHz, const std::atomic<bool>* stop) {
  const double dc = g.dcgain();
  if (dc == kInfinity) return kNaN;
  if (std::fabs(dc) < kNegligibleGain) return kInfinity;
  const double level = std::fabs(dc) * kMinus3dB;
  Poly scaled = g.num;
  // Dividing by the -3 dB level turns the wanted point into a unit-gain crossing. For 1/(s + 1)
  // the numerator becomes 1.4125, and 1.9953 = ω² + 1 gives ω = 0.998 rad/s.
  for (double& c : scaled) c /= level;
  const StabilityMargins m = stabilityMargins(TransferFn(std::move(scaled), g.den, g.properties), stop);
  if (m.gainCrossoverFrequencies.empty()) return kInfinity;
  double lowest = m.gainCrossoverFrequencies[0];
  for (double f : m.gainCrossoverFrequencies) {
    if (f < lowest) lowest = f;
  }
  return inHz != 0 ? lowest / (2.0 * kPi) : lowest;
}

}  // namespace vantrel::control
