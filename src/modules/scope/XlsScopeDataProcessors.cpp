/*
 * Converts the segments of one record into output floats, either the samples themselves or one
 * scaled magnitude spectrum per segment. The factories pick the class from the mode once, while
 * the processors read the other parameters through the shared block on each call. Each process
 * call first prepares its averager for the record's full output length, then passes every value
 * through it under its output position, so the averager's state carries over between records. The
 * FFT variants also keep their transform, window cache and window table from call to call.
 */
#include "modules/scope/XlsScopeDataProcessors.hpp"

#include <algorithm>
#include <cmath>

#include "modules/scope/Averager.hpp"
#include "modules/scope/ScopeModuleParams.hpp"
#include "modules/scope/ScopeWindowTable.hpp"
#include "vqInterface/vqCore/fft/FftWrappers.hpp"

namespace vantrel::detail {

namespace {

// The divisor that turns an amplitude into a power or amplitude density.
float xlsDensityDivisor(const ScopeModuleParams& params, double density) {
  // Power values are squared before the division, so they take the density itself; amplitudes take
  // its root. A density of 4 divides power by 4 and amplitude by 2, which describes the same
  // spectrum.
  return static_cast<float>(params.power ? density : std::sqrt(density));
}

// The index is the value's position in the whole record, so each position is averaged with the
// same position of earlier records.
float xlsAveraged(Averager& averager, std::uint64_t index, float v) {
  return averager.enabled() ? averager.update(index, v) : v;
}

class XlsRealTimeProcessor final : public XlsRealScopeDataProcessor {
 public:
  explicit XlsRealTimeProcessor(const ScopeModuleParams* params) : params_(params) {}

  ScopeDataResult process(const std::vector<RealSegment>& segments, double) override {
    // The size test comes first because front() on an empty vector is undefined. Two segments of 3
    // samples give n = 6, and k below runs on across them from 0 to 5.
    const std::uint64_t n = segments.empty() ? 0 : segments.size() * segments.front().size();
    averager_.prepare(*params_, n);
    RealTimeData out;
    out.values.reserve(static_cast<std::size_t>(n));
    std::uint64_t k = 0;
    for (const RealSegment& segment : segments) {
      for (double x : segment) out.values.push_back(xlsAveraged(averager_, k++, static_cast<float>(x)));
    }
    return out;
  }

 private:
  const ScopeModuleParams* params_;
  Averager averager_;
};

// Transforms the first power-of-two part of each segment and keeps the lower half of the bins. A
// segment of 1000 samples uses its first 512 and yields 256 bins.
class XlsRealFftProcessor final : public XlsRealScopeDataProcessor {
 public:
  explicit XlsRealFftProcessor(const ScopeModuleParams* params) : params_(params) {}

  ScopeDataResult process(const std::vector<RealSegment>& segments, double dt) override {
    const std::uint64_t h = segments.empty() ? 0 : halfFloorPowerOfTwo(segments.front().size());
    RealFftData out;
    // Filled with zeros up front, so a segment skipped below still occupies its h values and later
    // segments keep their places.
    out.values.assign(static_cast<std::size_t>(h * segments.size()), 0.0f);
    averager_.prepare(*params_, h * segments.size());
    for (std::size_t s = 0; s < segments.size(); ++s) {
      const RealSegment& x = segments[s];
      const std::uint64_t n = floorPowerOfTwo(x.size());
      if (n < 2) continue;  // no bin below N/2
      fft_.resize(n);
      const FftWindow& window = table_.select(windows_, params_->window, n);
      // Fetched after select, which may resize the table and so move its storage.
      const float* w = table_.values();
      for (std::uint64_t j = 0; j < n; ++j) fft_.setInput(j, w[j] * static_cast<float>(x[j]));
      fft_.execute();
      const std::uint64_t half = n / 2;
      const double gain = window.coherentGain();
      // Equals 1 / (gain * N), since half is N/2. For N = 512 and a gain of 0.5 the scale is
      // 1/256.
      const float scale = static_cast<float>(0.5 / (gain * static_cast<double>(half)));
      // Noise bandwidth of one bin in hertz, enbw / (N * dt). With N = 500, dt = 1 ms and enbw =
      // 1.5 it would be 3 Hz.
      const double density = 0.5 / static_cast<double>(half) / dt * window.enbw();
      const float divisor = xlsDensityDivisor(*params_, density);
      // The output slot is sized by the first segment; a longer one must not write into its
      // neighbour's slot.
      const std::uint64_t bins = std::min(half, h);
      for (std::uint64_t k = 0; k < bins; ++k) {
        float m = fft_.oneSidedMagnitude(k) * scale;
        if (params_->power) m *= m;
        if (params_->spectralDensity) m /= divisor;
        const std::uint64_t at = s * h + k;
        out.values[static_cast<std::size_t>(at)] = xlsAveraged(averager_, at, m);
      }
    }
    return out;
  }

