#include "modules/advisors/precomp/PrecompFilterModel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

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
// Samples a chain works on at a time, through all of its stages: the block
// and each stage's staging arrays stay in the first- and second-level caches,
// and the signal is read and written once instead of once per stage. A
// multiple of the device's block length, so that the block models see whole
// blocks of 8 (only the last block of a signal is shorter).
constexpr std::size_t kPrecompChainBlock = 1024;
static_assert(kPrecompChainBlock % precomp::kNumExponentials == 0);
// Outputs of a filter without feedback summed side by side: each keeps its
// own sum in tap order, the sums only overlap in time.
constexpr std::size_t kPrecompFirLanes = 8;
// Two doubles worked on side by side; each lane rounds as a double of its
// own would.
using PrecompPair = double __attribute__((vector_size(2 * sizeof(double))));

// The non-zero coefficients of a filter and their indices: a zero tap adds
// nothing to a finite sum, and long sparse filters (a bounce of 248 samples)
// then cost only their real taps.
struct PrecompTaps {
  std::vector<std::ptrdiff_t> index;  // signed: a tap reaches back from a sample
  std::vector<double> value;
  bool dense = false;  // the indices follow each other: no index to look up per tap
  std::size_t last() const noexcept { return index.empty() ? 0 : static_cast<std::size_t>(index.back()); }

  // sum value[t] * p[-index[t]], in tap order from 0.
  double sum(const double* p) const noexcept {
    double s = 0.0;
    if (dense) {
      const double* first = p - index.front();
      for (std::size_t t = 0; t < value.size(); ++t) s += value[t] * first[-static_cast<std::ptrdiff_t>(t)];
    } else {
      for (std::size_t t = 0; t < value.size(); ++t) s += value[t] * p[-index[t]];
    }
    return s;
  }
};

PrecompTaps precompNonZeroTaps(const std::vector<double>& c, std::size_t first) {
  PrecompTaps taps;
  for (std::size_t i = first; i < c.size(); ++i) {
    if (c[i] != 0.0) {
      taps.index.push_back(static_cast<std::ptrdiff_t>(i));
      taps.value.push_back(c[i]);
    }
  }
  taps.dense = !taps.index.empty() &&
               taps.index.back() - taps.index.front() + 1 == static_cast<std::ptrdiff_t>(taps.index.size());
  return taps;
}

// round(delay * fs) in samples, at most the device's longest bounce delay
// (a setting not yet snapped to the sample rate cannot ask for more room).
std::size_t precompBounceSamples(double delay, double fs) noexcept {
  const double samples = std::round(delay * fs);
  if (!(samples > 0.0)) return 0;
  return static_cast<std::size_t>(std::min(samples, precomp::kMaxBounceSamples));
}

// One stage of a chain, handed the signal block after block in order: it
// carries whatever it needs of earlier blocks, so that the blocks give the
// samples of one pass over the whole signal, each computed by the same
// operations in the same order.
class PrecompStage {
 public:
  virtual ~PrecompStage() = default;
  // The next m samples, in place; m is at most kPrecompChainBlock and a
  // multiple of 8 on every call but the last.
  virtual void run(double* w, std::size_t m) = 0;
};

// A filter of a chain that is worked sample by sample together with the
// filters next to it (see PrecompSampleChain).
class PrecompSampleStepper {
 public:
  virtual ~PrecompSampleStepper() = default;
  // The output for input v, sample i of the current block; the samples of a
  // block in order, then endBlock.
  virtual double step(double v, std::size_t i) = 0;
  // The block of m samples is done.
  virtual void endBlock(std::size_t m) = 0;
};

// A stage over a whole signal in place.
void precompRunInPlace(PrecompStage& stage, std::vector<double>& w) {
  for (std::size_t begin = 0; begin < w.size(); begin += kPrecompChainBlock) {
    stage.run(w.data() + begin, std::min(kPrecompChainBlock, w.size() - begin));
  }
}

