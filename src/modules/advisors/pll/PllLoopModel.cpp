/*
 * Models a demodulator's phase-locked loop as discrete transfer functions and searches for its
 * coefficients. buildPllLoopModel() makes the oscillator, delay, filter and controller and joins
 * them into open and closed loops, from which calculatePllResponse() takes the Bode wave,
 * bandwidth and margin. searchPllCoefficients() fixes the demodulator bandwidth from a table, then
 * the rate, then kp from the plant's phase crossing, and last ki by sliding the controller's
 * response against the plant's. Its steps pass their state on in PllSearch and PllSearchGrid and
 * must keep their order, since later ones read what earlier ones stored.
 */
#include "modules/advisors/pll/PllLoopModel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <tuple>

#include <locale>

#include <boost/format.hpp>

#include "logging/Logging.hpp"
#include "modules/common/math/DemodulatorFilter.hpp"
#include "vqControlSystems/StateSpace.hpp"

namespace vantrel::pll {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kSearchLow = 1e-4;
constexpr double kSearchHigh = 1e6;
constexpr double kSearchStep = 10.0;
constexpr double kSearchResolution = 1e-4;
constexpr double kDemodMargin = 1.02;
constexpr double kRateHeadroom = 256.0;
constexpr std::size_t kWindow = 32;
constexpr std::size_t kMaxKiIterations = 15;
constexpr double kIllegalOrderMargin = 68.8;

// The rows of an order must rise by `upper`, as the lookup takes the first one that fits.
// `fallback` serves the following row: it is the result there when that row's polynomial is not
// positive.
struct BandwidthRow {
  double upper, fallback, a, b, c;
};

// Rows per order: targets up to `upper` use a T^2 + b T + c.
const std::vector<BandwidthRow>& pllBandwidthRows(std::int64_t order) {
  // Allocated once and not freed, so the returned references stay valid until the process ends.
  static const auto& kRows = *new const std::array<std::vector<BandwidthRow>, 8>{{
      {{183.6999, 263.5917, 0.0, 1.421575, 0.0},
       {940.4364, 1417.387, 3.973522e-05, 1.462177, -2.136208},
       {6543.147, 10645.75, 3.268153e-05, 1.410311, 41.65317},
       {14786.27, 27049.14, 2.847526e-05, 1.389166, 288.0282},
       {37645.81, 106922.4, 7.034468e-05, -0.2434331, 15675.86},
       {51827.79, 236741.0, 0.0003156288, -19.1939, 382849.9},
       {60766.37, 471459.7, 0.001640168, -158.7185, 4057946.0},
       {65439.58, 804194.3, 0.005325029, -600.3738, 17290350.0}},
      {{559.5925, 907.1196, 0.0, 1.629959, 0.0},
       {785.2381, 1308.37, -0.001046815, 3.108542, -485.6322},
       {21632.89, 45005.39, 2.563451e-05, 1.534464, 124.1615},
       {27917.47, 63069.69, 2.661814e-05, 1.48659, 845.1678},
       {52712.13, 206215.2, 0.000116673, -3.72884, 77126.45},
       {65085.82, 415397.3, 0.0006599811, -61.07746, 1592957.0},
       {73353.68, 820332.4, 0.002841668, -344.3729, 10790310.0}},
      {{97.02669, 172.5277, 0.0, 1.763842, 0.0},
       {1892.343, 3419.477, 1.496898e-05, 1.774529, 2.246274},
       {19814.07, 44191.2, 2.45658e-05, 1.732308, 100.1325},
       {40666.35, 127279.0, 6.59961e-05, -0.03160975, 19226.06},
       {57121.05, 269019.4, 0.0002199271, -12.95668, 291045.4},
       {68008.85, 495114.6, 0.0008643345, -87.4384, 2443877.0},
       {74559.84, 815082.8, 0.002420797, -296.2948, 9449285.0}},
      {{226.2468, 433.8571, 0.0, 1.908153, 0.0},
       {1973.597, 3829.597, 6.897579e-06, 1.923558, 2.547241},
       {15281.8, 34495.38, 2.402676e-05, 1.883812, 54.45345},
       {39584.14, 127882.1, 5.69247e-05, 0.6937186, 10887.96},
       {57318.62, 276464.6, 0.0001944767, -10.53299, 240582.2},
       {69978.92, 538135.7, 0.0007899987, -80.07643, 2271344.0},
       {75952.25, 808051.6, 0.001679754, -199.9417, 6304001.0}},
      {{1696.669, 3419.528, 0.0, 2.005585, 0.0},
       {18879.82, 45647.31, 2.468903e-05, 1.942033, 91.73691},
       {41231.88, 137507.5, 5.674718e-05, 0.6692941, 13119.64},
       {60212.39, 298799.3, 0.0001825163, -10.06442, 242720.4},
       {72208.2, 533467.8, 0.0006900298, -71.97628, 2131652.0},
       {79137.99, 814829.3, 0.00134241, -162.5669, 5272774.0}},
      {{1930.149, 4083.69, 0.0, 2.105883, 0.0},
       {13800.76, 32978.78, 2.367261e-05, 2.056056, 56.09572},
       {40679.55, 138590.4, 5.002668e-05, 1.179838, 7412.908},
       {59911.08, 295525.7, 0.000161467, -8.123347, 202313.7},
       {72366.77, 515334.9, 0.0005517691, -55.41653, 1635550.0},
       {80439.26, 812038.1, 0.001155136, -139.757, 4579706.0}},
      {{149.4024, 326.9951, 0.0, 2.198296, 0.0},
       {1707.905, 3758.131, 4.241943e-05, 2.114814, 12.64076},
       {9030.626, 21348.88, 2.086162e-05, 2.182047, -53.04432},
       {24495.1, 69210.53, 4.023528e-05, 1.734058, 2508.004},
       {46656.89, 179126.4, 7.004392e-05, -0.04705043, 28641.8},
       {64131.89, 350753.7, 0.000206128, -13.06181, 340298.5},
       {81531.43, 813231.5, 0.0008695683, -100.6892, 3233496.0}},
      {{31.41637, 72.61086, 0.0, 2.306793, 0.0},
       {44.80934, 102.1465, 0.007969232, 1.6297, 13.08514},
       {519.5234, 1182.301, -4.217902e-06, 2.264001, 1.477881},
       {3148.596, 7333.593, 4.930132e-05, 2.140065, 65.00194},
       {20203.77, 56006.84, 3.096084e-05, 2.115935, 462.6885},
       {39846.28, 141930.1, 5.44043e-05, 1.075488, 12484.92},
       {63551.0, 344626.5, 0.0001575708, -7.815966, 204044.2},
       {82224.89, 808476.2, 0.0007484286, -84.73421, 2708482.0}},
  }};
  // Orders outside 2 .. 8 read the first set, so 0 and 9 get the same rows as order 1.
  const std::int64_t index = (order >= 2 && order <= 8) ? order - 1 : 0;
  return kRows[static_cast<std::size_t>(index)];
}

// Target phase margin and tolerance (degrees) of orders 1 to 8.
constexpr std::array<std::pair<double, double>, 8> kTargetMargins = {
    {{65.3, 0.15}, {63.5, 0.14}, {63.1, 0.13}, {62.7, 0.12}, {61.95, 0.11}, {61.6, 0.10}, {61.3, 0.09}, {61.1, 0.08}}};

// Trimmed copy and the index of the last non-zero coefficient; empty when all are 0.
std::vector<double> pllTrimmed(const std::vector<double>& c, std::size_t& last) {
  // `last` counts in the untrimmed vector, because evaluateRational() needs the original position
  // to work out the power of z that trimming took away.
  std::size_t first = 0;
  while (first < c.size() && c[first] == 0.0) ++first;
  if (first == c.size()) {
    last = 0;
    return {};
  }
  last = c.size() - 1;
  while (c[last] == 0.0) --last;
  return std::vector<double>(c.begin() + static_cast<std::ptrdiff_t>(first),
                             c.begin() + static_cast<std::ptrdiff_t>(last) + 1);
}

// sum c[k] w^k with the coefficients reversed, trailing zeros (high powers) dropped.
std::complex<double> pllReverseHorner(const std::vector<double>& c, std::complex<double> w) {
  std::size_t end = c.size();
  while (end > 0 && c[end - 1] == 0.0) --end;
  std::complex<double> acc(0.0, 0.0);
  for (std::size_t i = end; i-- > 0;) acc = acc * w + c[i];
  return acc;
}

std::complex<double> pllHorner(const std::vector<double>& c, std::complex<double> z) {
  std::complex<double> acc(0.0, 0.0);
  for (const double v : c) acc = acc * z + v;
  return acc;
}

bool pllAllZero(const std::vector<double>& c) {
  return std::all_of(c.begin(), c.end(), [](double v) { return v == 0.0; });
}

// The closed-loop predicate of the product form at f.
std::complex<double> pllProductLoop(const std::vector<LoopFactor>& factors, double f) {
  // A factor with an exponent stands for that many equal stages in series and is evaluated once:
  // at order 4 the stage adds |h|^4 to the magnitude and four times its angle to the phase.
  double magnitude = 1.0;
  double phase = 0.0;
  for (const LoopFactor& factor : factors) {
    const std::complex<double> h = evaluateAt(*factor.tf, f);
    const auto n = static_cast<double>(factor.exponent);
    magnitude *= std::pow(std::abs(h), n);
    phase += n * std::atan2(h.imag(), h.real());
  }
  return std::polar(magnitude, phase);
}

// Finds the lowest grid frequency where the predicate holds, then scans again from one step below
// it with a step ten times finer. If it holds from 123.4 Hz up, the passes stop at 130.0001,
// 124.0001 and 123.4001, and so on. A predicate that holds at the very first point returns the
// lower bound, and one that does not hold anywhere ends just above 1 MHz.
template <class Predicate>
double pllCrossing(Predicate&& holds) {
  double lo = kSearchLow;
  double hi = kSearchHigh;
  double step = kSearchStep;
  for (;;) {
    if (hi >= lo) {
      for (double f = lo; f <= hi; f += step) {
        if (holds(f)) {
          hi = f;
          break;
        }
      }
    }
    if (std::fabs(hi - lo) < kSearchResolution) return lo;
    const double next = step * 0.1;
    lo = std::max(hi - step, kSearchLow);
    hi = hi + next;
    step = next;
    if (!(next > kSearchResolution)) return hi;
  }
}

std::vector<double> pllDb(const std::vector<double>& magnitudes) {
  std::vector<double> out(magnitudes.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = 20.0 * std::log10(magnitudes[i]);
  return out;
}

std::vector<double> pllDegrees(const std::vector<double>& radians) {
  std::vector<double> out(radians.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = radians[i] * 180.0 / kPi;
  return out;
}

// Best crossover point of one window: g(k) for k = 0 .. count - 1; the first
// two points are taken while best is still 0, later ones when 0 < g < gBest;
// stops after the first negative g.
template <class Gain>
void pllCrossover(std::size_t count, Gain&& g, std::size_t& best, double& gBest) {
  // With gains falling through 0 dB this ends on the last point above it. For 2, 0.7, -0.4 dB it
  // takes k = 0, then k = 1 with gBest 0.7, and stops at k = 2. Callers pass one less than the
  // window's length, so that best + 1 is still a valid point for their interpolation.
  for (std::size_t k = 0; k < count; ++k) {
    const double value = g(k);
    if ((k <= 1 && best == 0) || (0.0 < value && value < gBest)) {
      best = k;
      gBest = value;
    }
    if (value < 0.0) break;
  }
}

// An integrator's gain at f is ki / (2 sin(pi f / fs)). Multiplying ki by this ratio therefore
// gives it at fa the gain it had at fb, which moves the integral part along the frequency axis.
// Far below fs the ratio is nearly fa / fb, such as 0.1 for 100 and 1000 Hz.
double pllSineRatio(double fa, double fb, double fs) { return std::sin(kPi * fa / fs) / std::sin(kPi * fb / fs); }

}  // namespace

// Pads the shorter polynomial in front, so {1} over {1, -0.5} becomes {0, 1} over {1, -0.5}, and
// then cuts the positions at either end that are zero in both. Both vectors leave with the same
// length, which the closed loop's index-by-index sum relies on. If both are zero throughout, both
// end up empty.
void DiscreteTransferFn::normalize() {
  const std::size_t n = std::max(num.size(), den.size());
  num.insert(num.begin(), n - num.size(), 0.0);
  den.insert(den.begin(), n - den.size(), 0.0);
  std::size_t end = n;
  while (end > 0 && num[end - 1] == 0.0 && den[end - 1] == 0.0) --end;
  std::size_t begin = 0;
  while (begin < end && num[begin] == 0.0 && den[begin] == 0.0) ++begin;
  num = std::vector<double>(num.begin() + static_cast<std::ptrdiff_t>(begin),
                            num.begin() + static_cast<std::ptrdiff_t>(end));
  den = std::vector<double>(den.begin() + static_cast<std::ptrdiff_t>(begin),
                            den.begin() + static_cast<std::ptrdiff_t>(end));
}

DiscreteTransferFn makeDiscreteTransferFn(std::vector<double> num, std::vector<double> den, double ts) {
  return DiscreteTransferFn{std::move(num), std::move(den), ts};
}

// The factors point into this model, so they must not outlive it or be used after it is moved. The
// filter appears as one stage with the order as exponent, not as the multiplied-out demodFilter.
std::vector<LoopFactor> PllLoopModel::plant(std::uint64_t order) const {
  return {{&nco, 1}, {&delay, 1}, {&demodStage, order}};
}

std::vector<LoopFactor> PllLoopModel::loop(std::uint64_t order) const {
  return {{&nco, 1}, {&delay, 1}, {&demodStage, order}, {&controller, 1}};
}

// Multiplies by convolution: {1, -0.5} times itself gives {1, -1, 0.25}. An empty operand gives an
// empty product and keeps the size below from wrapping.
std::vector<double> polyMultiply(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.empty() || b.empty()) return {};
  std::vector<double> out(a.size() + b.size() - 1, 0.0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < b.size(); ++j) out[i + j] += a[i] * b[j];
  }
  return out;
}

