/*
 * Pins how a double becomes a 64-bit integer: truncated toward zero, clamped at both limits, NaN
 * as 0. It also checks that the clock counts seconds since 1970.
 */
#include <gtest/gtest.h>

#include <limits>

#include "vqInterface/vqCore/session/StringOrder.hpp"

namespace vantrel {
namespace {

TEST(SmallConversions, TruncationAndClock) {
  EXPECT_EQ(doubleToInt64(-2.7), -2);
  EXPECT_EQ(doubleToInt64(2.7), 2);
  EXPECT_EQ(doubleToInt64(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(doubleToInt64(-1e300), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(doubleToInt64(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_GT(systemTimeSeconds(), 1600000000u);  // after September 2020
}

}  // namespace
}  // namespace vantrel
