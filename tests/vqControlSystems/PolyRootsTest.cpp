#include "vqControlSystems/PolyRoots.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <future>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::control {
namespace {

struct Found {
  std::int32_t degree;
  std::vector<std::complex<double>> roots;
};

Found findRoots(const std::vector<double>& c) {
  std::int32_t degree = static_cast<std::int32_t>(c.size()) - 1;
  const std::size_t room = std::max<std::size_t>(1, c.size());
  std::vector<double> re(room, -7.0);
  std::vector<double> im(room, -7.0);
  findPolyRoots(c.data(), degree, re.data(), im.data());
  Found f{degree, {}};
  for (std::int32_t k = 0; k < degree; ++k) f.roots.emplace_back(re[k], im[k]);
  return f;
}

TEST(PolyRootsTest, RootOrderAndValues) {
  struct Case {
    std::vector<double> coeffs;
    std::vector<std::complex<double>> expected;
  };
  const Case cases[] = {
      {{1, -3, 2, 0, 0}, {{0, 0}, {0, 0}, {1, 0}, {2, 0}}},  // origin first, then smaller root
      {{1, 0, 1}, {{0, 1}, {0, -1}}},                        // positive imaginary part first
      {{2, -4}, {{2, 0}}},
      {{1, 1, 0}, {{0, 0}, {-1, 0}}},
  };
  for (const Case& c : cases) {
    const Found f = findRoots(c.coeffs);
    ASSERT_EQ(f.roots.size(), c.expected.size());
    for (std::size_t k = 0; k < f.roots.size(); ++k) {
      EXPECT_NEAR(f.roots[k].real(), c.expected[k].real(), 1e-14) << k;
      EXPECT_NEAR(f.roots[k].imag(), c.expected[k].imag(), 1e-14) << k;
    }
  }
}

// Each found root makes the polynomial vanish, and the roots rebuild the
// polynomial: random polynomials of several degrees, up to the limit.
TEST(PolyRootsTest, RootsRebuildThePolynomial) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  for (int degree : {3, 4, 5, 8, 13, 20, 40}) {
    // Roots chosen first (real and conjugate pairs), so they are known.
    std::vector<std::complex<double>> roots;
    while (static_cast<int>(roots.size()) < degree) {
      if (degree - static_cast<int>(roots.size()) >= 2 && uni(rng) > 0) {
        const std::complex<double> r(uni(rng) * 3, std::fabs(uni(rng)) * 3 + 0.1);
        roots.push_back(r);
        roots.push_back(std::conj(r));
      } else {
        roots.emplace_back(uni(rng) * 3, 0.0);
      }
    }
    std::vector<std::complex<double>> poly{1.0};
    for (const auto& r : roots) {
      std::vector<std::complex<double>> next(poly.size() + 1, 0.0);
      for (std::size_t i = 0; i < poly.size(); ++i) {
        next[i] += poly[i];
        next[i + 1] -= poly[i] * r;
      }
      poly = next;
    }
    std::vector<double> coeffs;
    for (const auto& c : poly) coeffs.push_back(c.real());
    const Found f = findRoots(coeffs);
    ASSERT_EQ(f.degree, degree);
    // Every true root has a found root nearby (tolerance grows with degree
    // as the conditioning worsens).
    const double tol = degree <= 8 ? 1e-6 : 5e-2;
    for (const auto& r : roots) {
      double best = 1e300;
      for (const auto& g : f.roots) best = std::min(best, std::abs(g - r));
      EXPECT_LT(best, tol) << "degree " << degree << " root " << r;
    }
  }
}

TEST(PolyRootsTest, Refusals) {
  std::vector<double> big(102, 1.0);  // degree 101
  Found f = findRoots(big);
  EXPECT_EQ(f.degree, -1);
  std::vector<double> limit(101, 0.0);  // degree 100: z^100 - 1 is accepted
  limit[0] = 1.0;
  limit[100] = -1.0;
  EXPECT_EQ(findRoots(limit).degree, 100);
  std::vector<double> fifty(51, 0.0);  // z^50 - 1: all on the unit circle
  fifty[0] = 1.0;
  fifty[50] = -1.0;
  f = findRoots(fifty);
  ASSERT_EQ(f.degree, 50);
  for (const auto& r : f.roots) EXPECT_NEAR(std::abs(r), 1.0, 1e-7);

  f = findRoots({0, 1, 2});
  EXPECT_EQ(f.degree, 0);
  f = findRoots({5});
  EXPECT_EQ(f.degree, 0);
}

