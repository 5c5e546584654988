#include "modules/advisors/precomp/PrecompFilterModel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantrel {

namespace {

constexpr double kMantissaMin = -131072.0;
constexpr double kMantissaMax = 131071.0;
constexpr int kBaseScale = 17;
constexpr int kScaleStep = 4;
constexpr double kMaxScaleSteps = 3.0;
// Twice the number of stages: the step of the device's smoothing coefficient.
constexpr double kSmoothingSteps = 16.0;
constexpr double kMinAmplitude = -0.999999;
constexpr double kMaxAlpha = 0.999999;
constexpr double kMinTimeConstant = 1e-32;
// Inputs of the rational filter staged at a time (32 KiB: stays in the
// first-level cache).
constexpr std::size_t kPrecompFilterBlock = 4096;

// The indices of the non-zero coefficients: a zero tap adds nothing to a
// finite sum, and long sparse filters (a bounce of 248 samples) then cost
// only their real taps.
std::vector<std::size_t> precompNonZeroTaps(const std::vector<double>& c, std::size_t first) {
  std::vector<std::size_t> taps;
  for (std::size_t i = first; i < c.size(); ++i) {
    if (c[i] != 0.0) taps.push_back(i);
  }
  return taps;
}

// round(delay * fs) in samples, at most the device's longest bounce delay
// (a setting not yet snapped to the sample rate cannot ask for more room).
std::size_t precompBounceSamples(double delay, double fs) noexcept {
  const double samples = std::round(delay * fs);
  if (!(samples > 0.0)) return 0;
  return static_cast<std::size_t>(std::min(samples, precomp::kMaxBounceSamples));
}

}  // namespace

double quantizeCoefficient(double v) noexcept {
  if (std::isnan(v)) return 0.0;
  int s = kBaseScale;
  if (v != 0.0) {
    const double e = std::floor(-std::log2(std::fabs(v)));
    const double t = std::clamp(std::trunc(e / kScaleStep), 0.0, kMaxScaleSteps);
    s = kBaseScale + kScaleStep * static_cast<int>(t);
  }
  const double scale = std::ldexp(1.0, s);
  const double m = std::clamp(std::round(v * scale), kMantissaMin, kMantissaMax);
  return m / scale;
}

void filterSignal(std::vector<double> a, std::vector<double> b, std::vector<double>& signal) {
  const std::size_t n = signal.size();
  if (n == 0) return;
  if (!a.empty() && a[0] != 1.0 && a[0] != 0.0) {
    const double a0 = a[0];
    for (double& v : a) v /= a0;
    for (double& v : b) v /= a0;
  }
  const std::vector<std::size_t> bTaps = precompNonZeroTaps(b, 0);
  const std::vector<std::size_t> aTaps = precompNonZeroTaps(a, 1);
  // The outputs overwrite the inputs. The earlier outputs the a taps read
  // are already in place; the earlier inputs the b taps read are kept in a
  // small staging block: the last `history` inputs of the previous block,
  // then the inputs of this one.
  const std::size_t history = bTaps.empty() ? 0 : bTaps.back();
  std::vector<double> staged(history + kPrecompFilterBlock);
  double* y = signal.data();
  for (std::size_t begin = 0; begin < n; begin += kPrecompFilterBlock) {
    const std::size_t end = std::min(n, begin + kPrecompFilterBlock);
    // Every block but the last is whole, so the tail of the previous one
    // holds the inputs begin - history to begin - 1.
    if (begin > 0) std::copy(staged.end() - static_cast<std::ptrdiff_t>(history), staged.end(), staged.begin());
    std::copy(y + begin, y + end, staged.begin() + static_cast<std::ptrdiff_t>(history));
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t at = history + (i - begin);  // the input i in `staged`
      double sb = 0.0;
      for (const std::size_t j : bTaps) {
        if (j > i) break;
        sb += b[j] * staged[at - j];
      }
      double sa = 0.0;
      for (const std::size_t k : aTaps) {
        if (k > i) break;
        sa += a[k] * y[i - k];
      }
      y[i] = sb - sa;
    }
  }
}

