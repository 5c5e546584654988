#include "vqInterface/vqCore/fft/FftWindow.hpp"

#include <cmath>

#include "api/common/VQException.hpp"

namespace vantrel {

namespace {

// k·2π and π/2 as the tables use them; angles are ((double) i × C) × step.
constexpr double kTwoPi = 6.283185307179586;
constexpr double kFourPi = 12.566370614359172;
constexpr double kSixPi = 18.84955592153876;
constexpr double kEightPi = 25.132741228718345;
constexpr double kHalfPi = 1.5707963267948966;
// 1 - 0.54 in double precision, one unit in the last place below 0.46.
constexpr double kHammingCosine = 1.0 - 0.54;

template <class F>
void fillTable(std::vector<double>& table, double step, F f) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    const double id = static_cast<double>(i);
    f(table[i], id, step);
  }
}

double angle(double i, double c, double step) { return (i * c) * step; }

}  // namespace

BasicFftWindow::BasicFftWindow(std::uint64_t n)
    : step_(n >= 2 ? 1.0 / static_cast<double>(n - 1) : 1.0),
      table_(n <= std::vector<double>().max_size() ? static_cast<std::size_t>(n)
                                                   : throw std::length_error("FFT window too long"),
             0.0) {}

#define VQ_FFT_WINDOW_CONSTANTS(Name, code, cg, nbw) \
  std::int32_t Name::type() const { return code; }   \
  double Name::gain() const { return cg; }           \
  double Name::noiseBandwidth() const { return nbw; }

VQ_FFT_WINDOW_CONSTANTS(HannWindow, kFftWindowHann, 0.5, 1.5)
VQ_FFT_WINDOW_CONSTANTS(HammingWindow, kFftWindowHamming, 0.54, 1.36282579)
VQ_FFT_WINDOW_CONSTANTS(BlackmanHarrisWindow, kFftWindowBlackmanHarris, 0.35875, 2.00435295)
VQ_FFT_WINDOW_CONSTANTS(FlatTopWindow, kFftWindowFlatTop, 0.21557895, 3.77024645)
VQ_FFT_WINDOW_CONSTANTS(ExponentialWindow, kFftWindowExponential, 1.71828183, 1.08197671)
VQ_FFT_WINDOW_CONSTANTS(CosineWindow, kFftWindowCosine, 0.63661977, 1.23370055)
VQ_FFT_WINDOW_CONSTANTS(CosineSquareWindow, kFftWindowCosineSquare, 0.5, 1.5)

#undef VQ_FFT_WINDOW_CONSTANTS

HannWindow::HannWindow(std::uint64_t n) : BasicFftWindow(n) {
  fillTable(table_, step_, [](double& v, double i, double s) { v = (1.0 - std::cos(angle(i, kTwoPi, s))) * 0.5; });
}

HammingWindow::HammingWindow(std::uint64_t n) : BasicFftWindow(n) {
  fillTable(table_, step_,
            [](double& v, double i, double s) { v = 0.54 - kHammingCosine * std::cos(angle(i, kTwoPi, s)); });
}

BlackmanHarrisWindow::BlackmanHarrisWindow(std::uint64_t n) : BasicFftWindow(n) {
  fillTable(table_, step_, [](double& v, double i, double s) {
    v = 0.35875 - 0.48829 * std::cos(angle(i, kTwoPi, s)) + 0.14128 * std::cos(angle(i, kFourPi, s)) -
        0.01168 * std::cos(angle(i, kSixPi, s));
  });
}

FlatTopWindow::FlatTopWindow(std::uint64_t n) : BasicFftWindow(n) {
  fillTable(table_, step_, [](double& v, double i, double s) {
    v = 0.21557895 - 0.41663158 * std::cos(angle(i, kTwoPi, s)) + 0.277263158 * std::cos(angle(i, kFourPi, s)) -
        0.083578947 * std::cos(angle(i, kSixPi, s)) + 0.006947368 * std::cos(angle(i, kEightPi, s));
  });
}

ExponentialWindow::ExponentialWindow(std::uint64_t n) : BasicFftWindow(n) {
  fillTable(table_, step_, [](double& v, double i, double s) { v = std::exp(i * s); });
}

CosineWindow::CosineWindow(std::uint64_t n) : BasicFftWindow(n) {
  fillTable(table_, step_, [](double& v, double i, double s) { v = std::cos(angle(i, kHalfPi, s)); });
}

CosineSquareWindow::CosineSquareWindow(std::uint64_t n) : BasicFftWindow(n) {
  fillTable(table_, step_, [](double& v, double i, double s) {
    const double c = std::cos(angle(i, kHalfPi, s));
    v = c * c;
  });
}

std::unique_ptr<FftWindow> makeFftWindow(std::int32_t code, std::uint64_t n) {
  switch (code) {
    case kFftWindowRectangular: return std::make_unique<RectangularWindow>(n);
    case kFftWindowHann: return std::make_unique<HannWindow>(n);
    case kFftWindowHamming: return std::make_unique<HammingWindow>(n);
    case kFftWindowBlackmanHarris: return std::make_unique<BlackmanHarrisWindow>(n);
    case kFftWindowFlatTop: return std::make_unique<FlatTopWindow>(n);
    case kFftWindowExponential: return std::make_unique<ExponentialWindow>(n);
    case kFftWindowCosine: return std::make_unique<CosineWindow>(n);
    case kFftWindowCosineSquare: return std::make_unique<CosineSquareWindow>(n);
    default: VQ_THROW(VQAPIException("Unknown FFT window function."));
  }
}

std::shared_ptr<const FftWindow> FftWindowCache::get(std::int32_t code, std::uint64_t n) {
  const Key key(code, n);
  if (auto it = windows_.find(key); it != windows_.end()) return it->second;
  if (order_.size() >= kCapacity) {
    windows_.erase(order_.front());
    order_.pop_front();
  }
  std::shared_ptr<const FftWindow> window = makeFftWindow(code, n);
  auto it = windows_.emplace(key, window).first;
  try {
    order_.push_back(it);
  } catch (...) {
    windows_.erase(it);  // every cached window has its place in the queue
    throw;
  }
  return window;
}

}  // namespace vantrel
