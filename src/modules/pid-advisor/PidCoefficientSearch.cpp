#include "modules/pid-advisor/PidCoefficientSearch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "logging/Logging.hpp"
#include "vqControlSystems/StateSpace.hpp"

namespace vantrel {
namespace {

constexpr double kStartStepFraction = 1.0 / 20.0;
constexpr double kDefaultDLimit = 1e-4;
constexpr double kMinLoopDelayScale = 1e-8;

SearchVector vertexSum(const std::vector<SearchVector>& simplex, std::size_t n) {
  SearchVector sum(n, 0.0);
  for (const SearchVector& v : simplex) {
    for (std::size_t j = 0; j < n; ++j) sum[j] += v[j];
  }
  return sum;
}

const double& coefficientAt(const SearchVector& x, std::size_t k) {
  if (k >= x.size()) throw std::out_of_range("vector");
  return x[k];
}

}  // namespace

SearchVector simplexMinimize(const SearchVector& x0, const SearchCost& cost, std::vector<SearchVector>& simplex,
                             std::uint64_t maxIterations, const SearchProgress& progress, double tolerance) {
  const std::size_t n = x0.size();
  const double dn = static_cast<double>(n);
  SearchVector sPrev(n, 0.0);
  if (simplex.empty()) {
    for (std::size_t i = 0; i < n; ++i) {
      SearchVector v = x0;
      v[i] += x0[i] * kStartStepFraction;
      simplex.push_back(std::move(v));
    }
    simplex.push_back(x0);
    for (std::size_t j = 0; j < n; ++j) sPrev[j] = (dn + 1.0) * x0[j];
  }
  const std::size_t vertices = simplex.size();
  std::vector<double> f(vertices, 0.0);
  std::size_t best = 0;
  double m0 = 0.0;
  double mLast = 0.0;
  const double logScale = dn * tolerance;

  for (std::uint64_t k = 0; k < maxIterations; ++k) {
    for (std::size_t v = 0; v < vertices; ++v) f[v] = cost(simplex[v]);
    best = 0;
    std::size_t worst = 0;
    for (std::size_t v = 1; v < vertices; ++v) {
      if (f[v] < f[best]) best = v;
      if (f[v] > f[worst]) worst = v;
    }
    std::size_t second = best;
    for (std::size_t v = 0; v < vertices; ++v) {
      if (f[v] < f[worst] && f[v] > f[second]) second = v;
    }

    SearchVector centroid(n, 0.0);
    const SearchVector sCurr = vertexSum(simplex, n);
    for (std::size_t j = 0; j < n; ++j) centroid[j] = (sCurr[j] - simplex[worst][j]) / dn;
    double measure = 0.0;
    for (std::size_t j = 0; j < n; ++j) measure += std::abs(sPrev[j] - sCurr[j]);

    if (progress) {
      if (m0 == 0.0) m0 = mLast = measure;
      if (measure <= mLast) {
        progress(std::min(1.0, 1.0 - std::log(measure / logScale) / std::log(m0 / logScale)));
        mLast = measure;
      }
    }
    if (measure / dn < tolerance) return simplex[best];
    // A vertex that is not finite never converges: no iteration can give it
    // a meaning again.
    if (!std::isfinite(measure)) {
      LogRecord(logging::warning) << "Search ended: a coefficient is not finite.";
      return simplex[best];
    }
    sPrev = sCurr;

    SearchVector reflected(n);
    for (std::size_t j = 0; j < n; ++j) reflected[j] = 2.0 * centroid[j] - simplex[worst][j];
    const double fr = cost(reflected);
    if (f[best] <= fr && fr <= f[second]) {
      simplex[worst] = std::move(reflected);
    } else if (fr < f[best]) {
      SearchVector expanded(n);
      for (std::size_t j = 0; j < n; ++j) expanded[j] = 2.0 * reflected[j] - centroid[j];
      const double fe = cost(expanded);
      simplex[worst] = fe < fr ? std::move(expanded) : std::move(reflected);
    } else if (fr > f[second]) {
      SearchVector contracted(n);
      for (std::size_t j = 0; j < n; ++j) contracted[j] = centroid[j] + 0.5 * (simplex[worst][j] - centroid[j]);
      const double fc = cost(contracted);
      if (fc < f[worst]) {
        simplex[worst] = std::move(contracted);
      } else {
        for (std::size_t v = 0; v < vertices; ++v) {
          if (v == best) continue;
          for (std::size_t j = 0; j < n; ++j)
            simplex[v][j] = simplex[best][j] + 0.5 * (simplex[v][j] - simplex[best][j]);
        }
      }
    }
  }
  LogRecord(logging::warning) << "Iteration limit achieves, result may not be optimal.";
  return simplex.at(best);
}

SearchVector packCoefficients(PidFitTarget& target) {
  PidAdvisorSettings& s = target.settings;
  SearchVector x;
  if (s.mode & pid_mode::kP) x.push_back(s.p);
  if (s.mode & pid_mode::kI) x.push_back(s.i);
  if (s.mode & pid_mode::kD) x.push_back(s.d);
  if (s.mode & pid_mode::kDLimit) {
    if (s.dLimitTimeConstant == 0.0) s.dLimitTimeConstant = kDefaultDLimit;
    x.push_back(s.dLimitTimeConstant);
  }
  return x;
}

void unpackCoefficients(std::int64_t mode, const SearchVector& x, double& p, double& i, double& d, double& dLimit) {
  std::size_t k = 0;
  if (mode & pid_mode::kP) p = coefficientAt(x, k++);
  if (mode & pid_mode::kI) i = coefficientAt(x, k++);
  if (mode & pid_mode::kD) d = coefficientAt(x, k++);
  if (mode & pid_mode::kDLimit) dLimit = coefficientAt(x, k++);
}

double modelFitCost(PidFitTarget& target, const SearchVector& x) {
  PidAdvisorSettings& s = target.settings;
  unpackCoefficients(s.mode, x, s.p, s.i, s.d, s.dLimitTimeConstant);
  const PidLoopModel model = buildLoopModel(target.timing, s);
  const control::TransferFn forward = forwardPath(model, target.wholeLoop);
  const control::TransferFn feedback = feedbackPath(model, target.wholeLoop);
  const double scale = std::max(kMinLoopDelayScale, 100.0 * target.loopDelay);
  const bool keepDeadTime = model.sumTimeConstants > scale && model.settings.effectiveTargetBandwidth < 1.0 / scale;
  const control::TransferFn closed =
      keepDeadTime ? forward.feedback(feedback, -1.0) : control::pade(forward).feedback(control::pade(feedback), -1.0);
  const StepResponse simulated =
      control::tf2ss(closed).integrate(target.fitPoints, target.interruptFlag, target.fitStart, target.fitStop, 0.0);
  const std::size_t m = simulated.size();
  double sum = 0.0;
  for (std::size_t i = 0; i < m; ++i) sum += std::abs(target.targetStep.at(i).second - simulated[i].second);
  return sum / static_cast<double>(m);
}

}  // namespace vantrel