namespace precomp {

std::pair<double, double> exponentialCoefficients(double tau, double amplitude, double fs) noexcept {
  const double a1 = std::isnan(amplitude) ? 0.0 : std::max(amplitude, kMinAmplitude);
  const double t1 = std::max(kMinTimeConstant, tau);
  const double d = a1 + 1.0;
  const double e = std::exp(-1.0 / (t1 * fs * d));
  const double alpha = std::min(kMaxAlpha, 1.0 - e);
  const double g = -kSmoothingSteps * alpha;
  const double h = std::max(-1.0, g);
  const double w = g < -1.0 ? 1.0 / kSmoothingSteps : alpha;
  const double d2 = a1 > 0.0 ? d - w : (1.0 - w) * d;
  double c1 = quantizeCoefficient(h) / -kSmoothingSteps;
  // A smoothing coefficient of 0 would freeze the stage: the device takes its largest value instead.
  if (c1 == 0.0) c1 = 1.0 / kSmoothingSteps;
  const double c2 = quantizeCoefficient(a1 / d2);
  return {c1, c2};
}

std::pair<double, double> snapExponential(double tau, double amplitude, double fs) noexcept {
  const auto [c1, c2] = exponentialCoefficients(tau, amplitude, fs);
  const double q = c2 < 0.0 ? c1 * c2 + 1.0 - c2 : 1.0 - c2;
  const double a2 = (1.0 - c1) * c2 / q;
  const double t2 = -1.0 / (std::log(1.0 - c1) * fs * (a2 + 1.0));
  return {t2, a2};
}

double snapHighpassTimeConstant(double tau, double fs) noexcept {
  const double tc = std::min(kHighpassMaxTimeConstantSamples / fs, std::max(kHighpassMinTimeConstant, tau));
  const double q = quantizeCoefficient(1.0 / (2.0 * fs * tc));
  return 1.0 / q / (2.0 * fs);
}

double snapBounceDelay(double delay, double fs) noexcept {
  return std::min(kMaxBounceSamples, std::round(delay * fs)) / fs;
}

std::vector<double> snapFirCoefficients(const std::vector<double>& coefficients) {
  std::vector<double> out(coefficients.begin(), coefficients.begin() + static_cast<std::ptrdiff_t>(
                                                                           std::min(coefficients.size(), kFirLength)));
  out.resize(kFirLength, 0.0);
  for (double& v : out) {
    if (std::isnan(v)) {
      v = 0.0;
    } else if (v > kFirMaxMagnitude) {
      v = kFirMaxMagnitude;
    } else if (v < -kFirMaxMagnitude) {
      v = -kFirMaxMagnitude;
    } else {
      v = std::round(v * kFirStep) / kFirStep;
    }
  }
  return out;
}

void applyHighpass(std::vector<double>& w, double tau, double fs) {
  const std::size_t n = w.size();
  if (n == 0) return;
  const double r = 1.0 / (2.0 * tau * fs);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // The device integrates a whole block of input at once: the sum runs
    // ahead to the end of the current block before its first sample.
    if (i % kNumExponentials == 0) {
      const std::size_t end = std::min(n, i + kNumExponentials);
      for (std::size_t k = i; k < end; ++k) sum += w[k];
    }
    const double x = w[i];
    w[i] = x + r * (2.0 * sum - x);
  }
}

void applyBounce(std::vector<double>& w, double delay, double amplitude, double fs) {
  const std::size_t d = precompBounceSamples(delay, fs);
  if (d > 0 && d >= w.size()) return;
  // Backwards, so that w[i - d] still holds the input.
  for (std::size_t i = w.size(); i-- > d;) w[i] = w[i] + amplitude * w[i - d];
}

void applyExponential(std::vector<double>& w, double tau, double amplitude, double fs) {
  const std::size_t n = w.size();
  if (n == 0) return;
  const double d = amplitude + 1.0;
  const double e = std::exp(-1.0 / (fs * tau * d));
  const double k = amplitude >= 0.0 ? amplitude / ((amplitude + 1.0) - (1.0 - e))
                                    : amplitude / ((1.0 - (1.0 - e)) * (amplitude + 1.0));
  const double alpha = quantizeCoefficient(static_cast<double>(kExponentialStates * kNumExponentials) * (1.0 - e));
  const double kq = quantizeCoefficient(k);

  // The device mixes in the means of the two blocks before the current
  // one: each block's mean is taken from its input before the block is
  // overwritten, and the last two are carried along.
  std::array<double, kExponentialStates> state{};
  double previousMean = 0.0;  // of block - 1, 0 before the first block
  double earlierMean = 0.0;   // of block - 2
  for (std::size_t begin = 0, block = 0; begin < n; begin += kNumExponentials, ++block) {
    const std::size_t end = std::min(n, begin + kNumExponentials);
    double sum = 0.0;
    for (std::size_t i = begin; i < end; ++i) sum += w[i];
    const double mean = sum / static_cast<double>(end - begin);
    double& s = state[block % kExponentialStates];
    const double u = previousMean + earlierMean;
    s = s + alpha * (u / 2.0 - s);
    for (std::size_t i = begin; i < end; ++i) {
      const double x = w[i];
      w[i] = x + kq * (s - x);
    }
    earlierMean = previousMean;
    previousMean = mean;
  }
}