PllLoopModel buildPllLoopModel(std::int64_t order, std::uint64_t rateIndex, double kp, double ki, double kd,
                               double demodBandwidth) {
  // Negative orders become huge and are refused with the others.
  const DemodulatorFilter filter(static_cast<std::uint64_t>(order));
  const double tc = filter.bandwidth3dBToTc(demodBandwidth);
  PllLoopModel m;
  // Bounded before it is used as an exponent; the rate below is the base rate halved rateIndex
  // times.
  m.rateIndex = std::min(rateIndex, kMaxRateIndex);
  const double scale = std::ldexp(1.0, static_cast<int>(m.rateIndex));
  m.sampleRate = kBaseRate / scale;
  const double fs = m.sampleRate;
  const double ts = 1.0 / fs;

  // The delay in samples, shorter at lower rates but at least 3: index 0 gives 27, index 2 gives 7
  // + 2 = 9 and index 7 gives 1 + 2 = 3. The single 1 at the end of the numerator against the 1 at
  // the front of the denominator makes it z^-nd.
  const auto nd = static_cast<std::size_t>(std::ceil(25.0 / scale)) + 2;
  std::vector<double> delayNum(nd + 1, 0.0);
  delayNum.back() = 1.0;
  std::vector<double> delayDen(nd + 1, 0.0);
  delayDen.front() = 1.0;
  m.delay = makeDiscreteTransferFn(std::move(delayNum), std::move(delayDen), ts);

  // One low-pass stage with its pole at alpha; the numerator 1 - alpha makes the gain at zero
  // frequency exactly 1, whatever the time constant.
  const double alpha = std::exp(-1.0 / (tc * fs));
  m.demodStage = makeDiscreteTransferFn({1.0 - alpha}, {1.0, -alpha}, ts);
  m.demodFilter = makeDiscreteTransferFn({1.0}, {1.0}, ts);
  for (std::int64_t i = 0; i < order; ++i) {
    m.demodFilter.num = polyMultiply(m.demodFilter.num, m.demodStage.num);
    m.demodFilter.den = polyMultiply(m.demodFilter.den, m.demodStage.den);
  }

  // ki and kd refer to the base rate. A sample at index 3 lasts 8 times as long, so the sum gains
  // 8 times as much per sample and the difference counts an eighth.
  const double ki2 = ki * scale;
  const double kd2 = kd / scale;
  // The forms are kp + ki2 / (1 - z^-1) + kd2 (1 - z^-1) over a common denominator. ki = 0 needs
  // its own forms, because the general one would then have a zero and a pole together at z = 1 and
  // evaluate to 0 / 0 there.
  if (ki == 0.0 && kd == 0.0) {
    m.controller = makeDiscreteTransferFn({kp}, {1.0}, ts);
  } else if (ki == 0.0) {
    m.controller = makeDiscreteTransferFn({kp + kd2, -kd2}, {1.0, 0.0}, ts);
  } else if (kd == 0.0) {
    m.controller = makeDiscreteTransferFn({kp + ki2, -kp}, {1.0, -1.0}, ts);
  } else {
    m.controller = makeDiscreteTransferFn({kp + ki2 + kd2, -(kp + 2.0 * kd2), kd2}, {1.0, -1.0, 0.0}, ts);
  }
  m.nco = makeDiscreteTransferFn({2.0 / fs, 0.0}, {1.0, -1.0}, ts);

  m.openLoop = makeDiscreteTransferFn(
      polyMultiply(polyMultiply(m.nco.num, m.delay.num), polyMultiply(m.demodFilter.num, m.controller.num)),
      polyMultiply(polyMultiply(m.nco.den, m.delay.den), polyMultiply(m.demodFilter.den, m.controller.den)), ts);
  m.openLoop.normalize();
  m.closedLoop = m.openLoop;
  // L / (1 + L) with L = N / D is N / (D + N), so the numerator stays and is added to the
  // denominator. This is valid because normalize() has made the two equally long.
  for (std::size_t i = 0; i < m.closedLoop.den.size() && i < m.closedLoop.num.size(); ++i) {
    m.closedLoop.den[i] += m.closedLoop.num[i];
  }
  m.closedLoop.normalize();
  return m;
}

