#include "vqInterface/vqCore/fft/FftWrappers.hpp"

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/common/VQException.hpp"

namespace vantrel {
namespace {

std::vector<std::complex<double>> naiveDft(const std::vector<std::complex<double>>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t j = 0; j < n; ++j) out[k] += x[j] * std::polar(1.0, -2.0 * M_PI * double(j * k) / double(n));
  }
  return out;
}

TEST(FftWrappersTest, ComplexDoubleMatchesTheDefinition) {
  ComplexToComplexDoubleFft fft;
  EXPECT_FALSE(fft.hasPlan());
  fft.execute();  // nothing asked for yet: nothing to do
  for (std::uint64_t n : {1u, 7u, 16u}) {
    fft.resize(n);
    ASSERT_TRUE(fft.hasPlan());
    EXPECT_EQ(fft.length(), n);
    std::vector<std::complex<double>> x;
    for (std::uint64_t i = 0; i < n; ++i) {
      x.emplace_back(std::sin(0.3 * i), std::cos(1.1 * i));
      fft.setInput(i, x.back().real(), x.back().imag());
    }
    fft.execute();
    const auto expected = naiveDft(x);
    for (std::uint64_t k = 0; k < n; ++k) EXPECT_LT(std::abs(fft.output()[k] - expected[k]), 1e-12);
  }
}

TEST(FftWrappersTest, RealDoubleBinsAndResizeKeepsInputs) {
  RealToComplexDoubleFft fft;
  fft.resize(8);
  EXPECT_EQ(fft.output().size(), 5u);
  for (int i = 0; i < 8; ++i) fft.setInput(i, i + 1.0);
  fft.resize(8);  // same length: plan and inputs stay
  EXPECT_EQ(fft.input()[7], 8.0);
  fft.execute();
  EXPECT_DOUBLE_EQ(fft.output()[0].real(), 36.0);
  EXPECT_DOUBLE_EQ(fft.output()[4].real(), -4.0);  // alternating sum
  fft.resize(12);
  ASSERT_EQ(fft.input().size(), 12u);
  EXPECT_EQ(fft.input()[7], 8.0);
  EXPECT_EQ(fft.input()[8], 0.0);
  fft.resize(7);
  EXPECT_EQ(fft.output().size(), 4u);
  EXPECT_EQ(fft.input()[6], 7.0);
  fft.resize(0);
  EXPECT_FALSE(fft.hasPlan());
  fft.execute();
}

TEST(FftWrappersTest, FloatMagnitudes) {
  ComplexToComplexFloatFft c;
  c.resize(4);
  c.setInput(0, 1.0f, 0.0f);  // impulse: every bin 1
  c.execute();
  for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(c.magnitude(k), 1.0f);
  RealToComplexFloatFft r;
  r.resize(8);
  for (int i = 0; i < 8; ++i) r.setInput(i, 1.0f);  // DC only
  r.execute();
  EXPECT_FLOAT_EQ(r.oneSidedMagnitude(0), 8.0f);
  for (int i = 0; i < 8; ++i) r.setInput(i, (i % 2) ? -1.0f : 1.0f);  // Nyquist only
  r.execute();
  EXPECT_FLOAT_EQ(r.oneSidedMagnitude(4), 16.0f);  // the last bin is doubled too
  EXPECT_FLOAT_EQ(r.oneSidedMagnitude(0), 0.0f);
}

TEST(FftWrappersTest, FloatMagnitudeHasTheBitsOfTheLibrarysAbs) {
  // Edges (zero, subnormal, huge enough to overflow, infinities, NaN) and a
  // spread of ordinary values with neighbouring exponents, where a rounding
  // difference would show.
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float big = std::numeric_limits<float>::max();
  const float tiny = std::numeric_limits<float>::denorm_min();
  std::vector<std::complex<float>> values = {
      {0.0f, 0.0f}, {-0.0f, 0.0f}, {3.0f, 4.0f}, {tiny, tiny}, {big, big},   {big, 1.0f},
      {inf, nan},   {nan, -inf},   {nan, 1.0f},  {1.0f, nan},  {-inf, 2.0f}, {1e-30f, 1e30f},
  };
  std::uint32_t seed = 7;
  for (int i = 0; i < 200000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const float re = std::ldexp(static_cast<float>(seed >> 8) / 16777216.0f, static_cast<int>(seed % 61) - 30);
    seed = seed * 1664525u + 1013904223u;
    const float im = std::ldexp(static_cast<float>(seed >> 8) / 16777216.0f, static_cast<int>(seed % 61) - 30);
    values.emplace_back((seed & 1) != 0 ? -re : re, im);
  }
  // The block form gives the bits of the scalar one on every value, odd
  // counts included, and reports a non-finite magnitude only where one is.
  for (const std::size_t first : {std::size_t{0}, std::size_t{12}}) {
    const std::size_t n = values.size() - first - 1;  // odd: the tail takes the scalar path
    std::vector<float> block(n);
    const bool finite = fastFloatMagnitudes(values.data() + first, block.data(), n);
    EXPECT_EQ(finite, first == 12);  // the first 12 hold the infinite and NaN edges
    for (std::size_t j = 0; j < n; ++j) {
      const float scalar = fastFloatMagnitude(values[first + j]);
      ASSERT_TRUE(std::memcmp(&block[j], &scalar, sizeof scalar) == 0 || (std::isnan(scalar) && std::isnan(block[j])))
          << "bin " << first + j << ": " << block[j] << " instead of " << scalar;
    }
  }
  for (const std::complex<float>& z : values) {
    const float expected = std::abs(z);
    const float got = floatMagnitude(z);
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got)) << z.real() << " " << z.imag();
    } else {
      EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
          << z.real() << " " << z.imag() << ": " << got << " instead of " << expected;
    }
  }
}

