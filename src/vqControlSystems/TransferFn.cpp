/*
 * Implements transfer functions as ratios of polynomials in descending powers, with their algebra,
 * delay handling, frequency response and root form. The shown constructors run normalize(), which
 * leaves num and den equally long; the polynomial sums in feedback() rely on that to line up equal
 * powers. A delay is held apart in the properties and applied exactly by evaluate(), until pade()
 * moves it into the coefficients and sets it to zero. Roots come from findPolyRoots() through
 * polyRoots(), which may return fewer than the degree. Singular ratios yield infinity instead of
 * an exception, while mismatched sampling times and singular feedback loops throw.
 */
#include "vqControlSystems/TransferFn.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "api/common/VQException.hpp"
#include "utils/NumericConversion.hpp"
#include "vqControlSystems/PolyRoots.hpp"

#ifdef __FAST_MATH__
#error "the control-systems mathematics needs IEC 60559 arithmetic; build it without -ffast-math"
#endif

namespace vantrel::control {

namespace {

constexpr double kNegligible = 2.220446049250313e-16;  // 2^-52, absolute
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTwoPi = 6.283185307179586;

// Marks the Padé element that pade() multiplies in, so that the product
// keeps the other factor's signal names.
class TransferFnPade final : public TransferFn {
 public:
  using TransferFn::TransferFn;
  bool isPade() const override { return true; }
};

template <class T>
std::vector<T> multiplyPolynomials(const std::vector<T>& x, const std::vector<T>& y) {
  if (x.empty() || y.empty()) return {};
  const std::size_t m = x.size();
  const std::size_t n = y.size();
  std::vector<T> result(m + n - 1, T(0.0));
  for (std::size_t k = 0; k < result.size(); ++k) {
    // lo and hi keep both i and k - i inside their vectors, and testing k + 1 > n first avoids an
    // unsigned wrap. {1, 2} times {1, 3}: k = 1 sums 1·3 + 2·1 = 5, k = 2 starts at lo = 1 and
    // gives 2·3 = 6, so the result is {1, 5, 6}.
    const std::size_t lo = k + 1 > n ? k + 1 - n : 0;
    const std::size_t hi = std::min(k, m - 1);
    for (std::size_t i = lo; i <= hi; ++i) result[k] += x[i] * y[k - i];
  }
  return result;
}

template <class T>
void equalizeSizes(std::vector<T>& a, std::vector<T>& b) {
  // Zeros go to the end, the low-power side: {1, 2} becomes {1, 2, 0}. A sum by power therefore
  // needs operands of equal length, which feedback() and stabilityMargins() provide.
  if (a.size() < b.size()) a.resize(b.size(), T(0.0));
  if (b.size() < a.size()) b.resize(a.size(), T(0.0));
}

template <class T>
std::vector<T> weightedSum(std::vector<T>& a, std::vector<T>& b, double alpha, double beta) {
  // Pads the caller's own vectors, hence the non-const references.
  equalizeSizes(a, b);
  std::vector<T> result(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) result[i] = beta * b[i] + alpha * a[i];
  return result;
}

bool allNegligible(const Poly& c) {
  // True for an empty polynomial, which keeps evalPolyRatio() from calling horner() without a
  // first coefficient. NaN is not below the limit, so it counts as significant.
  return std::all_of(c.begin(), c.end(), [](double x) { return std::fabs(x) < kNegligible; });
}

std::complex<double> horner(const Poly& c, std::complex<double> p) {
  // c must not be empty. {1, 2, 3} at p = 2 runs 1, 1·2 + 2 = 4, 4·2 + 3 = 11.
  std::complex<double> value = c[0];
  for (std::size_t i = 1; i < c.size(); ++i) value = value * p + c[i];
  return value;
}

std::size_t trailingZeros(const Poly& c) {
  std::size_t count = 0;
  // Each exact zero at the end is one root at the origin, which dcgain() cancels between num and
  // den.
  for (auto it = c.rbegin(); it != c.rend() && *it == 0.0; ++it) ++count;
  return count;
}

// The coefficient that scales the found roots: the leading non-zero one
// whenever all roots were found. c is not empty.
double leadingOfFound(const Poly& c, const CPoly& roots) { return c[c.size() - 1 - roots.size()]; }

std::complex<double> frequencyPoint(const TransferFn& g, double omega) {
  if (g.isContinuous()) return {0.0, omega};
  // Sampled models are evaluated at z = e^(jωTs); ω = π/Ts lands on z = -1.
  const double theta = omega * g.properties.samplingTime;
  return {std::cos(theta), std::sin(theta)};
}

}  // namespace

TransferFn::TransferFn(Poly numerator, Poly denominator, TransferFnProperties props)
    : num(std::move(numerator)), den(std::move(denominator)), properties(std::move(props)) {
  normalize();
}

// num and den can be edited from outside, so a copy restores equal lengths instead of taking them
// as they are.
TransferFn::TransferFn(const TransferFn& other) : num(other.num), den(other.den), properties(other.properties) {
  normalize();
}

TransferFn& TransferFn::operator=(TransferFn&& other) noexcept {
  // Without this test a self-assignment would reach the clear() calls below and empty the object.
  if (this == &other) return *this;
  num = std::move(other.num);
  den = std::move(other.den);
  properties = std::move(other.properties);
  // A moved-from vector or string has no specified content, so clearing gives the source a
  // definite empty state.
  other.num.clear();
  other.den.clear();
  other.properties.inputName.clear();
  other.properties.outputName.clear();
  other.properties.name.clear();
  return *this;
}

void TransferFn::normalize() {
  // Zeros in front leave the value unchanged. {1} over {0, 1, 2} is padded to {0, 0, 1}; the one
  // position where both are zero then goes, leaving {0, 1} over {1, 2}. A zero on one side only
  // has to stay, or the lengths would differ. If both are all zero, both end up empty.
  if (num.size() > den.size()) den.insert(den.begin(), num.size() - den.size(), 0.0);
  if (den.size() > num.size()) num.insert(num.begin(), den.size() - num.size(), 0.0);
  std::size_t i = 0;
  while (i < num.size() && num[i] == 0.0 && den[i] == 0.0) ++i;
  num.erase(num.begin(), num.begin() + static_cast<std::ptrdiff_t>(i));
  den.erase(den.begin(), den.begin() + static_cast<std::ptrdiff_t>(i));
}

TransferFn TransferFn::mult(const TransferFn& other) const {
  // NaN never agrees, so a model with an undefined period multiplies with nothing.
  if (!(properties.samplingTime == other.properties.samplingTime)) {
    VQ_THROW(VQException("Sampling times must agree."));
  }
  TransferFnProperties props;
  props.samplingTime = properties.samplingTime;
  props.timeDelay = properties.timeDelay + other.properties.timeDelay;
  // With exactly one Padé factor the names come from the other one. Otherwise the product reads as
  // a series connection, where other acts first: its input and this object's output are the outer
  // signals.
  if (isPade() != other.isPade()) {
    const TransferFn& named = isPade() ? other : *this;
    props.inputName = named.properties.inputName;
    props.outputName = named.properties.outputName;
  } else {
    props.inputName = other.properties.inputName;
    props.outputName = properties.outputName;
  }
  return TransferFn(polyMul(num, other.num), polyMul(den, other.den), std::move(props));
}

TransferFn TransferFn::feedback(const TransferFn& h, double sign) const {
  Poly numerator = polyMul(num, h.den);
  Poly open = polyMul(den, h.den);
  Poly through = polyMul(num, h.num);
  // The closed loop is G/(1 - sign·G·H), multiplied through by both denominators. sign = -1 is
  // negative feedback: 1/(s + 1) with H = 1 gives the denominator {1, 2}. G = H = 1 with sign = +1
  // gives 1 - 1 = 0 and throws below.
  Poly denominator = polyAdd(open, through, 1.0, -sign);
  if (allNegligible(denominator)) {
    VQ_THROW(
        VQException("Feedback interconnection has infinite gain at all frequencies due to singular algebraic loops."));
  }
  TransferFnProperties props;
  props.samplingTime = properties.samplingTime;
  props.timeDelay = properties.timeDelay + h.properties.timeDelay;
  props.inputName = properties.inputName;
  props.outputName = properties.outputName;
  return TransferFn(std::move(numerator), std::move(denominator), std::move(props));
}

TransferFn& TransferFn::pow(std::uint64_t n) {
  if (n == 1) {
    properties.name.clear();
    return *this;
  }
  if (n == 0) {
    // The zeroth power is the constant 1, which keeps the sampling time and signal names but no
    // delay from this object.
    TransferFnProperties props;
    props.samplingTime = properties.samplingTime;
    props.inputName = properties.inputName;
    props.outputName = properties.outputName;
    *this = TransferFn({1.0}, {1.0}, std::move(props));
    return *this;
  }
  // The product is built aside, so an exception from mult() leaves this object as it was. That
  // happens for a NaN sampling time, which does not equal itself. The n - 1 multiplications add up
  // the delay as well.
  TransferFn accumulator(*this);
  const TransferFn base(*this);
  for (std::uint64_t i = 1; i < n; ++i) accumulator = accumulator.mult(base);
  num = std::move(accumulator.num);
  den = std::move(accumulator.den);
  properties = std::move(accumulator.properties);
  return *this;
}

double TransferFn::dcgain() const {
  Poly n = num;
  Poly d = den;
  // Cancels shared factors of the variable, which would otherwise give 0/0 at s = 0: {0, 1, 0}
  // over {1, 1, 0} becomes {0, 1} over {1, 1}, so the gain is 1.
  const std::size_t common = std::min(trailingZeros(n), trailingZeros(d));
  n.resize(n.size() - common);
  d.resize(d.size() - common);
  // Steady state is s = 0 or z = 1. A delay contributes a factor of 1 at either point, so it can
  // be ignored here.
  const std::complex<double> p = isContinuous() ? 0.0 : 1.0;
  return evalPolyRatio(n, d, p).real();
}

std::complex<double> TransferFn::evaluate(std::complex<double> p) const {
  const double tau = properties.timeDelay;
  std::complex<double> factor;
  if (isContinuous()) {
    factor = std::exp(std::complex<double>(-tau * p.real(), -tau * p.imag()));
  } else {
    // log(0) is minus infinity, and times a zero delay it would give NaN, so z = 0 returns before
    // the logarithm.
    if (p.real() == 0.0 && p.imag() == 0.0) return {kInf, 0.0};
    const std::complex<double> logp(std::log(std::hypot(p.real(), p.imag())), std::atan2(p.imag(), p.real()));
    // z^-tau written as e^(-tau·log z), so the delay of a sampled model counts samples and may be
    // fractional here.
    factor = std::exp(std::complex<double>(-tau * logp.real(), -tau * logp.imag()));
  }
  return factor * evalPolyRatio(num, den, p);
}

Poly polyMul(const Poly& x, const Poly& y) { return multiplyPolynomials(x, y); }
CPoly polyMul(const CPoly& x, const CPoly& y) { return multiplyPolynomials(x, y); }
void eqPolySize(Poly& a, Poly& b) { equalizeSizes(a, b); }
void eqPolySize(CPoly& a, CPoly& b) { equalizeSizes(a, b); }
Poly polyAdd(Poly& a, Poly& b, double alpha, double beta) { return weightedSum(a, b, alpha, beta); }
CPoly polyAdd(CPoly& a, CPoly& b, double alpha, double beta) { return weightedSum(a, b, alpha, beta); }

CPoly polyRoots(const Poly& coefficients, const std::atomic<bool>* stop) {
  // findPolyRoots() refuses a zero leading coefficient, and normalize() often puts zeros in front
  // of the numerator.
  auto first = std::find_if(coefficients.begin(), coefficients.end(), [](double c) { return c != 0.0; });
  const Poly c(first, coefficients.end());
  if (c.empty()) return {};
  // Lengths beyond 32 bits are certainly above the root finder's limit.
  const std::int32_t degree =
      c.size() - 1 > static_cast<std::size_t>(MAXDEGREE) ? MAXDEGREE + 1 : static_cast<std::int32_t>(c.size() - 1);
  if (degree <= 0) return {};
  std::int32_t found = degree;
  std::vector<double> re(static_cast<std::size_t>(degree), 0.0);
  std::vector<double> im(static_cast<std::size_t>(degree), 0.0);
  // found goes in as the degree and comes back as the number of valid roots. After a refusal it is
  // 0 or -1, and the loop below then adds nothing.
  findPolyRoots(c.data(), found, re.data(), im.data(), stop);
  CPoly roots;
  for (std::int32_t k = 0; k < found; ++k) roots.emplace_back(re[k], im[k]);
  return roots;
}

std::complex<double> evalPolyRatio(const Poly& num, const Poly& den, std::complex<double> p) {
  // The numerator is tested first, so 0/0 counts as 0.
  if (allNegligible(num)) return 0.0;
  if (allNegligible(den)) return {kInf, 0.0};
  const std::complex<double> n = horner(num, p);
  const std::complex<double> d = horner(den, p);
  // An exact pole gives positive infinity whatever the sign of the numerator; the complex division
  // could yield NaN parts.
  if (d.real() == 0.0 && d.imag() == 0.0) return {kInf, 0.0};
  return n / d;
}

std::pair<Poly, Poly> padeCoefficients(std::uint64_t order, double delay) {
  if (delay == 0.0) return {Poly{1.0}, Poly{1.0}};
  // order + 1 elements must exist; the largest orders would wrap around.
  if (order >= Poly().max_size()) throw std::length_error("Pade order too large.");
  const std::size_t n = static_cast<std::size_t>(order);
  Poly numerator(n + 1, 0.0);
  Poly denominator(n + 1, 0.0);
  numerator[n] = 1.0;
  denominator[n] = 1.0;
  const double N = static_cast<double>(order);
  for (std::size_t k = 1; k <= n; ++k) {
    const double kd = static_cast<double>(k);
    // Each coefficient follows from the one a power lower, starting at the constant term 1. Order
    // 1 with delay 0.5 has c = (1·0.5/2)/1 = 0.25, so the denominator is {0.25, 1} and the
    // numerator {-0.25, 1}; divided by the lead they become {1, 4} and {-1, 4}. The alternating
    // signs make the numerator the denominator at -s, so the gain on the imaginary axis is 1.
    const double c = ((N - kd + 1.0) * delay / (2.0 * N - kd + 1.0)) / kd;
    denominator[n - k] = c * denominator[n - k + 1];
    numerator[n - k] = -c * numerator[n - k + 1];
  }
  const double lead = denominator[0];
  for (double& x : numerator) x /= lead;
  for (double& x : denominator) x /= lead;
  return {std::move(numerator), std::move(denominator)};
}

TransferFn pade(const TransferFn& g, std::uint64_t order) {
  const double delay = g.properties.timeDelay;
  if (g.isContinuous()) {
    auto [numerator, denominator] = padeCoefficients(order, delay);
    TransferFnProperties props;
    // mult() refuses factors whose sampling times differ, so the element takes over that of g.
    props.samplingTime = g.properties.samplingTime;
    props.inputName = props.outputName = props.name = "pade";
    const TransferFnPade element(std::move(numerator), std::move(denominator), std::move(props));
    TransferFn result = g.mult(element);
    result.properties.samplingTime = g.properties.samplingTime;
    // The delay now sits in the coefficients; if it stayed here, evaluate() would apply it a
    // second time.
    result.properties.timeDelay = 0.0;
    result.properties.inputName = g.properties.inputName;
    result.properties.outputName = g.properties.outputName;
    result.properties.name = g.properties.name;
    return result;
  }
  if (!(delay > 0.0)) return g;
  // Delays beyond the representable count of samples saturate; such vectors
  // cannot be made and are refused below.
  const std::uint64_t k = utils::truncateSaturating<std::uint64_t>(delay);
  if (k > Poly().max_size() - g.num.size()) throw std::length_error("Delay too long for a discrete model.");
  Poly numerator = g.num;
  // Zeros in front only keep the lengths equal, while the k zeros behind the denominator multiply
  // it by z^k. 1/(z - 0.5) with a delay of 2 becomes {0, 0, 0, 1} over {1, -0.5, 0, 0}.
  numerator.insert(numerator.begin(), static_cast<std::size_t>(k), 0.0);
  Poly denominator = g.den;
  denominator.insert(denominator.end(), static_cast<std::size_t>(k), 0.0);
  TransferFnProperties props = g.properties;
  props.timeDelay = 0.0;
  return TransferFn(std::move(numerator), std::move(denominator), std::move(props));
}

TransferFn pade(const TransferFn& g) {
  const double delay = g.properties.timeDelay;
  std::uint64_t order = 0;
  // A delay of 0.2 gives order 4, and 7 or more gives 10. The limit applies before the cast, so an
  // infinite delay still converts. Sampled models do not use the order.
  if (delay > 0.0) order = static_cast<std::uint64_t>(std::min(10.0, std::ceil(delay + 3.0)));
  return pade(g, order);
}

CPoly freqresp(const TransferFn& g, const std::vector<double>& frequencies, int inHz) {
  const double m = inHz != 0 ? kTwoPi : 1.0;
  CPoly result;
  result.reserve(frequencies.size());
  // evaluate() applies the exact delay, so no Padé error enters the response.
  for (double f : frequencies) result.push_back(g.evaluate(frequencyPoint(g, f * m)));
  return result;
}

BodeResponse bode(const TransferFn& g, const std::vector<double>& frequencies, int inHz) {
  BodeResponse result;
  result.magnitude.reserve(frequencies.size());
  result.phase.reserve(frequencies.size());
  for (const std::complex<double>& h : freqresp(g, frequencies, inHz)) {
    result.magnitude.push_back(std::hypot(h.real(), h.imag()));
    // In radians between -π and π and not unwrapped, so a falling phase jumps up by 2π; the
    // magnitude is a plain ratio, not dB.
    result.phase.push_back(std::atan2(h.imag(), h.real()));
  }
  return result;
}

Zpk tf2zpk(const TransferFn& g) {
  Zpk result;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double a = nan;
  if (!g.num.empty()) {
    result.zeros = polyRoots(g.num);
    // Has to follow polyRoots(), as the number of zeros found selects the coefficient. An empty
    // numerator leaves a at NaN, which passes the zero test below and ends in a NaN gain.
    a = leadingOfFound(g.num, result.zeros);
  }
  if (a == 0.0) {
    result.gain = 0.0;
    return result;
  }
  double c = nan;
  if (!g.den.empty()) {
    result.poles = polyRoots(g.den);
    c = leadingOfFound(g.den, result.poles);
  }
  // Ratio of the leading coefficients: (2s + 4)/(s² + 4s + 3) has the zero -2, the poles -1 and -3
  // and the gain 2/1 = 2.
  result.gain = a / c;
  return result;
}

}  // namespace vantrel::control