std::complex<double> evaluateRational(const std::vector<double>& num, const std::vector<double>& den,
                                      std::complex<double> z) {
  // Covers an empty numerator too, for which pllTrimmed() would have no last coefficient to
  // report.
  if (pllAllZero(num)) return {0.0, 0.0};
  // Coefficient k belongs to z^-k. Inside and on the unit circle the powers of 1/z would grow, so
  // the polynomials are evaluated in z and the power of z left over is put back by `shift`. For
  // {0, 0, 1} over {1, 0, 0}, dn is 2 and dd is 0, which gives z^-2.
  if (std::hypot(z.real(), z.imag()) <= 1.0) {
    std::size_t dn = 0;
    std::size_t dd = 0;
    const std::vector<double> n = pllTrimmed(num, dn);
    const std::vector<double> d = pllTrimmed(den, dd);
    const double power = static_cast<double>(dd) - static_cast<double>(dn);
    const std::complex<double> shift = std::exp(power * std::complex<double>(std::log(std::abs(z)), std::arg(z)));
    return shift * pllHorner(n, z) / pllHorner(d, z);
  }
  // Outside the circle 1/z is the smaller number, so the coefficients can be used as they stand.
  const std::complex<double> w = 1.0 / z;
  return pllReverseHorner(num, w) / pllReverseHorner(den, w);
}