TEST(FftWrappersTest, LengthsFftwCannotTakeAreRefused) {
  ComplexToComplexDoubleFft fft;
  fft.resize(4);
  EXPECT_THROW(fft.resize(kMaxFftLength + 1), VQException);
  EXPECT_TRUE(fft.hasPlan());  // nothing changed
  EXPECT_EQ(fft.length(), 4u);
  RealToComplexFloatFft f;
  EXPECT_THROW(f.resize(std::uint64_t{1} << 40), VQException);
  EXPECT_FALSE(f.hasPlan());
}

// A transform whose planner gives no plan, as FFTW does when it cannot plan.
class NoPlanFft final : public FftwPlan<fftw_plan> {
 public:
  ~NoPlanFft() { releasePlan(); }

 private:
  fftw_plan makePlan(std::uint64_t m) override {
    length_ = m;
    return nullptr;
  }
  std::uint64_t inputLength() const noexcept override { return length_; }
  std::uint64_t length_ = 0;
};

TEST(FftWrappersTest, NoPlanRaisesInsteadOfLeavingStaleOutput) {
  NoPlanFft fft;
  EXPECT_THROW(fft.resize(8), VQException);
  EXPECT_FALSE(fft.hasPlan());
  EXPECT_EQ(fft.length(), 0u);
  EXPECT_THROW(fft.execute(), VQException);  // the spectrum is not computed: say so
  fft.resize(0);
  fft.execute();  // an empty transform is nothing to do
}

TEST(FftWrappersTest, ParallelPlanning) {
  // Planning from several threads goes through the planner mutexes.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int k = 0; k < 20; ++k) {
        RealToComplexDoubleFft d;
        d.resize(64 + t + k);
        ComplexToComplexFloatFft f;
        f.resize(32 + t + k);
        d.execute();
        f.execute();
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(FftWrappersTest, PowersOfTwo) {
  const std::pair<std::uint64_t, std::uint64_t> floors[] = {
      {0, 0}, {1, 1}, {1000, 512}, {1024, 1024}, {(1u << 24) + 1, 1u << 24}, {std::uint64_t{1} << 40, 1u << 24}};
  for (const auto& [n, p] : floors) EXPECT_EQ(floorPowerOfTwo(n), p) << n;
  EXPECT_EQ(halfFloorPowerOfTwo(1), 0u);
  EXPECT_EQ(halfFloorPowerOfTwo(1000), 256u);
  EXPECT_EQ(halfFloorPowerOfTwo(std::uint64_t{1} << 30), 1u << 23);
}

TEST(FftWrappersTest, FilterResponse) {
  DemodulatorFilterResponse r;
  r.update(1, 4, 1.0 / (2.0 * M_PI), 1.0);
  ASSERT_EQ(r.values().size(), 4u);
  EXPECT_EQ(r.at(0), 1.0);
  EXPECT_NEAR(r.at(1), 1.0 / std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(r.at(3), 1.0 / std::sqrt(10.0), 1e-15);
  EXPECT_EQ(r.computations(), 1u);
  r.update(1, 4, 1.0 / (2.0 * M_PI), 1.0);  // unchanged: no recomputation
  EXPECT_EQ(r.computations(), 1u);
  r.update(2, 4, 1.0 / (2.0 * M_PI), 1.0);
  EXPECT_NEAR(r.at(1), 0.5, 1e-15);
  r.update(2, 4, 1.0 / (2.0 * M_PI), 2.0);  // bin width alone changes the table
  EXPECT_NEAR(r.at(1), 1.0 / 5.0, 1e-15);
  EXPECT_EQ(r.computations(), 3u);
}

}  // namespace
}  // namespace vantrel
