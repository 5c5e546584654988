/*
 * Checks the arithmetic of a demodulator filter that is built from its order alone and then asked
 * for bandwidths, time constants and settling factors. The tests share no state: each builds its
 * filters, calls them and compares the results with table values or a closed formula. Orders 0 to
 * 8 give results, while a larger order constructs normally and throws on the query, so a caller
 * meets the error at first use.
 */
#include "modules/common/math/DemodulatorFilter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "api/common/VQException.hpp"

namespace vantrel {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

TEST(DemodulatorFilterTest, FactorTablesByOrder) {
  const double f3dB[] = {1.0,
                         0.643594252905583,
                         0.509824528533959,
                         0.434979442046082,
                         0.385614256734674,
                         0.349945779099238,
                         0.322629065141088,
                         0.300845030979835};
  const double fNep[] = {1.570796326794897, 0.785398163397448, 0.589048622548086, 0.490873852123405,
                         0.429512264413489, 0.386562922927733, 0.354349660176354, 0.329039104803442};
  for (std::uint64_t order = 1; order <= 8; ++order) {
    const DemodulatorFilter filter(order);
    EXPECT_EQ(filter.bandwidth3dBFactor(), f3dB[order - 1]) << order;
    // The 3 dB factor is sqrt(2^(1/n) - 1).
    EXPECT_NEAR(filter.bandwidth3dBFactor(), std::sqrt(std::pow(2.0, 1.0 / order) - 1.0), 1e-14) << order;
    // The division by 2 pi belongs to both conversions: order 1 at a time constant of 1 gives
    // 1.5708 / 6.2832 = 0.25.
    EXPECT_DOUBLE_EQ(filter.tcToBandwidthNep(1.0), fNep[order - 1] / kTwoPi) << order;
    EXPECT_DOUBLE_EQ(filter.bandwidthNepToTc(2.0), fNep[order - 1] / (kTwoPi * 2.0)) << order;
  }
}

TEST(DemodulatorFilterTest, ConversionsShareOneFormulaAndFloorTheirArgument) {
  const DemodulatorFilter fourth(4);
  EXPECT_DOUBLE_EQ(fourth.tcToBandwidth3dB(1e-3), 0.434979442046082 / (kTwoPi * 1e-3));
  EXPECT_DOUBLE_EQ(fourth.bandwidth3dBToTc(1e-3), fourth.tcToBandwidth3dB(1e-3));
  // A time constant of zero or below is replaced by 1e-15, which keeps the result finite and
  // positive; without the floor, 0.0 would divide by zero and -1.0 would give a negative
  // bandwidth.
  EXPECT_DOUBLE_EQ(fourth.tcToBandwidth3dB(0.0), 0.434979442046082 / (kTwoPi * 1e-15));
  EXPECT_DOUBLE_EQ(fourth.tcToBandwidth3dB(-1.0), fourth.tcToBandwidth3dB(0.0));
  EXPECT_DOUBLE_EQ(fourth.bandwidth3dBToNep(100.0), 100.0 * 0.490873852123405 / 0.434979442046082);
  EXPECT_EQ(fourth.bandwidth3dBToNep(0.0), 0.0);
  EXPECT_DOUBLE_EQ(DemodulatorFilter(1).bandwidth3dBToNep(10.0), 10.0 * std::numbers::pi / 2.0);
}

TEST(DemodulatorFilterTest, OrderZeroIsOneStageWithFactorOne) {
  const DemodulatorFilter zero(0);
  EXPECT_EQ(zero.bandwidth3dBFactor(), 1.0);
  // The factor of order 0 is 1, not the pi / 2 of order 1: at 0.5 that makes 0.318 here against
  // 0.5 on the next line, though the settling factors of both orders agree.
  EXPECT_DOUBLE_EQ(zero.tcToBandwidthNep(0.5), 1.0 / (kTwoPi * 0.5));
  EXPECT_DOUBLE_EQ(DemodulatorFilter(1).tcToBandwidthNep(0.5), 1.0 / (4.0 * 0.5));
  for (double inaccuracy : {0.5, 1e-3, 1e-9}) {
    EXPECT_EQ(zero.settlingTimeFactor(inaccuracy), DemodulatorFilter(1).settlingTimeFactor(inaccuracy));
  }
}

TEST(DemodulatorFilterTest, OrdersAboveEightAreRefused) {
  const DemodulatorFilter nine(9);
  const auto expectRefusal = [](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const VQAPIException& e) {
      EXPECT_STREQ(e.what(), "Illegal order for demodulator.");
      EXPECT_EQ(e.getCode(), 0x8000);
    }
  };
  expectRefusal([&] { nine.bandwidth3dBFactor(); });
  expectRefusal([&] { nine.tcToBandwidth3dB(1.0); });
  expectRefusal([&] { nine.bandwidth3dBToTc(1.0); });
  expectRefusal([&] { nine.tcToBandwidthNep(1.0); });
  expectRefusal([&] { nine.bandwidthNepToTc(1.0); });
  expectRefusal([&] { nine.bandwidth3dBToNep(1.0); });
  expectRefusal([&] { nine.settlingTimeFactor(0.01); });
  // An order that was negative before it became unsigned.
  expectRefusal([&] { DemodulatorFilter(static_cast<std::uint64_t>(-1)).settlingTimeFactor(0.01); });
}

TEST(DemodulatorFilterTest, SettlingInterpolatesInLogInaccuracyAndHoldsAtTheEnds) {
  // With L = -ln(inaccuracy), 0.001 gives L = 6.908, which lies between table points; exp(-4)
  // below lands on one.
  EXPECT_NEAR(DemodulatorFilter(2).settlingTimeFactor(0.001), 9.2104, 5e-5);
  EXPECT_NEAR(DemodulatorFilter(3).settlingTimeFactor(std::exp(-4.0)), 7.631, 1e-12);
  EXPECT_EQ(DemodulatorFilter(3).settlingTimeFactor(0.01831563888873418), 7.631);  // L == 4 exactly in doubles
  EXPECT_EQ(DemodulatorFilter(4).settlingTimeFactor(1.0), 3.182);
  EXPECT_EQ(DemodulatorFilter(4).settlingTimeFactor(2.0), 3.182);
  // 1e-20 gives L = 46.05 and 0.0 gives infinity; both hold the last entry, just as L = 0 and L =
  // -0.693 above hold the first.
  EXPECT_EQ(DemodulatorFilter(4).settlingTimeFactor(1e-20), 39.31);
  EXPECT_EQ(DemodulatorFilter(4).settlingTimeFactor(0.0), 39.31);
  EXPECT_NEAR(DemodulatorFilter(8).settlingTimeFactor(std::exp(-30.0)), 48.85, 1e-12);
  EXPECT_NEAR(DemodulatorFilter(1).settlingTimeFactor(std::exp(-12.0)), 12.0, 1e-12);
  // Not a number: a table entry, never a read outside the table.
  EXPECT_EQ(DemodulatorFilter(5).settlingTimeFactor(std::numeric_limits<double>::quiet_NaN()), 4.114);
}

}  // namespace
}  // namespace vantrel