// x through the stages in order, block by block, into out: every output
// sample is written once, into storage that is not cleared first.
void precompRunChain(const std::vector<std::unique_ptr<PrecompStage>>& stages, const std::vector<double>& x,
                     std::vector<double>& out) {
  out.clear();
  out.reserve(x.size());
  std::array<double, kPrecompChainBlock> block;
  for (std::size_t begin = 0; begin < x.size(); begin += kPrecompChainBlock) {
    const std::size_t m = std::min(kPrecompChainBlock, x.size() - begin);
    const auto from = x.begin() + static_cast<std::ptrdiff_t>(begin);
    std::copy(from, from + static_cast<std::ptrdiff_t>(m), block.begin());
    for (const std::unique_ptr<PrecompStage>& stage : stages) stage->run(block.data(), m);
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(m));
  }
}

// a and b divided by a[0], unless a[0] is 0 or 1 (0 counts as 1).
void precompNormalise(std::vector<double>& a, std::vector<double>& b) noexcept {
  if (!a.empty() && a[0] != 1.0 && a[0] != 0.0) {
    const double a0 = a[0];
    for (double& v : a) v /= a0;
    for (double& v : b) v /= a0;
  }
}

// The rational filter y[i] = sum b[j] x[i-j] - sum_{k>=1} a[k] y[i-k] of a
// normalised (a, b), the taps of each sum in index order, those before the
// first sample left out.
class PrecompRationalStage final : public PrecompStage, public PrecompSampleStepper {
 public:
  PrecompRationalStage(const std::vector<double>& a, const std::vector<double>& b)
      : b_(precompNonZeroTaps(b, 0)), a_(precompNonZeroTaps(a, 1)), warm_(std::max(b_.last(), a_.last())) {
    // The last inputs and outputs of the previous blocks, then this block's.
    inputs_.resize(b_.last() + kPrecompChainBlock);
    outputs_.resize(a_.last() + kPrecompChainBlock);
  }

  // Without feedback, the outputs of a block are summed side by side.
  bool hasFeedback() const noexcept { return !a_.index.empty(); }

  void run(double* w, std::size_t m) override {
    double* x = inputs_.data() + b_.last();
    double* y = outputs_.data() + a_.last();
    std::copy(w, w + m, x);
    std::size_t i = 0;
    for (; i < m && done_ + i < warm_; ++i) y[i] = firstOutput(x + i, y + i, done_ + i);
    if (!hasFeedback()) {
      for (; i + kPrecompFirLanes <= m; i += kPrecompFirLanes) feedForwardLanes(x + i, y + i);
    }
    for (; i < m; ++i) y[i] = output(x + i, y + i);
    std::copy(y, y + m, w);
    endBlock(m);
  }

  double step(double v, std::size_t i) override {
    double* x = inputs_.data() + b_.last() + i;
    double* y = outputs_.data() + a_.last() + i;
    *x = v;
    const std::size_t g = done_ + i;
    *y = g < warm_ ? firstOutput(x, y, g) : output(x, y);
    return *y;
  }

  void endBlock(std::size_t m) override {
    // The last inputs and outputs move to the front for the next block.
    std::copy(inputs_.begin() + static_cast<std::ptrdiff_t>(m),
              inputs_.begin() + static_cast<std::ptrdiff_t>(m + b_.last()), inputs_.begin());
    std::copy(outputs_.begin() + static_cast<std::ptrdiff_t>(m),
              outputs_.begin() + static_cast<std::ptrdiff_t>(m + a_.last()), outputs_.begin());
    done_ += m;
  }

 private:
  // The output at y[0] from the input at x[0], the earlier ones before
  // them; the output is sample g of the signal.
  double firstOutput(const double* x, const double* y, std::size_t g) const noexcept {
    const auto reach = static_cast<std::ptrdiff_t>(g);
    double sb = 0.0;
    for (std::size_t t = 0; t < b_.index.size() && b_.index[t] <= reach; ++t) sb += b_.value[t] * x[-b_.index[t]];
    double sa = 0.0;
    for (std::size_t t = 0; t < a_.index.size() && a_.index[t] <= reach; ++t) sa += a_.value[t] * y[-a_.index[t]];
    return sb - sa;
  }
  double output(const double* x, const double* y) const noexcept {
    const double sb = b_.sum(x);
    return sb - a_.sum(y);
  }
  // kPrecompFirLanes outputs from y[0] on without feedback (sb - 0 is sb,
  // bit for bit, signed zeros and NaN included).
  void feedForwardLanes(const double* x, double* y) const noexcept {
    std::array<PrecompPair, kPrecompFirLanes / 2> sum{};
    for (std::size_t t = 0; t < b_.index.size(); ++t) {
      const PrecompPair c = {b_.value[t], b_.value[t]};
      const double* p = x - b_.index[t];
      for (std::size_t k = 0; k < sum.size(); ++k) {
        PrecompPair v;
        std::memcpy(&v, p + 2 * k, sizeof v);
        sum[k] += c * v;
      }
    }
    std::memcpy(y, sum.data(), sizeof sum);
  }

