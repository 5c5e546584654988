#include "utils/Statistics.hpp"

#include <chrono>
#include <cmath>
#include <limits>

namespace vantrel {

double RunningStatistics::mean() const noexcept {
  return count_ == 0 ? std::numeric_limits<double>::quiet_NaN() : mean_;
}

double RunningStatistics::stddev() const noexcept {
  return count_ < 2 ? std::numeric_limits<double>::quiet_NaN() : std::sqrt(m2_ / static_cast<double>(count_ - 1));
}

double RunningStatistics::populationVariance() const noexcept {
  return count_ == 0 ? std::numeric_limits<double>::quiet_NaN() : m2_ / static_cast<double>(count_);
}

double RunningStatistics::meanSquare() const noexcept {
  return count_ == 0 ? std::numeric_limits<double>::quiet_NaN() : sumOfSquares_ / static_cast<double>(count_);
}

double computeR(double x, double y) { return std::sqrt(x * x + y * y); }
double computeTheta(double x, double y) { return std::atan2(y, x); }

bool floatEqual(float a, float b) { return a == b; }
bool doubleEqual(double a, double b) { return a == b; }

bool almostEqual(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return false;
  if (std::isinf(b)) return std::isinf(a) && std::signbit(a) == std::signbit(b);
  if (std::isinf(a)) return false;
  if (std::signbit(a) != std::signbit(b) && a != 0.0 && b != 0.0) return false;
  constexpr double kMinNormal = std::numeric_limits<double>::min();
  const double A = std::max(std::fabs(a), kMinNormal);
  const double B = std::max(std::fabs(b), kMinNormal);
  const double r = std::max(std::fabs((A - B) / A), std::fabs((A - B) / B));
  return r * 4503599627370496.0 <= 1.0;  // r * 2^52
}

void seedRandomEngine(std::mt19937_64& engine) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // The clock count is never INT64_MIN in practice; guard anyway so abs is defined.
  const std::uint64_t seed = now < 0 ? static_cast<std::uint64_t>(-(now + 1)) + 1 : static_cast<std::uint64_t>(now);
  engine.seed(seed);
}

}  // namespace vantrel