std::complex<double> evaluateAt(const DiscreteTransferFn& tf, double f) {
  return evaluateRational(tf.num, tf.den, std::polar(1.0, 2.0 * kPi * f * tf.ts));
}

std::vector<std::complex<double>> frequencyResponse(const DiscreteTransferFn& tf, const std::vector<double>& f) {
  std::vector<std::complex<double>> out(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) out[i] = evaluateAt(tf, f[i]);
  return out;
}

std::vector<double> magnitudeDb(const std::vector<std::complex<double>>& values) {
  std::vector<double> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = 20.0 * std::log10(std::abs(values[i]));
  return out;
}

std::vector<double> phaseDegrees(const std::vector<std::complex<double>>& values) {
  std::vector<double> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    out[i] = std::atan2(values[i].imag(), values[i].real()) * 180.0 / kPi;
  }
  return out;
}

// The phase is the plain sum of the factors' angles and is not wrapped again. It can thus run on
// below -180 degrees, where the angle of the product would jump to the positive side and upset a
// search for a phase threshold.
std::pair<std::vector<double>, std::vector<double>> openLoopMagnitudePhase(const std::vector<LoopFactor>& factors,
                                                                           const std::vector<double>& f) {
  std::vector<double> magnitude(f.size(), 1.0);
  std::vector<double> phase(f.size(), 0.0);
  for (std::size_t i = 0; i < f.size(); ++i) {
    for (const LoopFactor& factor : factors) {
      const std::complex<double> h = evaluateAt(*factor.tf, f[i]);
      const auto n = static_cast<double>(factor.exponent);
      magnitude[i] *= std::pow(std::abs(h), n);
      phase[i] += n * std::atan2(h.imag(), h.real());
    }
  }
  return {std::move(magnitude), std::move(phase)};
}