  PrecompTaps b_;
  PrecompTaps a_;
  // Outputs before this sample skip the taps that reach before the first one.
  std::size_t warm_;
  std::vector<double> inputs_;
  std::vector<double> outputs_;
  std::size_t done_ = 0;  // samples filtered before this block
};

// The device's block-wise integrator: the running sum reaches the end of the
// current block of 8 before the block's first sample.
class PrecompHighpassStage final : public PrecompStage {
 public:
  PrecompHighpassStage(double tau, double fs) : r_(1.0 / (2.0 * tau * fs)) {}

  void run(double* w, std::size_t m) override {
    for (std::size_t i = 0; i < m; ++i) {
      if (i % precomp::kNumExponentials == 0) {
        const std::size_t end = std::min(m, i + precomp::kNumExponentials);
        for (std::size_t k = i; k < end; ++k) sum_ += w[k];
      }
      const double x = w[i];
      w[i] = x + r_ * (2.0 * sum_ - x);
    }
  }

 private:
  double r_;
  double sum_ = 0.0;
};

// An echo of the input d samples later; the last d inputs are carried over.
class PrecompBounceStage final : public PrecompStage {
 public:
  PrecompBounceStage(double delay, double amplitude, double fs)
      : d_(precompBounceSamples(delay, fs)), amplitude_(amplitude), inputs_(d_ + kPrecompChainBlock) {}

  void run(double* w, std::size_t m) override {
    double* x = inputs_.data() + d_;
    std::copy(w, w + m, x);
    const double* delayed = inputs_.data();  // the input d samples earlier
    for (std::size_t i = 0; i < m; ++i) {
      if (done_ + i >= d_) w[i] = x[i] + amplitude_ * delayed[i];
    }
    std::copy(inputs_.begin() + static_cast<std::ptrdiff_t>(m), inputs_.begin() + static_cast<std::ptrdiff_t>(m + d_),
              inputs_.begin());
    done_ += m;
  }

 private:
  std::size_t d_;
  double amplitude_;
  std::vector<double> inputs_;
  std::size_t done_ = 0;
};

// The device's exponential stage: two interleaved states, each updated once
// per 16 samples from the means of the two blocks before the current one.
class PrecompExponentialStage final : public PrecompStage {
 public:
  PrecompExponentialStage(double tau, double amplitude, double fs) {
    const double d = amplitude + 1.0;
    const double e = std::exp(-1.0 / (fs * tau * d));
    const double k = amplitude >= 0.0 ? amplitude / ((amplitude + 1.0) - (1.0 - e))
                                      : amplitude / ((1.0 - (1.0 - e)) * (amplitude + 1.0));
    alpha_ =
        quantizeCoefficient(static_cast<double>(precomp::kExponentialStates * precomp::kNumExponentials) * (1.0 - e));
    kq_ = quantizeCoefficient(k);
  }

  void run(double* w, std::size_t m) override {
    // Each block's mean is taken from its input before the block is
    // overwritten; the last two are carried along.
    for (std::size_t begin = 0; begin < m; begin += precomp::kNumExponentials, ++block_) {
      const std::size_t end = std::min(m, begin + precomp::kNumExponentials);
      double sum = 0.0;
      for (std::size_t i = begin; i < end; ++i) sum += w[i];
      const double mean = sum / static_cast<double>(end - begin);
      double& s = state_[block_ % precomp::kExponentialStates];
      const double u = previousMean_ + earlierMean_;
      s = s + alpha_ * (u / 2.0 - s);
      for (std::size_t i = begin; i < end; ++i) {
        const double x = w[i];
        w[i] = x + kq_ * (s - x);
      }
      earlierMean_ = previousMean_;
      previousMean_ = mean;
    }
  }

