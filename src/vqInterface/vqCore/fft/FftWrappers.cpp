#include "vqInterface/vqCore/fft/FftWrappers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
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
  releasePlan();
}

template <class Plan>
void FftwPlan<Plan>::releasePlan() noexcept {
  try {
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
  return fftw_plan_dft_1d(static_cast<int>(m), reinterpret_cast<fftw_complex*>(input_.data()),
                          reinterpret_cast<fftw_complex*>(output_.data()), FFTW_FORWARD, FFTW_ESTIMATE);
}

fftw_plan RealToComplexDoubleFft::makePlan(std::uint64_t m) {
  input_.resize(m);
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
    const std::complex<double> logValue(std::log(std::hypot(1.0, y)), std::atan2(y, 1.0));
    const std::complex<double> power = std::exp(-o * logValue);
    values_[i] = std::hypot(power.real(), power.imag());
  }
  computed_ = true;
  ++computations_;
}

}  // namespace vantrel