 private:
  const ScopeModuleParams* params_;
  RealToComplexFloatFft fft_;
  FftWindowCache windows_;
  ScopeWindowTable table_;
  Averager averager_;
};

class XlsComplexTimeProcessor final : public ComplexScopeDataProcessor {
 public:
  explicit XlsComplexTimeProcessor(const ScopeModuleParams* params) : params_(params) {}

  ScopeDataResult process(const std::vector<ComplexSegment>& segments, double) override {
    // Twice the sample count, for real and imaginary parts. With two segments of 3 samples, k
    // covers 0 to 5 in the first loop and 6 to 11 in the second, so the two parts never share
    // averager state.
    const std::uint64_t n = segments.empty() ? 0 : 2 * segments.size() * segments.front().size();
    averager_.prepare(*params_, n);
    ComplexTimeData out;
    out.values.reserve(static_cast<std::size_t>(n));
    std::uint64_t k = 0;
    for (const ComplexSegment& segment : segments) {
      for (const auto& x : segment) out.values.push_back(xlsAveraged(averager_, k++, static_cast<float>(x.real())));
    }
    for (const ComplexSegment& segment : segments) {
      for (const auto& x : segment) out.values.push_back(xlsAveraged(averager_, k++, static_cast<float>(x.imag())));
    }
    return out;
  }

 private:
  const ScopeModuleParams* params_;
  Averager averager_;
};

// Produces all N bins per segment, as a complex input has no mirrored half to leave out. N comes
// from the first segment and holds for the whole record.
class XlsComplexFftProcessor final : public ComplexScopeDataProcessor {
 public:
  explicit XlsComplexFftProcessor(const ScopeModuleParams* params) : params_(params) {}

  ScopeDataResult process(const std::vector<ComplexSegment>& segments, double dt) override {
    const std::uint64_t n = segments.empty() ? 0 : floorPowerOfTwo(segments.front().size());
    averager_.prepare(*params_, n * segments.size());
    ComplexFftData out;
    // Leaves before a window or transform of length 0 is requested; the averager has already been
    // prepared for the empty record.
    if (n == 0) return out;
    const FftWindow& window = table_.select(windows_, params_->window, n);
    const float* w = table_.values();
    out.values.reserve(static_cast<std::size_t>(n * segments.size()));
    fft_.resize(n);
    const float scale = 1.0f / (static_cast<float>(window.coherentGain()) * static_cast<float>(n));
    const double density = window.enbw() / (static_cast<double>(n) * dt);
    const float divisor = xlsDensityDivisor(*params_, density);
    std::uint64_t i = 0;
    for (const ComplexSegment& x : segments) {
      // Segments are cut equally; a shorter one is padded with zeros rather
      // than read beyond its end.
      const std::uint64_t available = std::min<std::uint64_t>(n, x.size());
      for (std::uint64_t j = 0; j < n; ++j) {
        const std::complex<double> v = j < available ? x[j] : std::complex<double>();
        fft_.setInput(j, static_cast<float>(v.real()) * w[j], static_cast<float>(v.imag()) * w[j]);
      }
      fft_.execute();
      for (std::uint64_t j = 0; j < n; ++j) {
        // Rotates the spectrum by half its length. For N = 8, output 0 reads bin 4, output 3 reads
        // bin 7 and output 4 reads bin 0, which is 0 Hz.
        float m = fft_.magnitude((n / 2 + j) % n) * scale;
        if (params_->power) m *= m;
        if (params_->spectralDensity) m /= divisor;
        out.values.push_back(xlsAveraged(averager_, i++, m));
      }
    }
    return out;
  }

 private:
  const ScopeModuleParams* params_;
  Averager averager_;
  ComplexToComplexFloatFft fft_;
  FftWindowCache windows_;
  ScopeWindowTable table_;
};

}  // namespace

// The mode is read only here, so a changed mode needs a new processor. Any mode other than FFT
// gets the time variant.
std::unique_ptr<XlsRealScopeDataProcessor> makeXlsRealScopeDataProcessor(const ScopeModuleParams* params) {
  if (params->mode == kScopeModeFft) return std::make_unique<XlsRealFftProcessor>(params);
  return std::make_unique<XlsRealTimeProcessor>(params);
}

std::unique_ptr<ComplexScopeDataProcessor> makeComplexScopeDataProcessor(const ScopeModuleParams* params) {
  if (params->mode == kScopeModeFft) return std::make_unique<XlsComplexFftProcessor>(params);
  return std::make_unique<XlsComplexTimeProcessor>(params);
}

}  // namespace vantrel::detail