 private:
  double alpha_ = 0.0;
  double kq_ = 0.0;
  std::array<double, precomp::kExponentialStates> state_{};
  double previousMean_ = 0.0;  // of block - 1, 0 before the first block
  double earlierMean_ = 0.0;   // of block - 2
  std::size_t block_ = 0;
};

// Consecutive first-order filters (no taps beyond b[0], b[1] and a[1]) in
// one step, their state in one small array. Every output is summed as by the
// rational stage: b[0] term, b[1] term, then minus the a[1] term, the taps
// before the first sample left out.
class PrecompFirstOrderCascade final : public PrecompSampleStepper {
 public:
  // The next filter, normalised, with at most two entries in a and in b.
  void add(const std::vector<double>& a, const std::vector<double>& b) {
    Section s;
    s.hasB0 = !b.empty() && b[0] != 0.0;
    s.hasB1 = b.size() > 1 && b[1] != 0.0;
    s.hasA1 = a.size() > 1 && a[1] != 0.0;
    s.b0 = s.hasB0 ? b[0] : 0.0;
    s.b1 = s.hasB1 ? b[1] : 0.0;
    s.a1 = s.hasA1 ? a[1] : 0.0;
    sections_.push_back(s);
  }

  double step(double v, std::size_t i) override {
    const bool later = done_ + i > 0;  // the first sample has no earlier input or output
    for (Section& s : sections_) {
      double sb = 0.0;
      if (s.hasB0) sb += s.b0 * v;
      if (s.hasB1 && later) sb += s.b1 * s.x1;
      double sa = 0.0;
      if (s.hasA1 && later) sa += s.a1 * s.y1;
      const double y = sb - sa;
      s.x1 = v;
      s.y1 = y;
      v = y;
    }
    return v;
  }

  void endBlock(std::size_t m) override { done_ += m; }

 private:
  struct Section {
    double b0 = 0.0;
    double b1 = 0.0;
    double a1 = 0.0;
    bool hasB0 = false;
    bool hasB1 = false;
    bool hasA1 = false;
    double x1 = 0.0;  // the previous input
    double y1 = 0.0;  // the previous output
  };
  std::vector<Section> sections_;
  std::size_t done_ = 0;
};

// Consecutive filters with feedback, sample by sample through all of them.
// Each output of such a filter waits on its previous output; run one filter
// after the other over a block, these chains would follow each other, while
// sample by sample the work of the other filters fills the time one filter
// waits (above all the long chain of sums of a 72-tap feedback).
// Consecutive first-order filters share one cascade.
class PrecompSampleChain final : public PrecompStage {
 public:
  // The filter (a, b), normalised.
  void add(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() <= 2 && b.size() <= 2) {
      if (cascade_ == nullptr) {
        auto cascade = std::make_unique<PrecompFirstOrderCascade>();
        cascade_ = cascade.get();
        steppers_.push_back(std::move(cascade));
      }
      cascade_->add(a, b);
      return;
    }
    cascade_ = nullptr;
    steppers_.push_back(std::make_unique<PrecompRationalStage>(a, b));
  }

  void run(double* w, std::size_t m) override {
    for (std::size_t i = 0; i < m; ++i) {
      double v = w[i];
      for (const std::unique_ptr<PrecompSampleStepper>& stepper : steppers_) v = stepper->step(v, i);
      w[i] = v;
    }
    for (const std::unique_ptr<PrecompSampleStepper>& stepper : steppers_) stepper->endBlock(m);
  }

 private:
  std::vector<std::unique_ptr<PrecompSampleStepper>> steppers_;
  PrecompFirstOrderCascade* cascade_ = nullptr;  // the last stepper, when it is a cascade
};

