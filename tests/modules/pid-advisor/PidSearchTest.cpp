// The simplex search and the model fit cost of the PID advisor.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "api/common/VQException.hpp"
#include "modules/pid-advisor/PidCoefficientSearch.hpp"

namespace vantrel {
namespace {

double rosenbrock(const SearchVector& x) { return 100.0 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1.0 - x[0], 2); }

TEST(SimplexSearchTest, FindsMinimumAndBuildsStartSimplex) {
  std::vector<SearchVector> simplex;
  int evaluations = 0;
  std::vector<SearchVector> firstVertices;
  const SearchVector best = simplexMinimize(
      {-1.2, 1.0},
      [&](const SearchVector& x) {
        if (evaluations++ < 3) firstVertices.push_back(x);
        return rosenbrock(x);
      },
      simplex, kSimplexMaxIterations, {}, kSimplexTolerance);
  EXPECT_NEAR(best[0], 1.0, 1e-4);
  EXPECT_NEAR(best[1], 1.0, 1e-4);
  ASSERT_EQ(firstVertices.size(), 3u);
  EXPECT_EQ(firstVertices[0], SearchVector({-1.26, 1.0}));
  EXPECT_EQ(firstVertices[1], SearchVector({-1.2, 1.05}));
  EXPECT_EQ(firstVertices[2], SearchVector({-1.2, 1.0}));
  EXPECT_EQ(simplex.size(), 3u);
}

TEST(SimplexSearchTest, EdgeStarts) {
  std::vector<SearchVector> simplex;
  // A zero coordinate never moves.
  const SearchVector fixed = simplexMinimize(
      {2.0, 0.0}, [](const SearchVector& x) { return std::pow(x[0] - 1.0, 2) + std::pow(x[1] - 5.0, 2); }, simplex,
      kSimplexMaxIterations, {}, kSimplexTolerance);
  EXPECT_NEAR(fixed[0], 1.0, 1e-4);
  EXPECT_EQ(fixed[1], 0.0);

  // No iteration: the first perturbed vertex.
  simplex.clear();
  const SearchVector none = simplexMinimize(
      {1.0, 1e5}, [](const SearchVector&) { return 0.0; }, simplex, 0, {}, kSimplexTolerance);
  EXPECT_EQ(none, SearchVector({1.05, 1e5}));

  // All zeros: converged at once.
  simplex.clear();
  int calls = 0;
  const SearchVector zero = simplexMinimize(
      {0.0, 0.0},
      [&](const SearchVector&) {
        ++calls;
        return 1.0;
      },
      simplex, kSimplexMaxIterations, {}, kSimplexTolerance);
  EXPECT_EQ(zero, SearchVector({0.0, 0.0}));
  EXPECT_EQ(calls, 3);
}

TEST(SimplexSearchTest, ProgressStartsAtZeroAndNeverExceedsOne) {
  std::vector<SearchVector> simplex;
  std::vector<double> reports;
  simplexMinimize(
      {3.0}, [](const SearchVector& x) { return (x[0] - 1.0) * (x[0] - 1.0); }, simplex, kSimplexMaxIterations,
      [&](double p) { reports.push_back(p); }, kSimplexTolerance);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), 0.0);
  for (double p : reports) EXPECT_LE(p, 1.0);
  EXPECT_GT(reports.back(), 0.5);
}

TEST(SimplexSearchTest, ANonFiniteStartEndsTheSearchAtOnce) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const SearchVector& x0 : {SearchVector{nan, 1.0}, SearchVector{1.0, inf}, SearchVector{-inf, nan}}) {
    std::vector<SearchVector> simplex;
    std::uint64_t calls = 0;
    simplexMinimize(
        x0,
        [&](const SearchVector& x) {
          ++calls;
          return x[0] * x[0] + x[1] * x[1];
        },
        simplex, kSimplexMaxIterations, {}, kSimplexTolerance);
    // One round over the vertices and the reflection: not the iteration limit's worth.
    EXPECT_LE(calls, 10u) << x0[0] << " " << x0[1];
  }
}

TEST(SimplexSearchTest, CostFailureEndsSearch) {
  std::vector<SearchVector> simplex;
  EXPECT_THROW(simplexMinimize(
                   {1.0}, [](const SearchVector&) -> double { throw VQInterruptException(); }, simplex, 10, {},
                   kSimplexTolerance),
               VQInterruptException);
}

class ModelFitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timing.setDeviceType("VRXDT");
    settings.dutSource = 1;
    settings.dutBandwidth = 100.0;
    settings.targetBandwidth = 100.0;
  }
  PidDeviceRecord timing;
  PidAdvisorSettings settings;
};

TEST_F(ModelFitTest, PackingOrderAndShortVector) {
  settings.mode = 8;
  PidFitTarget target = buildFitTarget(timing, settings, nullptr, true);
  EXPECT_EQ(packCoefficients(target), SearchVector({1e-4}));
  EXPECT_EQ(target.settings.dLimitTimeConstant, 1e-4);
  target.settings.mode = 3;
  EXPECT_EQ(packCoefficients(target), SearchVector({1.0, 100000.0}));
  try {
    modelFitCost(target, {2.0});
    FAIL() << "short vector accepted";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "vector");
  }
}

TEST_F(ModelFitTest, FitImprovesOnInitialGains) {
  PidFitTarget target = buildFitTarget(timing, settings, nullptr, true);
  estimateInitialGains(target);
  const SearchVector x0 = packCoefficients(target);
  PidFitTarget work = target;
  const double start = modelFitCost(work, x0);
  std::vector<SearchVector> simplex;
  const SearchVector best = simplexMinimize(
      x0, [&](const SearchVector& x) { return modelFitCost(work, x); }, simplex, 6, {}, kSimplexTolerance);
  const double end = modelFitCost(work, best);
  EXPECT_TRUE(std::isfinite(start));
  EXPECT_LT(end, start);
}

TEST_F(ModelFitTest, RaisedFlagInterruptsCost) {
  std::atomic<bool> flag{false};
  PidFitTarget target = buildFitTarget(timing, settings, &flag, true);
  flag = true;
  EXPECT_THROW(modelFitCost(target, packCoefficients(target)), VQInterruptException);
}

}  // namespace
}  // namespace vantrel
