// Member definitions of InterpolatorComplexPchip; included only by the source
// that instantiates it.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <utility>

#include "api/common/VQException.hpp"
#include "modules/common/math/InterpolatorComplexPchip.hpp"

namespace vantrel {

namespace pchip_detail {

inline constexpr char kPchipTooFewValues[] = "PCHIP fit needs a value for every abscissa.";
inline constexpr char kPchipTooFewPoints[] = "PCHIP interpolation needs at least two points.";

template <class Y>
bool isZero(const Y& z) {
  return z.real() == 0.0 && z.imag() == 0.0;
}

template <class Y>
auto modulus(const Y& z) {
  return std::hypot(z.real(), z.imag());
}

// z / |z|; zero at and below the machine epsilon of the modulus' type (a NaN
// modulus is not below it, so its direction is NaN).
template <class Y>
Y direction(const Y& z) {
  using R = typename Y::value_type;
  const R m = modulus(z);
  if (m <= std::numeric_limits<R>::epsilon()) return Y{};
  return Y(z.real() / m, z.imag() / m);
}

// Equal only when both parts compare equal (NaN never does).
template <class Y>
bool sameDirection(const Y& a, const Y& b) {
  return a.real() == b.real() && a.imag() == b.imag();
}

}  // namespace pchip_detail

template <class X, class Y>
InterpolatorComplexPchip<X, Y>::InterpolatorComplexPchip(InterpolatorComplexPchip&& other) noexcept
    : cubicCoefficients_(std::exchange(other.cubicCoefficients_, {})),
      quadraticCoefficients_(std::exchange(other.quadraticCoefficients_, {})),
      derivatives_(std::exchange(other.derivatives_, {})) {}

template <class X, class Y>
InterpolatorComplexPchip<X, Y>& InterpolatorComplexPchip<X, Y>::operator=(InterpolatorComplexPchip&& other) noexcept {
  if (this != &other) {
    cubicCoefficients_ = std::exchange(other.cubicCoefficients_, {});
    quadraticCoefficients_ = std::exchange(other.quadraticCoefficients_, {});
    derivatives_ = std::exchange(other.derivatives_, {});
  }
  return *this;
}

template <class X, class Y>
void InterpolatorComplexPchip<X, Y>::fit(const std::vector<X>& xs, const std::vector<Y>& ys) {
  const std::size_t n = xs.size();
  if (n < 2) return;
  if (ys.size() < n) VQ_THROW(VQException(pchip_detail::kPchipTooFewValues));
  // A refit starts from zero derivatives, so no rule leaves an old value behind.
  cubicCoefficients_.assign(n - 1, Y{});
  quadraticCoefficients_.assign(n - 1, Y{});
  derivatives_.assign(n, Y{});

  std::vector<X> h(n - 1);
  std::vector<Y> s(n - 1);
  for (std::size_t j = 0; j + 1 < n; ++j) {
    h[j] = xs[j + 1] - xs[j];
    s[j] = (ys[j + 1] - ys[j]) / h[j];
  }
  computeDerivatives(h, s);
  const auto& d = derivatives_;
  for (std::size_t j = 0; j + 1 < n; ++j) {
    quadraticCoefficients_[j] = ((X{3} * s[j] - X{2} * d[j]) - d[j + 1]) / h[j];
    cubicCoefficients_[j] = (d[j + 1] + (d[j] - X{2} * s[j])) / (h[j] * h[j]);
  }
}

template <class X, class Y>
void InterpolatorComplexPchip<X, Y>::computeDerivatives(const std::vector<X>& h, const std::vector<Y>& s) {
  const std::size_t m = h.size();
  if (m < 2) return;  // two points: both derivatives stay zero
  auto& d = derivatives_;
  for (std::size_t k = 1; k < m; ++k) {
    if (pchip_detail::isZero(s[k - 1]) || pchip_detail::isZero(s[k])) continue;  // stays zero
    const X w1 = (h[k] + h[k]) + h[k - 1];
    const X w2 = (h[k - 1] + h[k - 1]) + h[k];
    // The weighted harmonic mean. Slopes of equal size pointing in opposite
    // directions over equal widths cancel the denominator exactly; the usual
    // PCHIP rule (a zero derivative where the slopes disagree) takes over
    // instead of a division by zero whose NaN would spread to both neighbours.
    const Y denominator = Y(w1) / s[k - 1] + Y(w2) / s[k];
    if (pchip_detail::isZero(denominator)) continue;
    d[k] = Y(w1 + w2) / denominator;
  }
  d[0] = endDerivative(h[0], h[1], s[0], s[1]);
  d[m] = endDerivative(h[m - 1], h[m - 2], s[m - 1], s[m - 2]);
}

template <class X, class Y>
Y InterpolatorComplexPchip<X, Y>::endDerivative(X h0, X h1, const Y& s0, const Y& s1) {
  const Y e = (((h0 + h0) + h1) * s0 - h0 * s1) / (h0 + h1);
  const Y dirS0 = pchip_detail::direction(s0);
  if (!pchip_detail::sameDirection(pchip_detail::direction(e), dirS0)) return Y{};
  const Y threeS0 = X{3} * s0;
  if (!pchip_detail::sameDirection(dirS0, pchip_detail::direction(s1)) &&
      pchip_detail::modulus(e) > pchip_detail::modulus(threeS0)) {
    return threeS0;
  }
  return e;
}

template <class X, class Y>
Y InterpolatorComplexPchip<X, Y>::interpolate(const std::vector<X>& xs, const std::vector<Y>& ys, std::uint64_t index,
                                              const X& x) {
  if (cubicCoefficients_.empty()) fit(xs, ys);
  // Interval numbers outside 1 .. n - 1 (of the fit and of the vectors now
  // given) are clamped to the nearest end piece, which then extrapolates.
  if (cubicCoefficients_.empty() || xs.size() < 2 || ys.size() < 2)
    VQ_THROW(VQException(pchip_detail::kPchipTooFewPoints));
  const std::size_t pieces = std::min({cubicCoefficients_.size(), xs.size() - 1, ys.size() - 1});
  const std::size_t i = static_cast<std::size_t>(std::clamp<std::uint64_t>(index, 1, pieces) - 1);
  const X t = x - xs[i];
  return ys[i] + t * (derivatives_[i] + t * (quadraticCoefficients_[i] + t * cubicCoefficients_[i]));
}

}  // namespace vantrel
