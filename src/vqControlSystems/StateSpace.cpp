/*
 * Turns a transfer function into state-space form, simulates its unit-step response and makes
 * point grids. integrate() joins A and C through augmentedMatrix(), puts B and D into a constant
 * input vector and advances the linear system with odeint's Rosenbrock stepper, which takes the
 * derivative and the Jacobian as a pair. It records the state at each time point, and output()
 * turns the records into output values at the end. The abort flag is read inside the derivative,
 * so a stop request leaves integrate() as an exception and no partial result is returned.
 */
#include "vqControlSystems/StateSpace.hpp"

#include <cmath>
#include <stdexcept>

#include <boost/numeric/odeint/stepper/rosenbrock4.hpp>

#include "api/common/VQException.hpp"
#include "logging/Logging.hpp"

namespace vantrel::control {

namespace {

// dz/dt = M·z + bd; the time argument is not used.
struct StateSpaceDerivative {
  Matrix m;
  Vector bd;
  const std::atomic<bool>* abort;

  void operator()(const Vector& z, Vector& dzdt, double /*t*/) const {
    if (abort != nullptr && abort->load()) VQ_THROW(VQInterruptException());
    dzdt.resize(z.size(), false);
    for (std::size_t i = 0; i < m.size1(); ++i) {
      double sum = 0.0;
      for (std::size_t j = 0; j < m.size2(); ++j) sum += m(i, j) * z(j);
      dzdt(i) = sum + bd(i);
    }
  }
};

// The system does not depend on time: J = M, df/dt = 0.
struct StateSpaceJacobian {
  Matrix m;

  void operator()(const Vector& z, Matrix& j, double /*t*/, Vector& dfdt) const {
    // The stepper solves linear systems built from this matrix, so it has to be the M of the
    // derivative; integrate() gives both the same one.
    j = m;
    dfdt.resize(z.size(), false);
    for (std::size_t i = 0; i < dfdt.size(); ++i) dfdt(i) = 0.0;
  }
};

}  // namespace

StateSpace tf2ss(const TransferFn& g) {
  const Poly& den = g.den;
  if (g.num.size() > den.size()) throw std::length_error("tf2ss: numerator longer than denominator");
  if (den.empty()) throw std::length_error("tf2ss: empty denominator");
  const std::size_t n = den.size() - 1;
  // Must be non-zero, as every coefficient is divided by it.
  const double d0 = den[0];
  Poly b(den.size() - g.num.size(), 0.0);
  b.insert(b.end(), g.num.begin(), g.num.end());
  for (double& x : b) x /= d0;

  StateSpace ss;
  ss.A = Matrix(n, n, 0.0);
  ss.B = Matrix(n, 1, 0.0);
  ss.C = Matrix(1, n, 0.0);
  ss.D = Matrix(1, 1, b[0]);
  // Without states there is no row 0 to write B(0, 0) into.
  if (n == 0) return ss;
  for (std::size_t i = 1; i <= n; ++i) {
    const double ai = den[i] / d0;
    ss.A(0, i - 1) = -ai;
    // Subtracting ai·b[0] removes the part that D already passes straight through. (s + 3)/(s + 1)
    // has b = {1, 3} and a1 = 1, so D = 1 and C = 3 - 1·1 = 2, which is 1 + 2/(s + 1).
    ss.C(0, i - 1) = b[i] - ai * b[0];
  }
  for (std::size_t k = 1; k < n; ++k) ss.A(k, k - 1) = 1.0;
  ss.B(0, 0) = 1.0;
  ss.inputNames = boost::numeric::ublas::matrix<std::string>(1, ss.B.size2(), std::string());
  ss.timeDelay = g.properties.timeDelay;
  ss.samplingTime = g.properties.samplingTime;
  return ss;
}

Matrix augmentedMatrix(const StateSpace& ss) {
  const std::size_t n = ss.A.size1();
  const std::size_t p = ss.C.size1();
  Matrix m(n + p, n + p, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) m(i, j) = ss.A(i, j);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < n && j < ss.C.size2(); ++j) m(n + i, j) = ss.C(i, j);
    // Gives each row of C a state of its own with z' = C·x + D - z, once integrate() has added D
    // through bd.
    m(n + i, n + i) = -1.0;
  }
  return m;
}