// The first frequency at which the magnitude lies below x, not the point of closest match.
double findMagnitudeCrossing(const DiscreteTransferFn& tf, double x) {
  return pllCrossing([&](double f) { return std::abs(evaluateAt(tf, f)) < x; });
}

double findClosedLoopCrossing(const std::vector<LoopFactor>& factors, double x) {
  return pllCrossing([&](double f) {
    const std::complex<double> l = pllProductLoop(factors, f);
    return std::abs(l / (1.0 + l)) < x;
  });
}

std::pair<double, double> computePhaseMargin(const std::vector<LoopFactor>& factors) {
  // The margin is read where the closed loop first falls below 1, not at the open loop's unity
  // gain.
  const double fc = findClosedLoopCrossing(factors, 1.0);
  double s = 0.0;
  for (const LoopFactor& factor : factors) {
    const std::complex<double> h = evaluateAt(*factor.tf, fc);
    s += static_cast<double>(factor.exponent) * std::atan2(h.imag(), h.real());
  }
  // Brings the sum into 0 .. 2 pi, so the margin lies from -180 up to 180 degrees: a phase of -115
  // becomes 245 and gives a margin of 65.
  s = s - std::floor(s / (2.0 * kPi)) * 2.0 * kPi;
  return {(s - kPi) * 180.0 / kPi, fc};
}

PllResponse calculatePllResponse(std::int64_t order, std::uint64_t rateIndex, double kp, double ki, double kd,
                                 double demodBandwidth) {
  const PllLoopModel m = buildPllLoopModel(order, rateIndex, kp, ki, kd, demodBandwidth);
  // Used for the log line alone; the bandwidth in the result comes from the factors further down.
  const double calc = findMagnitudeCrossing(m.closedLoop, kMinus3dB);
  LogRecord(logging::debug)
      << (boost::format("BW = %f -> calc_bw = %s", std::locale::classic()) % demodBandwidth % calc).str();
  PllResponse r;
  // 250 points, evenly spaced in the logarithm, from 0.1 Hz to 200 kHz.
  r.grid = control::logspace(250, -1.0, 5.301029995663981);
  const auto values = frequencyResponse(m.closedLoop, r.grid);
  r.real.resize(values.size());
  r.imag.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    r.real[i] = values[i].real();
    r.imag[i] = values[i].imag();
  }
  const std::vector<LoopFactor> factors = m.loop(static_cast<std::uint64_t>(order));
  r.loopBandwidth = findClosedLoopCrossing(factors, kMinus3dB);
  const auto [margin, fc] = computePhaseMargin(factors);
  r.phaseMargin = margin;
  r.phaseMarginFrequency = fc;
  // Stability is judged by the phase margin alone.
  r.stable = margin >= kStableMargin;
  return r;
}

double tableDemodBandwidth(double target, std::int64_t order) {
  const std::vector<BandwidthRow>& rows = pllBandwidthRows(order);
  // For order 1 and a target of 10000 the fourth row fits (14786.27), and 13891.66 + 2847.53 +
  // 288.03 gives about 17027. A target beyond the last row is cut to that row's bound, so the
  // polynomials are not used outside their range; NaN ends there as well.
  std::size_t i = 0;
  while (i < rows.size() && !(target <= rows[i].upper)) ++i;
  double t = target;
  if (i == rows.size()) {
    i = rows.size() - 1;
    t = rows[i].upper;
  }
  double o = rows[i].b * t + rows[i].a * t * t + rows[i].c;
  // A target of 0 makes the first row's result 0 and so returns 10.
  if (o <= 0.0) o = i == 0 ? 10.0 : rows[i - 1].fallback;
  return o;
}

