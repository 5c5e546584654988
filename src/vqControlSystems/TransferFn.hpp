// Single-input single-output transfer functions: ratios of real polynomials
// (descending powers of s, or of z for a discrete model) with a pure delay,
// and the polynomial arithmetic behind them. Every operation is a function of
// its arguments (only TransferFn::pow changes its object); nothing is cached
// or shared, so different objects may be used from different threads.
#pragma once

#include <atomic>
#include <complex>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::control {

using Poly = std::vector<double>;
using CPoly = std::vector<std::complex<double>>;

struct TransferFnProperties {
  double samplingTime = 0.0;  // exactly 0: continuous time
  double timeDelay = 0.0;     // seconds (continuous) or samples (discrete)
  std::string inputName;
  std::string outputName;
  std::string name;
};

struct Zpk {
  CPoly zeros;
  CPoly poles;
  double gain = 0.0;
};

struct BodeResponse {
  std::vector<double> magnitude;  // linear ratio
  std::vector<double> phase;      // radians, not unwrapped
};

class TransferFn {
 public:
  TransferFn() = default;
  // Copies and normalises: num and den get equal length and the leading
  // pairs that are both exactly zero are removed.
  TransferFn(Poly numerator, Poly denominator, TransferFnProperties props);
  TransferFn(const TransferFn& other);
  TransferFn(TransferFn&& other) noexcept = default;
  TransferFn& operator=(const TransferFn& other) = default;
  // Takes over the source's coefficients and properties; the source's
  // vectors and texts are left empty. No normalisation.
  TransferFn& operator=(TransferFn&& other) noexcept;
  virtual ~TransferFn() = default;

  virtual bool isPade() const { return false; }

  // Series connection this·other (the signal passes other first). Throws
  // VQException "Sampling times must agree." when the sampling times differ.
  TransferFn mult(const TransferFn& other) const;
  // Closed loop this/(1 - sign·this·h); the form without sign is negative
  // feedback. Throws VQException on a singular loop.
  TransferFn feedback(const TransferFn& h, double sign) const;
  TransferFn feedback(const TransferFn& h) const { return feedback(h, -1.0); }
  // Replaces the object by its n-th power and returns it.
  TransferFn& pow(std::uint64_t n);

  // Steady-state gain (common factors s^k or z^k cancelled, delay ignored).
  double dcgain() const;
  // Value at a complex point, delay factor included.
  std::complex<double> evaluate(std::complex<double> p) const;

  bool isContinuous() const { return properties.samplingTime == 0.0; }

  Poly num;
  Poly den;
  TransferFnProperties properties;

 protected:
  void normalize();
};

// Polynomial arithmetic on coefficient vectors (descending powers). The
// product of an empty vector with anything is empty.
Poly polyMul(const Poly& x, const Poly& y);
CPoly polyMul(const CPoly& x, const CPoly& y);
// Appends zeros to the shorter vector up to the longer one's length.
void eqPolySize(Poly& a, Poly& b);
void eqPolySize(CPoly& a, CPoly& b);
// alpha·a + beta·b; both operands are lengthened in place first.
Poly polyAdd(Poly& a, Poly& b, double alpha, double beta);
CPoly polyAdd(CPoly& a, CPoly& b, double alpha, double beta);

// Roots in the root finder's order; fewer (or none) when it refuses or fails,
// or when the stop flag (may be null) is raised during the search.
CPoly polyRoots(const Poly& coefficients, const std::atomic<bool>* stop = nullptr);
// num(p)/den(p): 0 for a negligible numerator, +infinity for a negligible
// denominator or a zero denominator value.
std::complex<double> evalPolyRatio(const Poly& num, const Poly& den, std::complex<double> p);

// [N/N] Padé approximant of exp(-sT): (numerator, denominator), leading
// denominator coefficient 1. Throws std::length_error for an order whose
// coefficient vectors cannot exist.
std::pair<Poly, Poly> padeCoefficients(std::uint64_t order, double delay);
// The model with its delay replaced: a Padé element of that order
// (continuous) or z^-k (discrete, k the truncated delay).
TransferFn pade(const TransferFn& g, std::uint64_t order);
// Automatic order: 0 for no positive delay, else min(10, ceil(delay + 3)).
TransferFn pade(const TransferFn& g);

// Frequency response at the given frequencies (Hz when inHz is non-zero,
// else rad/s).
CPoly freqresp(const TransferFn& g, const std::vector<double>& frequencies, int inHz);
BodeResponse bode(const TransferFn& g, const std::vector<double>& frequencies, int inHz);
Zpk tf2zpk(const TransferFn& g);

}  // namespace vantrel::control
