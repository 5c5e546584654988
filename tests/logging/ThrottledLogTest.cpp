/*
 * Checks how repeated log texts are held back, first on LogThrottle with times passed in by hand,
 * then through ThrottledLogStream with real log files. The throttle remembers when a text was last
 * let through and refuses it until the interval has passed. Passing the time as an argument lets
 * the tests hit interval bounds exactly, without waiting.
 */
#include <gtest/gtest.h>

#include <string>

#include "logging/LogTestSupport.hpp"
#include "logging/ThrottledLog.hpp"

namespace vantrel::logging {
namespace {

using vantrel::testing::LoggingGuard;
using vantrel::testing::readLogLines;
using vantrel::testing::TempDir;

// Times are in nanoseconds while intervals are given in seconds, so a 5 is compared with 5 *
// kSecond.
constexpr std::int64_t kSecond = 1000000000;

TEST(LogThrottle, SameTextIsLetThroughOncePerInterval) {
  LogThrottle throttle;
  const std::int64_t t0 = 1000 * kSecond;
  EXPECT_TRUE(throttle.shouldLog("scope counter jump", 5, t0));
  EXPECT_FALSE(throttle.shouldLog("scope counter jump", 5, t0 + 1));
  EXPECT_FALSE(throttle.shouldLog("scope counter jump", 5, t0 + 5 * kSecond));  // inclusive bound
  EXPECT_TRUE(throttle.shouldLog("scope counter jump", 5, t0 + 5 * kSecond + kSecond / 2));
  // The next interval counts from the last written occurrence.
  EXPECT_FALSE(throttle.shouldLog("scope counter jump", 5, t0 + 10 * kSecond));
  // The last write was at 5.5 s, so the text is held back up to and including 10.5 s; one
  // nanosecond later it passes.
  EXPECT_TRUE(throttle.shouldLog("scope counter jump", 5, t0 + 10 * kSecond + kSecond / 2 + 1));
}

TEST(LogThrottle, DifferentTextsAreIndependentAndExpiredEntriesArePurged) {
  LogThrottle throttle;
  const std::int64_t t0 = 50 * kSecond;
  EXPECT_TRUE(throttle.shouldLog("a", 5, t0));
  EXPECT_TRUE(throttle.shouldLog("b", 5, t0 + 1));
  EXPECT_EQ(throttle.size(), 2u);
  EXPECT_TRUE(throttle.shouldLog("c", 5, t0 + 6 * kSecond));  // a and b expired on the way
  // Only "c" is left: a call for one text also clears expired entries of others, so the table does
  // not keep every text ever seen.
  EXPECT_EQ(throttle.size(), 1u);
}

TEST(LogThrottle, LongerIntervalEntryIsNotRenewedByShorterOne) {
  LogThrottle throttle;
  const std::int64_t t0 = 0;
  EXPECT_TRUE(throttle.shouldLog("x", 10, t0));
  EXPECT_FALSE(throttle.shouldLog("x", 2, t0 + 2 * kSecond));
  EXPECT_TRUE(throttle.shouldLog("x", 2, t0 + 3 * kSecond));  // shorter interval passed since the entry
  // A renewal at 3 s would leave just 1 s here and refuse the text; measured from 0 s, 4 s exceed
  // the interval of 2.
  EXPECT_TRUE(throttle.shouldLog("x", 2, t0 + 4 * kSecond));  // the entry's time was not renewed
  EXPECT_FALSE(throttle.shouldLog("x", 10, t0 + 9 * kSecond));
  EXPECT_TRUE(throttle.shouldLog("x", 10, t0 + 11 * kSecond));  // finally expired and re-made
  // The entry now dates from 11 s, so only 1 s has passed.
  EXPECT_FALSE(throttle.shouldLog("x", 2, t0 + 12 * kSecond));
}

TEST(ThrottledLogStream, WritesFirstOccurrenceOnlyAndCountsWhileOff) {
  LoggingGuard guard;
  TempDir dir;
  LogThrottle throttle;
  // Ended while logging is off: nothing written, but the text counts as let through.
  ThrottledLogStream(warning, 3600, throttle) << "dropped trigger " << 1;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(startLogging("vqT", dir.path().string(), true));
  ::testing::internal::GetCapturedStdout();
  setSeverityThreshold(warning);
  // Held back for the hour by the occurrence above, although that one was never written.
  ThrottledLogStream(warning, 3600, throttle) << "dropped trigger " << 1;
  ThrottledLogStream(warning, 3600, throttle) << "other " << 2;
  ThrottledLogStream(warning, 3600, throttle) << "other " << 2;
  // Without a throttle argument the entries are shared by the whole process, so no other test may
  // use this text.
  ThrottledLogStream(warning, 3600) << "process-wide " << 3;
  ThrottledLogStream(warning, 3600) << "process-wide " << 3;
  const auto lines = readLogLines(dir.path(), "vqT");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[warning] other 2"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[warning] process-wide 3"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace vantrel::logging
