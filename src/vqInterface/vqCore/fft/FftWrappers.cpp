/*
 * Runs forward FFTs through FFTW for real and complex input, and computes the block lengths, bin
 * magnitudes and filter response that go with them. resize() drops the old plan, lets the derived
 * class's makePlan() size its arrays and plan on them, and then records the length; execute()
 * transforms whatever the input array holds into the output array. A plan keeps raw pointers into
 * those arrays, so arrays and plan have to change together. The magnitude loop and the filter
 * table do not depend on any plan.
 */
#include "vqInterface/vqCore/fft/FftWrappers.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>

#include "api/common/VQException.hpp"

namespace vantrel {

namespace {

// FFTW's planner is not thread-safe: one mutex per precision serialises
// every plan creation and destruction of the process.
std::mutex& plannerMutex(fftw_plan*) {
  static std::mutex m;
  return m;
}
std::mutex& plannerMutex(fftwf_plan*) {
  static std::mutex m;
  return m;
}

void destroyPlan(fftw_plan p) { fftw_destroy_plan(p); }
void destroyPlan(fftwf_plan p) { fftwf_destroy_plan(p); }
void executePlan(fftw_plan p) { fftw_execute(p); }
void executePlan(fftwf_plan p) { fftwf_execute(p); }

template <class Vec>
void resizeKeeping(Vec& v, std::size_t n) {
  v.resize(n);  // new elements value-initialised (zero)
}

}  // namespace

template <class Plan>
FftwPlan<Plan>::~FftwPlan() {
  // The derived class's arrays are already gone here, so each derived destructor calls
  // releasePlan() itself while they still exist; this call then finds plan_ null.
  releasePlan();
}

template <class Plan>
void FftwPlan<Plan>::releasePlan() noexcept {
  try {
    // The null pointer carries no data; its type selects the mutex of this precision.
    std::lock_guard<std::mutex> lock(plannerMutex(static_cast<Plan*>(nullptr)));
    if (plan_ != nullptr) destroyPlan(plan_);
    plan_ = nullptr;
    n_ = 0;
  } catch (...) {
    // A destructor path: nothing can be reported.
  }
}

template <class Plan>
void FftwPlan<Plan>::resize(std::uint64_t m) {
  // Equal length alone is not enough: after a failed plan n_ is 0 while the input may still hold 8
  // values, and resize(0) must then go on to empty it.
  if (m == n_ && (plan_ != nullptr || inputLength() == m)) return;
  if (m > kMaxFftLength) {
    VQ_THROW(VQException("FFT length " + std::to_string(m) + " exceeds the largest length FFTW can plan (" +
                         std::to_string(kMaxFftLength) + ")."));
  }
  std::lock_guard<std::mutex> lock(plannerMutex(static_cast<Plan*>(nullptr)));
  if (plan_ != nullptr) {
    destroyPlan(plan_);
    plan_ = nullptr;
  }
  // Cleared before makePlan(), so that an exception from there leaves length 0 and no plan.
  n_ = 0;
  Plan plan = makePlan(m);
  if (plan == nullptr) {
    if (m == 0) return;
    VQ_THROW(VQException("FFTW could not plan a transform of length " + std::to_string(m) + "."));
  }
  plan_ = plan;
  n_ = m;
}

template <class Plan>
void FftwPlan<Plan>::execute() {
  if (plan_ != nullptr) {
    executePlan(plan_);
    return;
  }
  if (inputLength() != 0) VQ_THROW(VQException("No FFT plan for the current length; the transform was not run."));
}

template class FftwPlan<fftw_plan>;
template class FftwPlan<fftwf_plan>;

template <class T>
FftwArray<T>::~FftwArray() {
  fftw_free(data_);
}

template <class T>
void FftwArray<T>::resize(std::size_t n) {
  if (n == size_) return;
  T* fresh = nullptr;
  if (n > 0) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    fresh = static_cast<T*>(fftw_malloc(n * sizeof(T)));
    if (fresh == nullptr) throw std::bad_alloc();
    const std::size_t kept = std::min(n, size_);
    if (kept > 0) std::memcpy(static_cast<void*>(fresh), data_, kept * sizeof(T));
    std::memset(static_cast<void*>(fresh + kept), 0, (n - kept) * sizeof(T));
  }
  // The old block is freed only after the copy; a failed allocation has thrown by now, with the
  // old array and size untouched.
  fftw_free(data_);
  data_ = fresh;
  size_ = n;
}

template class FftwArray<double>;
template class FftwArray<std::complex<double>>;

fftw_plan ComplexToComplexDoubleFft::makePlan(std::uint64_t m) {
  input_.resize(m);
  output_.resize(m);
  if (m == 0) return nullptr;
  // FFTW_ESTIMATE plans without overwriting the arrays, so input values kept by the resize
  // survive. The cast to int cannot overflow because resize() refuses lengths above kMaxFftLength.
  return fftw_plan_dft_1d(static_cast<int>(m), reinterpret_cast<fftw_complex*>(input_.data()),
                          reinterpret_cast<fftw_complex*>(output_.data()), FFTW_FORWARD, FFTW_ESTIMATE);
}