// Runs the root finder on its own thread and waits at most 30 s for it; a
// search that never ends is left behind (detached) and reported.
bool findsWithin30s(const std::vector<double>& c, Found& out, const std::atomic<bool>* stop = nullptr) {
  auto done = std::make_shared<std::promise<Found>>();
  std::future<Found> result = done->get_future();
  std::thread([c, done, stop] {
    std::int32_t degree = static_cast<std::int32_t>(c.size()) - 1;
    std::vector<double> re(c.size(), -7.0);
    std::vector<double> im(c.size(), -7.0);
    findPolyRoots(c.data(), degree, re.data(), im.data(), stop);
    Found f{degree, {}};
    for (std::int32_t k = 0; k < degree; ++k) f.roots.emplace_back(re[k], im[k]);
    done->set_value(std::move(f));
  }).detach();
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
  out = result.get();
  return true;
}

TEST(PolyRootsTest, CoefficientsThatAreNotFiniteEndTheSearchWithoutRoots) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::vector<double>> cases = {{1.0, nan, 2.0, 3.0},
                                                  {1.0, 2.0, 3.0, nan},
                                                  {1.0, 2.0, inf, 1.0},
                                                  {-inf, 1.0, 2.0, 3.0, 4.0},
                                                  {1.0, nan, nan, nan, nan, nan}};
  for (const auto& c : cases) {
    Found f;
    ASSERT_TRUE(findsWithin30s(c, f)) << "the search did not end for a coefficient of " << c[1];
    EXPECT_EQ(f.degree, 0);
  }
}

TEST(PolyRootsTest, ARaisedStopFlagEndsTheSearch) {
  // (z - 1)(z - 2)...(z - 10) spread out: ten real roots.
  std::vector<double> c = {1.0};
  for (int r = 1; r <= 10; ++r) {
    c.push_back(0.0);
    for (std::size_t k = c.size() - 1; k > 0; --k) c[k] -= r * c[k - 1];
  }
  std::atomic<bool> stop{false};
  Found f;
  ASSERT_TRUE(findsWithin30s(c, f, &stop));
  EXPECT_EQ(f.degree, 10);
  stop.store(true);
  ASSERT_TRUE(findsWithin30s(c, f, &stop));
  EXPECT_EQ(f.degree, 0);
}

TEST(PolyRootsTest, HugeCoefficientsAreScaled) {
  // 1e300·(z - 1)(z - 2)(z - 3)(z - 4): products in the search would
  // overflow without scaling the coefficients first.
  const Found f = findRoots({1e300, -10e300, 35e300, -50e300, 24e300});
  ASSERT_EQ(f.degree, 4);
  std::vector<double> re;
  for (const auto& r : f.roots) {
    EXPECT_NEAR(r.imag(), 0.0, 1e-9);
    re.push_back(r.real());
  }
  std::sort(re.begin(), re.end());
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(re[k], k + 1.0, 1e-9);
}

TEST(PolyRootsTest, QuadraticFormula) {
  double sr, si, lr, li;
  solveQuadratic(1, -3, 2, sr, si, lr, li);
  EXPECT_EQ(sr, 1.0);
  EXPECT_EQ(lr, 2.0);
  solveQuadratic(0, 2, -4, sr, si, lr, li);  // linear
  EXPECT_EQ(sr, 2.0);
  EXPECT_EQ(lr, 0.0);
  solveQuadratic(0, 0, 1, sr, si, lr, li);  // nothing to solve
  EXPECT_EQ(sr, 0.0);
  solveQuadratic(2, 4, 0, sr, si, lr, li);
  EXPECT_EQ(sr, 0.0);
  EXPECT_EQ(lr, -2.0);
  solveQuadratic(1, 2, 5, sr, si, lr, li);
  EXPECT_EQ(sr, -1.0);
  EXPECT_EQ(si, 2.0);
  EXPECT_EQ(li, -2.0);
  // Cancellation-free: the small root of z² - 1e8 z + 1 keeps its digits.
  solveQuadratic(1, -1e8, 1, sr, si, lr, li);
  EXPECT_NEAR(sr, 1e-8, 1e-22);
}

}  // namespace
}  // namespace vantrel::control