namespace {

// What the integral search works on: the loop's constants, the plant on the
// fine grid around its phase crossing and the 32-point grid across it.
struct PllSearchGrid {
  std::uint64_t order = 1;
  double sampleRate = 0.0;
  double targetMargin = 0.0;   // degrees
  double minimumMargin = 0.0;  // target less its tolerance
  std::vector<double> fine;
  std::vector<double> magnitude;  // plant, on fine
  std::vector<double> degrees;    // plant phase, on fine
  std::vector<double> db;         // plant magnitude in dB, on fine
  std::vector<double> f32;
  std::size_t crossing = 0;  // last fine point above the target phase
};

// Target and minimum phase margin of the order; an order outside 1 .. 8 is
// logged and replaced by 1.
void pllMarginTarget(PllSearch& st, PllSearchGrid& grid) {
  // These values stay for an illegal order: with a tolerance of 0 the minimum margin equals the
  // target.
  double t = kIllegalOrderMargin;
  double u = 0.0;
  if (st.order >= 1 && st.order <= 8) {
    std::tie(t, u) = kTargetMargins[static_cast<std::size_t>(st.order - 1)];
  } else {
    LogRecord(logging::warning) << "Illegal demodulator order " << st.order << ".";
    st.order = 1;
  }
  grid.order = static_cast<std::uint64_t>(st.order);
  grid.targetMargin = t;
  grid.minimumMargin = t - u;
}

// The first rate index whose rate lies within the headroom of the demodulator bandwidth.
std::uint64_t pllRateIndex(double demodBandwidth) {
  // Starts at the fastest rate and halves it until it is at most 256 times the bandwidth. For
  // 17368 Hz the limit is about 4.45 MHz, so 14.06 and 7.03 MHz are passed over and 3.52 MHz gives
  // index 2. Narrow bandwidths stop at the highest index even if the rate is still above the
  // limit.
  std::uint64_t index = 0;
  while (index < kMaxRateIndex &&
         !(kBaseRate / std::ldexp(1.0, static_cast<int>(index)) <= kRateHeadroom * demodBandwidth)) {
    ++index;
  }
  return index;
}

// The plant's phase on a coarse grid, then on a fine grid around the point
// where it passes the target; false when that point lies too near an end.
bool pllPlantCrossing(const PllLoopModel& model, const PllSearch& st, PllSearchGrid& grid) {
  const double nd = static_cast<double>(grid.order);
  const double t = grid.targetMargin;
  // Both ends are divided by the order: a target of 10000 and a demodulator bandwidth of 17368
  // span 100 Hz to 173.7 kHz at order 1, and a quarter of that at order 4.
  const std::vector<double> coarse =
      control::logspace(128, std::log10(st.targetBandwidth / 100.0 / nd), std::log10(st.demodBandwidth * 10.0 / nd));
  const std::vector<double> coarsePhase = pllDegrees(openLoopMagnitudePhase(model.plant(grid.order), coarse).second);
  std::size_t k = 0;
  while (k < coarse.size() && !(coarsePhase[k] < t - 180.0)) ++k;
  // Keeps k - 2 and k + 1 inside the coarse grid. It also refuses a phase that does not reach the
  // target, where k ends at 128.
  if (k < 2 || k > 124) return false;
  grid.fine = control::linspace(128, coarse[k - 2], coarse[k + 1]);
  auto [fineMag, fineRad] = openLoopMagnitudePhase(model.plant(grid.order), grid.fine);
  grid.magnitude = std::move(fineMag);
  grid.degrees = pllDegrees(fineRad);
  grid.crossing = 0;
  // Runs downwards to find the last point above the target phase, which for a 65.3 degree margin
  // is -114.7. It stops at 1 because the index is unsigned; point 0 is the value already set.
  for (std::size_t i = 127; i >= 1; --i) {
    if (grid.degrees[i] > t - 180.0) {
      grid.crossing = i;
      break;
    }
  }
  return true;
}

// The proportional coefficient that puts the plant at unity gain on the
// crossing; returns the starting integral coefficient.
double pllProportional(PllSearch& st, PllSearchGrid& grid) {
  const std::size_t l = grid.crossing;
  // With kp alone the loop then has unity gain where the plant's phase leaves about the target
  // margin. A plant magnitude of 0.02 there gives kp = 50.
  st.kp = 1.0 / grid.magnitude[l];
  LogRecord(logging::debug) << "Kp search: " << st.kp << " at " << l;
  // Together with the quarter below, the first trial is pi f kp / (4 fs) at the crossing f. It
  // grows with kp and keeps the integral part in proportion to it.
  double kitmp = grid.fine[l] * kPi * st.kp / grid.sampleRate;
  // The same span as the fine grid but spaced logarithmically; later steps take their frequency
  // step from it.
  grid.f32 = control::logspace(32, std::log10(grid.fine[0]), std::log10(grid.fine[127]));
  grid.db = pllDb(grid.magnitude);
  kitmp *= 0.25;
  return kitmp;
}

// Lowers the starting integral coefficient to the first point of a wide grid
// where the controller can bring the loop to the margin and to unity gain.
double pllIndexSearch(const PllSearch& st, const PllSearchGrid& grid, double kitmp) {
  const double fs = grid.sampleRate;
  const double tm = grid.minimumMargin;
  const double pdb0 = grid.db.front(), pdb127 = grid.db.back();
  const double pph0 = grid.degrees.front(), pph127 = grid.degrees.back();
  const PllLoopModel model = buildPllLoopModel(st.order, st.rateIndex, st.kp, kitmp, 0.0, st.demodBandwidth);
  // Reaches three decades above the plant's grid, but not past half the sampling rate, where the
  // response of a sampled system starts to mirror itself.
  const std::vector<double> f64 =
      control::logspace(64, std::log10(grid.f32[0]), std::min(std::log10(grid.f32[31]) + 3.0, std::log10(fs / 2.0)));
  const auto c = frequencyResponse(model.controller, f64);
  const std::vector<double> cdb = magnitudeDb(c);
  const std::vector<double> cph = phaseDegrees(c);
  std::size_t i = 0;
  // Tests the two ends of the plant's grid. The margin must be at most the minimum at the far end
  // and at least that at the near end, and the gain must likewise pass 0 dB, so that a crossover
  // with the wanted margin can lie between them.
  for (; i < f64.size(); ++i) {
    if (cph[i] + pph127 + 180.0 <= tm && tm <= cph[i] + pph0 + 180.0 && cdb[i] + pdb127 <= 0.0 &&
        0.0 <= cdb[i] + pdb0) {
      LogRecord(logging::debug) << "Idx search: " << i;
      break;
    }
  }
  // Uses the point before the match, so a match at 0 or 1 leaves the trial as it is. When nothing
  // matches, i is 64 and the last grid point sets the scale, which gives the strongest reduction.
  if (i != 0) kitmp *= pllSineRatio(f64[0], f64[i - 1], fs);
  return kitmp;
}

// Where the integral loop ended: whether the final correction applies, and
// the crossover point of the last window tried.
struct PllIntegralEnd {
  // `correct` stays false when the iterations run out; the caller then leaves out
  // pllCorrectIntegral().
  bool correct = false;
  std::size_t lastCrossover = 0;
};

// Moves a window of the controller's response along the grid until the loop
// meets the margin; sets the integral coefficient of the winning window.
PllIntegralEnd pllIntegralLoop(PllSearch& st, const PllSearchGrid& grid, double kitmp) {
  const double fs = grid.sampleRate;
  const double tm = grid.minimumMargin;
  const std::vector<double>& pdb = grid.db;
  const std::vector<double>& pph = grid.degrees;
  const double pdb0 = pdb.front(), pdb127 = pdb.back(), pph0 = pph.front(), pph127 = pph.back();
  const std::vector<double>& f32 = grid.f32;
  PllIntegralEnd end;
  std::size_t& lastB = end.lastCrossover;
  for (std::size_t iteration = 0; iteration < kMaxKiIterations; ++iteration) {
    LogRecord(logging::debug) << "Start Ki loop " << iteration << ", Kp " << st.kp << ", Kitmp " << kitmp;
    const PllLoopModel model = buildPllLoopModel(st.order, st.rateIndex, st.kp, kitmp, 0.0, st.demodBandwidth);
    const double step = std::log10(f32[1]) - std::log10(f32[0]);
    // 256 points, eight windows long, with the spacing of f32, so moving by one index is the same
    // frequency ratio everywhere on the grid.
    const std::vector<double> g = control::logspace(8 * kWindow, std::log10(f32[0]),
                                                    std::log10(f32[0]) + static_cast<double>(8 * kWindow - 1) * step);
    std::vector<double> gp;
    for (const double f : g) {
      if (f < fs / 2.0) gp.push_back(f);
    }
    const auto c = frequencyResponse(model.controller, gp);
    const std::vector<double> cdb = magnitudeDb(c);
    const std::vector<double> cph = phaseDegrees(c);
    bool passed = false;
    bool reached = false;
    // Too few points below half the rate for one window: no window passes.
    for (std::size_t w = 0; gp.size() >= kWindow && w <= gp.size() - kWindow; ++w) {
      lastB = 0;
      // The plant's phase is taken at its far end here. As long as the loop still has more than
      // the wanted margin there, the window is passed over and does not count as `passed`.
      if (cph[w] + pph127 + 180.0 > tm) continue;
      passed = true;
      // The next three tests drop windows whose ends do not enclose the wanted margin and 0 dB, so
      // that the crossover search below has something to find.
      if (cph[w + kWindow - 1] + pph0 + 180.0 < tm) continue;
      if (cdb[w] + pdb127 > 0.0) continue;
      if (cdb[w + kWindow - 1] + pdb0 < 0.0) continue;
      std::size_t b = 0;
      double gb = 0.0;
      const auto gain = [&](std::size_t x) { return cdb[w + x] + pdb[x]; };
      pllCrossover(kWindow - 1, gain, b, gb);
      lastB = b;
      const auto margin = [&](std::size_t x) { return cph[w + x] + 180.0 + pph[x]; };
      // Linear interpolation of the margin to the 0 dB point between b and b + 1. With gains of
      // 0.7 and -0.4 dB the point lies 0.7 / 1.1 = 64 % of the way, so margins of 64 and 62
      // degrees give about 62.7.
      const double pm = margin(b) + (margin(b + 1) - margin(b)) * gb / (gb - gain(b + 1));
      if (!(pm > tm)) continue;
      // Window w pairs the controller at gp[w] with the start of the plant's grid. The sine ratio
      // lowers ki so that its integral part has that same gain at gp[0].
      if (iteration != 0 || w != 0) st.ki = kitmp * pllSineRatio(gp[0], gp[w], fs);
      reached = true;
      break;
    }
    // Ends on a winning window, or when no window got past the first phase test, since a smaller
    // ki would then not help. The second case includes a grid shorter than one window, which keeps
    // the subtraction below from wrapping.
    if (reached || !passed) {
      end.correct = true;
      break;
    }
    // Carries on from the last window of this grid: ki is lowered as if that window had been
    // chosen, and the next iteration slides on from there.
    kitmp *= pllSineRatio(gp[0], gp[gp.size() - kWindow], fs);
  }
  return end;
}

// Scans the final loop on a grid around the last crossover and divides the
// integral coefficient by the ratio of the winning to the nominal point.
void pllCorrectIntegral(PllSearch& st, const PllSearchGrid& grid, const PllLoopModel& plant, std::size_t lastB) {
  const double fs = grid.sampleRate;
  const double tm = grid.minimumMargin;
  const std::vector<double>& f32 = grid.f32;
  const double d32 = std::log10(f32[1]) - std::log10(f32[0]);
  const double centre = std::log10(f32[lastB]);
  // 128 points over seven steps of f32, three below the last crossover and four above, which
  // resolves the crossover far more finely than the window did.
  const std::vector<double> fb = control::logspace(128, centre - 3.0 * d32, centre + 4.0 * d32);
  const auto [qMag, qRad] = openLoopMagnitudePhase(plant.plant(grid.order), fb);
  const std::vector<double> qdb = pllDb(qMag);
  const std::vector<double> qph = pllDegrees(qRad);
  const double qdb0 = qdb.front(), qdb127 = qdb.back(), qph0 = qph.front(), qph127 = qph.back();
  const double db = std::log10(fb[1]) - std::log10(fb[0]);
  const PllLoopModel model = buildPllLoopModel(st.order, st.rateIndex, st.kp, st.ki, 0.0, st.demodBandwidth);
  // Continues the spacing of fb 256 points downwards, so f384[256] is fb[0]. Offset 256 is thus
  // the controller as it stands, and a smaller offset stands for a larger ki.
  const std::vector<double> f384 =
      control::logspace(384, std::log10(fb[0]) - 256.0 * db, std::log10(fb[0]) + 127.0 * db);
  const auto c = frequencyResponse(model.controller, f384);
  const std::vector<double> cdb = magnitudeDb(c);
  const std::vector<double> cph = phaseDegrees(c);
  std::size_t winner = 256;
  std::size_t b = 0;
  double gb = 0.0;
  // Walks from just below the nominal offset towards larger ki, which costs margin. `winner` keeps
  // the last offset that still met the minimum; while none has, it stays 256 and the ratio is 1.
  for (std::size_t s = 256; s-- > 0;) {
    if (!(cph[s] + qph127 + 180.0 <= tm && tm <= cph[s + 127] + qph0 + 180.0 && cdb[s] + qdb127 <= 0.0 &&
          0.0 <= cdb[s + 127] + qdb0)) {
      continue;
    }
    const auto gain = [&](std::size_t x) { return cdb[s + x] + qdb[x]; };
    pllCrossover(127, gain, b, gb);
    const auto margin = [&](std::size_t x) { return cph[s + x] + 180.0 + qph[x]; };
    const double pm = margin(b) + (margin(b + 1) - margin(b)) * gb / (gb - gain(b + 1));
    if (pm > tm) {
      winner = s;
      continue;
    }
    // Reached at the first offset that misses the margin. The winner's frequency is not above the
    // nominal one, so the ratio is at most 1 and dividing by it raises ki: 0.8 turns 0.1 into
    // 0.125.
    const double ratio = pllSineRatio(f384[winner], f384[256], fs);
    LogRecord(logging::debug)
        << (boost::format("Correcting the winning Ki by %0.4f on %d", std::locale::classic()) % ratio % winner).str();
    st.ki /= ratio;
    break;
  }
}

}  // namespace