FilterCoefficients exponentialFilter(double tau, double amplitude, double fs) {
  const auto [c1, c2] = exponentialCoefficients(tau, amplitude, fs);
  return {{1.0, -(1.0 - c1)}, {c2 * c1 + (1.0 - c2), -(1.0 - c2) * (1.0 - c1)}};
}

FilterCoefficients highpassFilter(double tau, double fs) {
  const double x = 2.0 * tau * fs;
  return {{1.0, -1.0}, {(1.0 + x) / x, (1.0 - x) / x}};
}

FilterCoefficients bounceFilter(double delay, double amplitude, double fs) {
  const std::size_t d = precompBounceSamples(delay, fs);
  FilterCoefficients r{{1.0}, std::vector<double>(d + 1, 0.0)};
  r.b[0] = 1.0;
  if (d == 0) {
    r.b[0] = 1.0 + amplitude;  // the factor of the forward stage
  } else {
    r.b[d] = amplitude;
  }
  return r;
}

FilterCoefficients firFilter(const std::vector<double>& coefficients) {
  FilterCoefficients r{{1.0}, {}};
  r.b.reserve(2 * coefficients.size());
  for (std::size_t i = 0; i < coefficients.size(); ++i) {
    r.b.push_back(coefficients[i]);
    // The device runs the later coefficients at half the rate: each acts on two samples.
    if (i >= kNumExponentials) r.b.push_back(coefficients[i]);
  }
  return r;
}

std::vector<FilterCoefficients> exponentialFilters(const PrecompSettings& settings) {
  std::vector<FilterCoefficients> out;
  for (const ExponentialStage& stage : settings.exponentials) {
    if (stage.enable) out.push_back(exponentialFilter(stage.timeConstant, stage.amplitude, settings.fs));
  }
  return out;
}

std::int64_t latencySamples(const PrecompSettings& settings) noexcept {
  std::int64_t sum = 0;
  for (const ExponentialStage& stage : settings.exponentials) {
    if (stage.enable) sum += kLatencyExponential;
  }
  if (settings.highpassEnable) sum += kLatencyHighpass;
  if (settings.bounceEnable) sum += kLatencyBounce;
  if (settings.firEnable) sum += kLatencyFir;
  return sum == 0 ? 0 : sum + kLatencyBase;
}

std::vector<double> forwardChain(const PrecompSettings& settings, const std::vector<double>& x) {
  std::vector<double> w = x;
  if (settings.highpassEnable) applyHighpass(w, settings.highpassTimeConstant, settings.fs);
  if (settings.bounceEnable) applyBounce(w, settings.bounceDelay, settings.bounceAmplitude, settings.fs);
  for (const ExponentialStage& stage : settings.exponentials) {
    if (stage.enable) applyExponential(w, stage.timeConstant, stage.amplitude, settings.fs);
  }
  if (settings.firEnable) {
    FilterCoefficients r = firFilter(settings.firCoefficients);
    filterSignal(std::move(r.a), std::move(r.b), w);
  }
  return w;
}

std::vector<double> backwardChain(const PrecompSettings& settings, const std::vector<double>& x) {
  std::vector<double> w = x;
  for (FilterCoefficients& r : exponentialFilters(settings)) {
    filterSignal(std::move(r.b), std::move(r.a), w);
  }
  if (settings.highpassEnable) {
    FilterCoefficients r = highpassFilter(settings.highpassTimeConstant, settings.fs);
    filterSignal(std::move(r.b), std::move(r.a), w);
  }
  if (settings.bounceEnable) {
    FilterCoefficients r = bounceFilter(settings.bounceDelay, settings.bounceAmplitude, settings.fs);
    filterSignal(std::move(r.b), std::move(r.a), w);
  }
  if (settings.firEnable) {
    FilterCoefficients r = firFilter(settings.firCoefficients);
    filterSignal(std::move(r.b), std::move(r.a), w);
  }
  return w;
}

}  // namespace precomp
}  // namespace vantrel
