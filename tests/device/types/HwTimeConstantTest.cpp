#include "device/types/HwTimeConstant.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "api/common/VQException.hpp"

namespace vantrel {
namespace {

TEST(HwTimeConstantTest, RegisterValuesOfTheVrxFamily) {
  const HwTimeConstant tc(2);
  struct Case {
    double seconds;
    std::uint32_t reg;
    double realised;
    double tolerance;
  };
  const Case cases[] = {
      {1.0, 0x4C, 1.00467, 1e-5},       {0.1, 0x2FC, 0.09994, 1e-5},      {0.01, 0x20002, 0.00932, 1e-5},
      {0.001, 0x20013, 0.000981, 1e-6}, {1e-9, 0x3FFFF, 1.026e-7, 1e-10}, {1000.0, 1, 76.35, 0.01},
  };
  for (const auto& c : cases) {
    const std::uint32_t reg = tc.toRegister(c.seconds);
    EXPECT_EQ(reg, c.reg) << c.seconds;
    EXPECT_NEAR(tc.fromRegister(reg), c.realised, c.tolerance) << c.seconds;
  }
}

TEST(HwTimeConstantTest, RegisterValuesOfTheTq2Family) {
  const HwTimeConstant tc(1);
  EXPECT_EQ(tc.toRegister(1.0), 0x247u);
  EXPECT_NEAR(tc.fromRegister(0x247), 0.99981, 1e-5);
  EXPECT_EQ(tc.toRegister(0.1), 0x20002u);
  EXPECT_NEAR(tc.fromRegister(0x20002), 0.07115, 1e-5);
}

TEST(HwTimeConstantTest, ClampsToTheRangeOfEveryFamily) {
  const struct {
    std::uint32_t family;
    double min, max;
  } families[] = {
      {1, 7.83e-7, 582.89}, {2, 1.026e-7, 76.35}, {4, 3.37e-7, 250.54}, {8, 1.026e-7, 76.35}, {16, 3.08e-8, 22.91}};
  for (const auto& f : families) {
    const HwTimeConstant tc(f.family);
    EXPECT_NEAR(tc.minTimeConstant(), f.min, f.min * 2e-3) << f.family;
    EXPECT_NEAR(tc.maxTimeConstant(), f.max, f.max * 2e-3) << f.family;
    EXPECT_EQ(tc.toRegister(0.0), 0x3FFFFu) << f.family;
    EXPECT_EQ(tc.toRegister(-1.0), 0x3FFFFu) << f.family;
    EXPECT_EQ(tc.toRegister(NAN), 0x3FFFFu) << f.family;
    EXPECT_EQ(tc.toRegister(1e9), 1u) << f.family;
    EXPECT_EQ(tc.toRegister(INFINITY), 1u) << f.family;
    EXPECT_NEAR(tc.fromRegister(0x3FFFF), tc.minTimeConstant(), tc.minTimeConstant() * 1e-9);
    EXPECT_NEAR(tc.fromRegister(1), tc.maxTimeConstant(), tc.maxTimeConstant() * 1e-9);
  }
}

TEST(HwTimeConstantTest, CoarseCountOneBecomesFineValue) {
  const HwTimeConstant tc(2);
  EXPECT_EQ(tc.toRegister(tc.fineThreshold() * 0.9999), 0x1001u);
  EXPECT_NEAR(tc.fromRegister(0x1001), tc.fineThreshold(), tc.fineThreshold() * 1e-9);
  EXPECT_FALSE(std::isfinite(tc.fromRegister(0)));
  EXPECT_FALSE(std::isfinite(tc.fromRegister(0x20000)));
}

TEST(HwTimeConstantTest, RoundTripIsNearest) {
  const HwTimeConstant tc(16);
  for (double t = 1e-7; t < 20.0; t *= 1.7) {
    const std::uint32_t reg = tc.toRegister(t);
    EXPECT_NE(reg & 0x1FFFF, 0u);
    if (reg == 0x1001) continue;  // the special value between the resolutions
    const double realised = tc.fromRegister(reg);
    // Neither neighbour of the chosen count in its resolution is nearer.
    for (int d : {-1, 1}) {
      const std::uint32_t count = (reg & 0x1FFFF) + d;
      if (count == 0 || count >= 0x1FFFF) continue;
      const double other = tc.fromRegister((reg & 0x20000) | count);
      EXPECT_LE(std::fabs(realised - t), std::fabs(other - t) * (1 + 1e-12)) << t;
    }
  }
}

TEST(HwTimeConstantTest, UnknownFamilies) {
  for (std::uint32_t family : {0u, 3u, 32u, 64u, 128u, 256u, 512u}) {
    try {
      HwTimeConstant tc(family);
      ADD_FAILURE() << family;
    } catch (const VQAPIException& e) {
      EXPECT_EQ(std::string(e.what()), "Unknown device family.");
    }
  }
}

}  // namespace
}  // namespace vantrel
