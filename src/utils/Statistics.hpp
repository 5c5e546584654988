// One-pass statistics and small numeric predicates used by the sample
// statistics, the sweeper's settling and averaging, and the echo test.
#pragma once

#include <cstdint>
#include <random>

namespace vantrel {

// Welford accumulator of mean and spread; zero-initialised means empty.
class RunningStatistics {
 public:
  RunningStatistics() = default;

  void reset() noexcept { *this = RunningStatistics(); }
  // Inline: the data acquisition grid adds one value per cell and sample.
  void add(double x) noexcept {
    ++count_;
    const double delta = x - mean_;
    mean_ += delta / static_cast<double>(count_);
    m2_ += (x - mean_) * delta;
    sumOfSquares_ += x * x;
  }

  std::uint64_t count() const noexcept { return count_; }
  double mean() const noexcept;                // NaN when empty
  double stddev() const noexcept;              // sample standard deviation; NaN below two values
  double populationVariance() const noexcept;  // mean squared deviation; NaN when empty
  double meanSquare() const noexcept;          // mean of the squares; NaN when empty

 private:
  std::uint64_t count_ = 0;
  double mean_ = 0.0;
  double m2_ = 0.0;
  double sumOfSquares_ = 0.0;
};

double computeR(double x, double y);
double computeTheta(double x, double y);

// Exact equality (NaN never equals, 0 equals -0): the value-changed test.
bool floatEqual(float a, float b);
bool doubleEqual(double a, double b);

// Equal within one machine epsilon of relative difference.
bool almostEqual(double a, double b);

// Seeds the engine from the monotonic clock.
void seedRandomEngine(std::mt19937_64& engine);

}  // namespace vantrel
