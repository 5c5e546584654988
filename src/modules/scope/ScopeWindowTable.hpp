// The values of the current FFT window as floats, taken from a window cache
// and copied again only when the cache hands out another window object, so
// that the per-sample loop multiplies floats without a virtual call.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vqInterface/vqCore/fft/FftWindow.hpp"

namespace vantrel::detail {

class ScopeWindowTable {
 public:
  // The window (code, n) of the cache; errors of the cache propagate
  // ("Unknown FFT window function.").
  const FftWindow& select(FftWindowCache& cache, std::int32_t code, std::uint64_t n) {
    std::shared_ptr<const FftWindow> window = cache.get(code, n);
    if (window != window_) {
      values_.resize(static_cast<std::size_t>(n));
      for (std::uint64_t i = 0; i < n; ++i) values_[i] = static_cast<float>(window->value(i));
      window_ = std::move(window);
    }
    return *window_;
  }
  const float* values() const noexcept { return values_.data(); }

 private:
  std::shared_ptr<const FftWindow> window_;
  std::vector<float> values_;
};

}  // namespace vantrel::detail
