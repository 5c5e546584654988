// Piecewise cubic Hermite interpolation of complex values given at real
// abscissae, with the derivatives of monotone PCHIP adapted to complex data:
// sign tests become tests of unit direction (value / modulus), and interior
// points are tested only for a zero slope, not for a change of direction.
//
// The interpolator keeps no copy of the data: the caller owns the abscissae
// and values and passes the same two vectors to the fit and to every
// evaluation. Interval j runs from xs[j] to xs[j+1]; with t = x - xs[j] its
// piece is ys[j] + d[j] t + c2[j] t^2 + c3[j] t^3.
//
// Used with X = double and Y = std::complex<double> (instantiated for that
// pair only). No lock: a fitted interpolator may be evaluated from several
// threads; an evaluation of an unfitted one fits it (writes).
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace vantrel {

template <class X, class Y>
class InterpolatorComplexBase {
 public:
  // The value at x of the piece between xs[index - 1] and xs[index].
  virtual Y interpolate(const std::vector<X>& xs, const std::vector<Y>& ys, std::uint64_t index, const X& x) = 0;

 protected:
  // Held by value by their owners, never destroyed through the base.
  ~InterpolatorComplexBase() = default;
};

template <class X, class Y>
class InterpolatorComplexPchip final : public InterpolatorComplexBase<X, Y> {
 public:
  InterpolatorComplexPchip() = default;
  InterpolatorComplexPchip(const InterpolatorComplexPchip&) = default;
  InterpolatorComplexPchip& operator=(const InterpolatorComplexPchip&) = default;
  // The source is left unfitted (empty vectors).
  InterpolatorComplexPchip(InterpolatorComplexPchip&& other) noexcept;
  InterpolatorComplexPchip& operator=(InterpolatorComplexPchip&& other) noexcept;
  ~InterpolatorComplexPchip() = default;

  // Computes the coefficients over the n = xs.size() points (ys must hold at
  // least n values, else VQException). Fewer than two points leave the
  // interpolator unchanged.
  // Equal neighbouring abscissae are not reported: that interval's
  // coefficients become infinite or NaN.
  void fit(const std::vector<X>& xs, const std::vector<Y>& ys);

  // Fits first when not fitted. Caller keeps the vectors of the fit
  // unchanged. An index outside 1 .. n - 1 is clamped to the nearest end
  // piece; x outside the interval extrapolates the same cubic. Fewer than two
  // points raise VQException.
  Y interpolate(const std::vector<X>& xs, const std::vector<Y>& ys, std::uint64_t index, const X& x) override;

  // Inner step of the fit: derivatives from the widths h and slopes s.
  void computeDerivatives(const std::vector<X>& h, const std::vector<Y>& s);
  // Three-point end rule with the limits of monotone PCHIP, in directions.
  static Y endDerivative(X h0, X h1, const Y& s0, const Y& s1);

  bool isFitted() const noexcept { return !cubicCoefficients_.empty(); }
  const std::vector<Y>& cubicCoefficients() const noexcept { return cubicCoefficients_; }
  const std::vector<Y>& quadraticCoefficients() const noexcept { return quadraticCoefficients_; }
  const std::vector<Y>& derivatives() const noexcept { return derivatives_; }

 private:
  std::vector<Y> cubicCoefficients_;      // n - 1 entries: c3[j]
  std::vector<Y> quadraticCoefficients_;  // n - 1 entries: c2[j]
  std::vector<Y> derivatives_;            // n entries: d[k], also the linear coefficient of interval k
};

extern template class InterpolatorComplexPchip<double, std::complex<double>>;

}  // namespace vantrel