fftw_plan RealToComplexDoubleFft::makePlan(std::uint64_t m) {
  input_.resize(m);
  // Real input has a conjugate-symmetric spectrum, so FFTW stores just the non-redundant bins: 5
  // for m = 8, 4 for m = 7.
  output_.resize(m / 2 + 1);
  if (m == 0) return nullptr;
  return fftw_plan_dft_r2c_1d(static_cast<int>(m), input_.data(), reinterpret_cast<fftw_complex*>(output_.data()),
                              FFTW_ESTIMATE);
}

fftwf_plan ComplexToComplexFloatFft::makePlan(std::uint64_t m) {
  resizeKeeping(input_, m);
  resizeKeeping(output_, m);
  if (m == 0) return nullptr;
  return fftwf_plan_dft_1d(static_cast<int>(m), reinterpret_cast<fftwf_complex*>(input_.data()),
                           reinterpret_cast<fftwf_complex*>(output_.data()), FFTW_FORWARD, FFTW_ESTIMATE);
}

fftwf_plan RealToComplexFloatFft::makePlan(std::uint64_t m) {
  resizeKeeping(input_, m);
  resizeKeeping(output_, m / 2 + 1);
  if (m == 0) return nullptr;
  return fftwf_plan_dft_r2c_1d(static_cast<int>(m), input_.data(), reinterpret_cast<fftwf_complex*>(output_.data()),
                               FFTW_ESTIMATE);
}

std::uint64_t floorPowerOfTwo(std::uint64_t n) noexcept {
  // Halving from the cap gives 512 for n = 1000; for n = 0 it passes 1 and ends at 0.
  std::uint64_t p = std::uint64_t{1} << 24;
  while (p > n) p /= 2;
  return p;
}

std::uint64_t halfFloorPowerOfTwo(std::uint64_t n) noexcept { return floorPowerOfTwo(n) / 2; }

void DemodulatorFilterResponse::update(std::int64_t order, std::uint64_t count, double tc, double binWidth) {
  if (computed_ && tc == tc_ && order == order_ && binWidth == binWidth_ && count == count_) return;
  tc_ = tc;
  order_ = order;
  binWidth_ = binWidth;
  count_ = count;
  computed_ = false;  // stays false if the table cannot be made
  values_.resize(count);
  const double w = tc * 6.283185307179586;
  const double o = static_cast<double>(order);
  for (std::uint64_t i = 0; i < count; ++i) {
    const double y = std::fabs(static_cast<double>(i) * binWidth) * w;
    // This is the complex logarithm of 1 + iy. Scaling it by -order and exponentiating gives (1 +
    // iy)^-order, whose magnitude is the response: y = 1 with order 2 gives 0.5.
    const std::complex<double> logValue(std::log(std::hypot(1.0, y)), std::atan2(y, 1.0));
    const std::complex<double> power = std::exp(-o * logValue);
    values_[i] = std::hypot(power.real(), power.imag());
  }
  computed_ = true;
  ++computations_;
}

bool fastFloatMagnitudes(const std::complex<float>* z, float* m, std::size_t n) {
  std::size_t j = 0;
  bool finite = true;
#if defined(__SSE2__)
  const __m128 limit = _mm_set1_ps(std::numeric_limits<float>::max());
  __m128 outside = _mm_setzero_ps();
  const float* in = reinterpret_cast<const float*>(z);
  for (; j + 2 <= n; j += 2) {
    const __m128 pair = _mm_loadu_ps(in + 2 * j);  // re0 im0 re1 im1
    const __m128d first = _mm_cvtps_pd(pair);
    const __m128d second = _mm_cvtps_pd(_mm_movehl_ps(pair, pair));
    const __m128d a = _mm_mul_pd(first, first);
    const __m128d b = _mm_mul_pd(second, second);
    // Regroups the squares by bin, re0² + im0² and re1² + im1²; a bin (3, 4) gives 25 here and 5
    // after the root.
    const __m128d sum = _mm_add_pd(_mm_unpacklo_pd(a, b), _mm_unpackhi_pd(a, b));
    const __m128 two = _mm_cvtpd_ps(_mm_sqrt_pd(sum));
    _mm_storel_pi(reinterpret_cast<__m64*>(m + j), two);
    outside = _mm_or_ps(outside, _mm_cmpnle_ps(two, limit));  // NaN or above the largest float
  }
  // Only the two lanes stored count (the upper two of `two` are zero).
  finite = _mm_movemask_ps(outside) == 0;
#endif
  // Takes the last bin of an odd n, or every bin when SSE2 is not available.
  for (; j < n; ++j) {
    m[j] = fastFloatMagnitude(z[j]);
    finite = finite && std::fabs(m[j]) <= std::numeric_limits<float>::max();
  }
  return finite;
}

}  // namespace vantrel