// The stages of one chain in order: a filter without feedback on its own
// (its outputs summed side by side), consecutive filters with feedback or of
// first order in one sample-by-sample stage.
class PrecompChainBuilder {
 public:
  void add(std::unique_ptr<PrecompStage> stage) {
    samples_ = nullptr;
    stages_.push_back(std::move(stage));
  }
  // The filter (a, b), normalised.
  void addRational(std::vector<double> a, std::vector<double> b) {
    precompNormalise(a, b);
    if (a.size() > 2 || b.size() > 2) {
      auto filter = std::make_unique<PrecompRationalStage>(a, b);
      if (!filter->hasFeedback()) {
        add(std::move(filter));
        return;
      }
    }
    if (samples_ == nullptr) {
      auto samples = std::make_unique<PrecompSampleChain>();
      samples_ = samples.get();
      stages_.push_back(std::move(samples));
    }
    samples_->add(a, b);
  }
  void run(const std::vector<double>& x, std::vector<double>& out) const { precompRunChain(stages_, x, out); }

 private:
  std::vector<std::unique_ptr<PrecompStage>> stages_;
  PrecompSampleChain* samples_ = nullptr;  // the last stage, when it works sample by sample
};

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
  if (signal.empty()) return;
  precompNormalise(a, b);
  PrecompRationalStage stage(a, b);
  precompRunInPlace(stage, signal);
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
  if (w.empty()) return;
  PrecompHighpassStage stage(tau, fs);
  precompRunInPlace(stage, w);
}

void applyBounce(std::vector<double>& w, double delay, double amplitude, double fs) {
  if (w.empty()) return;
  PrecompBounceStage stage(delay, amplitude, fs);
  precompRunInPlace(stage, w);
}

void applyExponential(std::vector<double>& w, double tau, double amplitude, double fs) {
  if (w.empty()) return;
  PrecompExponentialStage stage(tau, amplitude, fs);
  precompRunInPlace(stage, w);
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

void forwardChain(const PrecompSettings& settings, const std::vector<double>& x, std::vector<double>& out) {
  PrecompChainBuilder chain;
  if (settings.highpassEnable) {
    chain.add(std::make_unique<PrecompHighpassStage>(settings.highpassTimeConstant, settings.fs));
  }
  if (settings.bounceEnable) {
    chain.add(std::make_unique<PrecompBounceStage>(settings.bounceDelay, settings.bounceAmplitude, settings.fs));
  }
  for (const ExponentialStage& stage : settings.exponentials) {
    if (stage.enable) {
      chain.add(std::make_unique<PrecompExponentialStage>(stage.timeConstant, stage.amplitude, settings.fs));
    }
  }
  if (settings.firEnable) {
    FilterCoefficients r = firFilter(settings.firCoefficients);
    chain.addRational(std::move(r.a), std::move(r.b));
  }
  chain.run(x, out);
}

void backwardChain(const PrecompSettings& settings, const std::vector<double>& x, std::vector<double>& out) {
  // Every record applied with its two vectors exchanged: the inverse stage.
  PrecompChainBuilder chain;
  for (FilterCoefficients& r : exponentialFilters(settings)) chain.addRational(std::move(r.b), std::move(r.a));
  if (settings.highpassEnable) {
    FilterCoefficients r = highpassFilter(settings.highpassTimeConstant, settings.fs);
    chain.addRational(std::move(r.b), std::move(r.a));
  }
  if (settings.bounceEnable) {
    FilterCoefficients r = bounceFilter(settings.bounceDelay, settings.bounceAmplitude, settings.fs);
    chain.addRational(std::move(r.b), std::move(r.a));
  }
  if (settings.firEnable) {
    FilterCoefficients r = firFilter(settings.firCoefficients);
    chain.addRational(std::move(r.b), std::move(r.a));
  }
  chain.run(x, out);
}

std::vector<double> forwardChain(const PrecompSettings& settings, const std::vector<double>& x) {
  std::vector<double> out;
  forwardChain(settings, x, out);
  return out;
}

std::vector<double> backwardChain(const PrecompSettings& settings, const std::vector<double>& x) {
  std::vector<double> out;
  backwardChain(settings, x, out);
  return out;
}

}  // namespace precomp
}  // namespace vantrel