std::vector<std::pair<double, double>> StateSpace::integrate(std::uint64_t n, const std::atomic<bool>* abort, double t0,
                                                             double t1, double initialValue) const {
  std::vector<std::pair<double, double>> result;
  if (n <= 1) {
    LogRecord(logging::warning) << "At least two time points needed to integrate state space..";
    return result;
  }
  const std::size_t states = C.size1() + B.size1();
  Vector z(states);
  for (std::size_t i = 0; i < states; ++i) z(i) = initialValue;

  Vector bd(states, 0.0);
  // The step input is 1 for the whole run, so column 0 of B and D enters as a constant; further
  // inputs are not driven.
  for (std::size_t i = 0; i < B.size1() && B.size2() > 0; ++i) bd(i) = B(i, 0);
  for (std::size_t i = 0; i < D.size1() && D.size2() > 0; ++i) bd(B.size1() + i) = D(i, 0);
  const Matrix m = augmentedMatrix(*this);
  auto system = std::make_pair(StateSpaceDerivative{m, bd, abort}, StateSpaceJacobian{m});

  boost::numeric::odeint::rosenbrock4<double> stepper;
  // n points enclose n - 1 intervals: 0 to 1 with n = 5 gives h = 0.25. The n ≤ 1 check above
  // keeps the divisor positive.
  const double h = (t1 - t0) / static_cast<double>(n - 1);
  std::vector<std::pair<double, Vector>> trajectory;
  trajectory.reserve(n);
  for (std::uint64_t k = 0; k + 1 < n; ++k) {
    // Computed from k instead of summed up, so rounding errors do not pile up over many steps.
    const double t = k == 0 ? t0 : static_cast<double>(k) * h + t0;
    trajectory.emplace_back(t, z);
    // Advances z in place, which is why the state is recorded before the step and the last point
    // is added after the loop.
    stepper.do_step(system, z, t, h);
  }
  trajectory.emplace_back(static_cast<double>(n - 1) * h + t0, z);
  result.reserve(trajectory.size());
  output(trajectory, result);
  return result;
}

// Reads output row 0 alone, so further outputs of a model do not appear in the result.
void StateSpace::output(const std::vector<std::pair<double, Vector>>& trajectory,
                        std::vector<std::pair<double, double>>& result) const {
  // r = [C(0, :), D(0, :)]
  std::vector<double> r;
  if (C.size1() > 0)
    for (std::size_t j = 0; j < C.size2(); ++j) r.push_back(C(0, j));
  if (D.size1() > 0)
    for (std::size_t j = 0; j < D.size2(); ++j) r.push_back(D(0, j));
  for (const auto& [t, z] : trajectory) {
    double y = 0.0;
    for (std::size_t i = 0; i < r.size() && i < z.size(); ++i) y += r[i] * z(i);
    result.emplace_back(t, y);
  }
}

std::vector<double> linspace(std::uint64_t n, double a, double b) {
  std::vector<double> result;
  if (n == 0) return result;
  const double step = (b - a) / static_cast<double>(n - 1);
  result.reserve(n);
  // Each point comes from its index: 5 points from 0 to 1 are 0, 0.25, 0.5, 0.75 and 1.
  for (std::uint64_t i = 0; i < n; ++i) result.push_back(step * static_cast<double>(i) + a);
  return result;
}

// a and b are exponents, not end values: n = 3 from 0 to 2 gives 1, 10 and 100.
std::vector<double> logspace(std::uint64_t n, double a, double b) {
  std::vector<double> result = linspace(n, a, b);
  for (double& x : result) x = std::pow(10.0, x);
  return result;
}

}  // namespace vantrel::control
