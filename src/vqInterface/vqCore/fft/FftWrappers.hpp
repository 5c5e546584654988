// Forward FFTs over FFTW (complex and real input, double and single
// precision), each owning its arrays and one plan for the current length;
// the power-of-two block lengths; the demodulator filter response per bin.
// Plans are made and destroyed under one process-wide mutex per precision;
// execution takes no lock. A transform object belongs to one thread.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include <fftw3.h>

namespace vantrel {

// Longest transform FFTW can plan (its lengths are ints).
inline constexpr std::uint64_t kMaxFftLength = 2147483647u;

template <class Plan>
class FftwPlan {
 public:
  FftwPlan(const FftwPlan&) = delete;
  FftwPlan& operator=(const FftwPlan&) = delete;

  // Ready for transforms of length m: a new plan when m differs from the
  // current length (the first min(old, m) inputs kept, the rest zero).
  // Throws VQException when m exceeds kMaxFftLength (nothing changes) or
  // when FFTW gives no plan (the object is then left without plan).
  // Allocation failures propagate, leaving the object without plan.
  void resize(std::uint64_t m);
  // Runs the plan. Throws VQException when a transform of non-zero length
  // was asked for but no plan exists, so that no stale or all-zero output
  // is taken for a spectrum. Length 0 does nothing.
  void execute();
  std::uint64_t length() const noexcept { return n_; }
  bool hasPlan() const noexcept { return plan_ != nullptr; }

 protected:
  FftwPlan() = default;
  ~FftwPlan();
  // Resizes the arrays to m and plans on them; null when FFTW cannot.
  virtual Plan makePlan(std::uint64_t m) = 0;
  virtual std::uint64_t inputLength() const noexcept = 0;
  // Destroys the plan under the planner mutex; never throws.
  void releasePlan() noexcept;

 private:
  std::uint64_t n_ = 0;
  Plan plan_ = nullptr;
};

extern template class FftwPlan<fftw_plan>;
extern template class FftwPlan<fftwf_plan>;

// FFTW-aligned array of double-precision values.
template <class T>
class FftwArray {
 public:
  FftwArray() = default;
  ~FftwArray();
  FftwArray(const FftwArray&) = delete;
  FftwArray& operator=(const FftwArray&) = delete;
  // Keeps the first min(old, n) values, zeroes the rest; throws
  // std::bad_alloc when FFTW's allocator fails.
  void resize(std::size_t n);
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

class ComplexToComplexDoubleFft final : public FftwPlan<fftw_plan> {
 public:
  ComplexToComplexDoubleFft() = default;
  ~ComplexToComplexDoubleFft() { releasePlan(); }
  void setInput(std::uint64_t i, double re, double im) { input_.data()[i] = {re, im}; }
  std::span<std::complex<double>> input() noexcept { return {input_.data(), input_.size()}; }
  std::span<const std::complex<double>> output() const noexcept { return {output_.data(), output_.size()}; }

 private:
  fftw_plan makePlan(std::uint64_t m) override;
  std::uint64_t inputLength() const noexcept override { return input_.size(); }
  FftwArray<std::complex<double>> input_;
  FftwArray<std::complex<double>> output_;
};

class RealToComplexDoubleFft final : public FftwPlan<fftw_plan> {
 public:
  RealToComplexDoubleFft() = default;
  ~RealToComplexDoubleFft() { releasePlan(); }
  void setInput(std::uint64_t i, double value) { input_.data()[i] = value; }
  std::span<double> input() noexcept { return {input_.data(), input_.size()}; }
  // n/2 + 1 bins.
  std::span<const std::complex<double>> output() const noexcept { return {output_.data(), output_.size()}; }

 private:
  fftw_plan makePlan(std::uint64_t m) override;
  std::uint64_t inputLength() const noexcept override { return input_.size(); }
  FftwArray<double> input_;
  FftwArray<std::complex<double>> output_;
};

class ComplexToComplexFloatFft final : public FftwPlan<fftwf_plan> {
 public:
  ComplexToComplexFloatFft() = default;
  ~ComplexToComplexFloatFft() { releasePlan(); }
  void setInput(std::uint64_t i, float re, float im) { input_[i] = {re, im}; }
  // |output bin i| in single precision.
  float magnitude(std::uint64_t i) const { return std::abs(output_[i]); }
  std::span<const std::complex<float>> output() const noexcept { return output_; }

 private:
  fftwf_plan makePlan(std::uint64_t m) override;
  std::uint64_t inputLength() const noexcept override { return input_.size(); }
  std::vector<std::complex<float>> input_;
  std::vector<std::complex<float>> output_;
};

// |z| with the bits of std::abs(z): for finite parts the sum of squares in
// double is exact up to one rounding, and its root rounded to float is the
// correctly rounded magnitude that the C library's hypotf returns as well.
// Infinite and NaN parts take the library's rules. Inline and free of a
// library call, so that loops over many bins vectorise.
// The finite case alone: equal to floatMagnitude whenever it is finite.
inline float fastFloatMagnitude(std::complex<float> z) {
  const double re = z.real();
  const double im = z.imag();
  return static_cast<float>(std::sqrt(re * re + im * im));
}
// m[j] = fastFloatMagnitude(z[j]) for j < n, two bins at a time; returns
// whether every m[j] is finite. The products of two floats are exact in
// double, so the sum, the root and the rounding are those of the scalar form.
bool fastFloatMagnitudes(const std::complex<float>* z, float* m, std::size_t n);
inline float floatMagnitude(std::complex<float> z) {
  const float m = fastFloatMagnitude(z);
  return std::isfinite(m) ? m : std::abs(z);
}

class RealToComplexFloatFft final : public FftwPlan<fftwf_plan> {
 public:
  RealToComplexFloatFft() = default;
  ~RealToComplexFloatFft() { releasePlan(); }
  void setInput(std::uint64_t i, float value) { input_[i] = value; }
  // |bin 0|, and twice |bin i| for i > 0 (the bin at n/2 included).
  float oneSidedMagnitude(std::uint64_t i) const {
    const float m = floatMagnitude(output_[i]);
    return i == 0 ? m : 2.0f * m;
  }
  std::span<const std::complex<float>> output() const noexcept { return output_; }

 private:
  fftwf_plan makePlan(std::uint64_t m) override;
  std::uint64_t inputLength() const noexcept override { return input_.size(); }
  std::vector<float> input_;
  std::vector<std::complex<float>> output_;
};

// Largest power of two not above n, at most 2^24; 0 for n = 0.
std::uint64_t floorPowerOfTwo(std::uint64_t n) noexcept;
// Half of floorPowerOfTwo(n).
std::uint64_t halfFloorPowerOfTwo(std::uint64_t n) noexcept;

// Magnitude response of a demodulator low-pass filter per FFT bin,
// (1 + y²)^(-order/2) with y = |i·binWidth|·2π·tc. Recomputed only when a
// parameter changes. One owner thread.
class DemodulatorFilterResponse {
 public:
  void update(std::int64_t order, std::uint64_t count, double tc, double binWidth);
  double at(std::uint64_t i) const { return values_[i]; }  // i below the count
  const std::vector<double>& values() const noexcept { return values_; }
  // How often the table has been computed (for owners that report it).
  std::uint64_t computations() const noexcept { return computations_; }

 private:
  double tc_ = 0.0;
  std::int64_t order_ = 1;
  double binWidth_ = 1.0;
  std::uint64_t count_ = 1;
  std::vector<double> values_;
  bool computed_ = false;
  std::uint64_t computations_ = 0;
};

}  // namespace vantrel