void searchPllCoefficients(PllSearch& st) {
  // Two percent above the table's value: a target of 10000 at order 1 gives 17027 and then 17368.
  // An illegal order is harmless here, as the table reads it like order 1.
  st.demodBandwidth = tableDemodBandwidth(st.targetBandwidth, st.order) * kDemodMargin;
  // The search yields kp and ki alone; the trial models below are built with a kd of 0 as well.
  st.kd = 0.0;
  PllSearchGrid grid;
  // Must come before the first model is built, because it replaces an illegal order that the
  // demodulator filter would refuse.
  pllMarginTarget(st, grid);
  st.rateIndex = pllRateIndex(st.demodBandwidth);
  // The plant (oscillator, delay, demodulator) does not depend on the coefficients.
  const PllLoopModel plant = buildPllLoopModel(st.order, st.rateIndex, 1.0, 0.0, 0.0, st.demodBandwidth);
  grid.sampleRate = plant.sampleRate;
  // Without a usable crossing kp and ki keep the values they came with, while bandwidth, rate and
  // kd are still updated.
  if (pllPlantCrossing(plant, st, grid)) {
    double kiTrial = pllProportional(st, grid);
    kiTrial = pllIndexSearch(st, grid, kiTrial);
    const PllIntegralEnd end = pllIntegralLoop(st, grid, kiTrial);
    if (end.correct) pllCorrectIntegral(st, grid, plant, end.lastCrossover);
    LogRecord(logging::debug) << "End of loops, Kp " << st.kp << ", Ki_i " << st.ki;
  }
  st.rate = kBaseRate / std::ldexp(1.0, static_cast<int>(st.rateIndex));
}

}  // namespace vantrel::pll
