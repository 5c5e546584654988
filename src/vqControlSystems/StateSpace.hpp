// State-space models of single-input single-output transfer functions and
// their unit-step simulation at equally spaced time points; grid makers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/numeric/ublas/matrix.hpp>
#include <boost/numeric/ublas/vector.hpp>

#include "vqControlSystems/TransferFn.hpp"

namespace vantrel::control {

using Matrix = boost::numeric::ublas::matrix<double>;
using Vector = boost::numeric::ublas::vector<double>;

struct StateSpace {
  Matrix A;  // n × n
  Matrix B;  // n × 1
  Matrix C;  // 1 × n
  Matrix D;  // 1 × 1
  // Carried for the model's owner; not interpreted here.
  std::int64_t reserved0 = 0;
  std::int64_t reserved1 = 0;
  std::vector<double> values;
  bool flag = false;
  boost::numeric::ublas::matrix<std::string> inputNames;
  double timeDelay = 0.0;
  double samplingTime = 0.0;
  std::int64_t reserved2 = 0;
  std::int64_t reserved3 = 0;
  std::string text0;
  std::string text1;
  std::string text2;

  // Unit-step response from t0 to t1 at n equally spaced points, every
  // state starting at initialValue: n pairs (time, output), none (and a
  // warning) when n ≤ 1. One fixed Rosenbrock step per interval. Throws
  // VQInterruptException as soon as *abort reads true (checked at every
  // derivative evaluation; another thread may set it). abort may be null.
  std::vector<std::pair<double, double>> integrate(std::uint64_t n, const std::atomic<bool>* abort, double t0,
                                                   double t1, double initialValue) const;
  // Appends (t, [C row 0, D row 0]·z) for every recorded (t, z).
  void output(const std::vector<std::pair<double, Vector>>& trajectory,
              std::vector<std::pair<double, double>>& result) const;
};

// Controllable canonical form. Throws std::length_error when the numerator
// is longer than the denominator or the denominator is empty.
StateSpace tf2ss(const TransferFn& g);

// The augmented matrix [[A, 0], [C, -I]] of the simulated system.
Matrix augmentedMatrix(const StateSpace& ss);

// n points from a to b (both included); empty for n = 0.
std::vector<double> linspace(std::uint64_t n, double a, double b);
// 10^x for the points of linspace(n, a, b).
std::vector<double> logspace(std::uint64_t n, double a, double b);

}  // namespace vantrel::control
