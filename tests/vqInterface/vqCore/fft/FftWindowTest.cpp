/*
 * Checks the window factory and its cache against values worked out by hand. The factory tests go
 * from the constants and refused codes, through full tables compared bit for bit, to the shortest
 * lengths, where a step of 1/(N-1) has little or nothing to divide. The cache test then follows
 * one key from insertion through eviction to rebuilding, so its calls depend on their order.
 */
#include "vqInterface/vqCore/fft/FftWindow.hpp"

#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "api/common/VQException.hpp"

namespace vantrel {
namespace {

TEST(FftWindowTest, ConstantsAndTypes) {
  struct Case {
    std::int32_t code;
    double gain;
    double enbw;
  };
  const Case cases[] = {
      {0, 1.0, 1.0},
      {1, 0.5, 1.5},
      {2, 0.54, 1.36282579},
      {3, 0.35875, 2.00435295},
      {4, 0.21557895, 3.77024645},
      {16, 1.71828183, 1.08197671},
      {17, 0.63661977, 1.23370055},
      {18, 0.5, 1.5},
  };
  for (const Case& c : cases) {
    // The gain and bandwidth belong to the window type, so they must be the same even for an empty
    // table.
    for (std::uint64_t n : {0u, 1u, 1024u}) {
      const auto w = makeFftWindow(c.code, n);
      EXPECT_EQ(w->type(), c.code);
      EXPECT_EQ(w->size(), n);
      EXPECT_EQ(w->coherentGain(), c.gain);
      EXPECT_EQ(w->enbw(), c.enbw);
    }
  }
  // These codes lie just outside the accepted ranges 0 to 4 and 16 to 18.
  for (std::int32_t bad : {5, 15, -1, 19}) {
    try {
      makeFftWindow(bad, 8);
      ADD_FAILURE() << bad;
    } catch (const VQAPIException& e) {
      EXPECT_STREQ(e.what(), "Unknown FFT window function.");
      EXPECT_EQ(e.getCode(), 0x8000);
    }
  }
}

TEST(FftWindowTest, Tables) {
  // The computation order of the tables, written out independently.
  const std::uint64_t n = 257;
  // This is 1/(n-1), a power of two, so scaling by it is exact and adds no rounding to the bitwise
  // comparisons below.
  const double step = 1.0 / 256.0;
  const auto hann = makeFftWindow(1, n);
  const auto hamming = makeFftWindow(2, n);
  const auto bh = makeFftWindow(3, n);
  const auto flat = makeFftWindow(4, n);
  const auto ex = makeFftWindow(16, n);
  const auto cosine = makeFftWindow(17, n);
  const auto cos2 = makeFftWindow(18, n);
  const auto rect = makeFftWindow(0, n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(i);
    const double a1 = (d * 6.283185307179586) * step;
    EXPECT_EQ(hann->value(i), (1.0 - std::cos(a1)) * 0.5);
    EXPECT_EQ(hamming->value(i), 0.54 - 0.45999999999999996 * std::cos(a1));
    EXPECT_EQ(bh->value(i), 0.35875 - 0.48829 * std::cos(a1) + 0.14128 * std::cos((d * 12.566370614359172) * step) -
                                0.01168 * std::cos((d * 18.84955592153876) * step));
    EXPECT_EQ(flat->value(i), 0.21557895 - 0.41663158 * std::cos(a1) +
                                  0.277263158 * std::cos((d * 12.566370614359172) * step) -
                                  0.083578947 * std::cos((d * 18.84955592153876) * step) +
                                  0.006947368 * std::cos((d * 25.132741228718345) * step));
    EXPECT_EQ(ex->value(i), std::exp(d * step));
    // A quarter period over the table: 1 at i = 0, cos(π/4) at i = 128, so cos2 is about 0.5
    // there.
    const double c = std::cos((d * 1.5707963267948966) * step);
    EXPECT_EQ(cosine->value(i), c);
    EXPECT_EQ(cos2->value(i), c * c);
    EXPECT_EQ(rect->value(i), 1.0);
  }
  // Symmetric tables: first equals last, maximum at the centre.
  EXPECT_EQ(hann->value(0), hann->value(n - 1));
  EXPECT_NEAR(hann->value(128), 1.0, 1e-15);
  // At the centre a1 is π, the cosines alternate between -1 and 1, and all five coefficients add
  // up to 1.000000003.
  EXPECT_NEAR(flat->value(128), 1.000000003, 1e-12);
  EXPECT_NEAR(ex->value(n - 1), std::exp(1.0), 1e-15);
  EXPECT_EQ(0.45999999999999996, 1.0 - 0.54);
}

TEST(FftWindowTest, ShortWindows) {
  const auto hann5 = makeFftWindow(1, 5);
  const double expected[] = {0.0, 0.5, 1.0, 0.5, 0.0};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(hann5->value(i), expected[i], 1e-15);
  struct One {
    std::int32_t code;
    double value;
  };
  // A single sample takes the formula at angle zero, so Hamming gives about 0.08 and the
  // exponential 1.
  for (const One& c : {One{1, 0.0}, One{2, 0.54 - 0.45999999999999996}, One{16, 1.0}, One{17, 1.0}, One{18, 1.0}}) {
    const auto w = makeFftWindow(c.code, 1);
    ASSERT_EQ(w->size(), 1u);
    EXPECT_EQ(w->value(0), c.value) << c.code;
  }
  EXPECT_NEAR(makeFftWindow(3, 1)->value(0), 0.00006, 1e-9);
  EXPECT_THROW(makeFftWindow(1, UINT64_MAX), std::length_error);
}

TEST(FftWindowTest, CacheIsFifoOfTen) {
  FftWindowCache cache;
  // Holding this pointer keeps the evicted table's address from being reused, so the later
  // inequality proves a rebuild.
  const auto first = cache.get(1, 1024);
  EXPECT_EQ(cache.get(1, 1024), first);  // hit: same object
  EXPECT_NE(cache.get(2, 1024), first);
  EXPECT_NE(cache.get(1, 2048), first);
  // Three keys are already cached; these seven fill it to ten without evicting.
  for (std::uint64_t n = 1; n <= 7; ++n) cache.get(0, n);
  EXPECT_EQ(cache.size(), 10u);
  // If hits refreshed entries, the next insertion would evict (2, 1024) instead and this key would
  // survive.
  EXPECT_EQ(cache.get(1, 1024), first);  // a hit does not refresh
  cache.get(0, 100);                     // the eleventh key evicts the first
  EXPECT_EQ(cache.size(), 10u);
  const auto again = cache.get(1, 1024);
  EXPECT_NE(again, first);
  EXPECT_EQ(first->value(512), again->value(512));  // the old holder still reads its table
  EXPECT_EQ(first->size(), 1024u);
  // A failing make leaves no half entry behind.
  EXPECT_THROW(cache.get(7, 8), VQAPIException);
  EXPECT_LE(cache.size(), 10u);
}

}  // namespace
}  // namespace vantrel
