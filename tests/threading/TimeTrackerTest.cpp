/*
 * Drives time-outs from a clock that the tests move by hand, so hours pass without waiting. A
 * tracker holds one reading of that clock, and the time-outs built on it compare their deadlines
 * with this shared reading. Moving the clock therefore changes no answer until update() or a
 * checkExpired() that is due takes a new reading, whereas isExpired() only looks at the stored
 * one.
 */
#include "threading/TimeTracker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when told to, so long time-outs need no waiting.
struct ManualClock {
  // Held by pointer so that the function handed to the tracker and the test work on the same time
  // and the same count.
  std::shared_ptr<TimeTracker::TimePoint> now = std::make_shared<TimeTracker::TimePoint>(std::chrono::hours(1000));
  std::shared_ptr<int> reads = std::make_shared<int>(0);
  TimeTracker::Clock clock() const {
    // Copies the pointers, not the values, so a later advance() shows in the next reading.
    return [now = now, reads = reads] {
      ++*reads;
      return *now;
    };
  }
  void advance(std::chrono::nanoseconds d) const { *now += d; }
};

TEST(TimeTracker, ReadsTheClockOnlyOnUpdate) {
  ManualClock clock;
  auto tracker = TimeTracker::create(clock.clock());
  EXPECT_EQ(*clock.reads, 1);
  const auto first = tracker->now();
  clock.advance(5s);
  EXPECT_EQ(tracker->now(), first);
  tracker->update();
  EXPECT_EQ(tracker->now(), first + 5s);
  EXPECT_EQ(*clock.reads, 2);

  auto real = TimeTracker::create();
  const auto before = real->now();
  real->update();
  EXPECT_GE(real->now(), before);
}

TEST(TimeoutTracker, ExpiresOnlyAfterTheSharedReadingPassesTheDeadline) {
  ManualClock clock;
  auto tracker = TimeTracker::create(clock.clock());
  TimeoutTracker reply(*tracker, 15s);
  TimeoutTracker frame(*tracker, 500ms);

  clock.advance(1h);  // nobody refreshed the reading yet
  EXPECT_FALSE(reply.isExpired());
  EXPECT_FALSE(frame.isExpired());

  tracker->update();
  EXPECT_TRUE(reply.isExpired());
  EXPECT_TRUE(frame.isExpired());

  // The deadline becomes the current reading plus 15s. A reading at exactly that time is not
  // expired, one 1ns later is.
  reply.reset();
  clock.advance(15s);
  tracker->update();
  EXPECT_FALSE(reply.isExpired());  // exactly at the deadline is not past it
  clock.advance(1ns);
  EXPECT_TRUE(reply.checkExpired());
}

TEST(TimeoutTracker, ZeroTimeoutExpiresAsSoonAsTheReadingAdvances) {
  ManualClock clock;
  auto tracker = TimeTracker::create(clock.clock());
  TimeoutTracker t(*tracker, 0ns);
  t.reset();
  EXPECT_FALSE(t.isExpired());
  clock.advance(1ns);
  EXPECT_TRUE(t.checkExpired());
}

TEST(TimeoutTracker, CheckPeriodSpacesTheClockReadings) {
  ManualClock clock;
  auto tracker = TimeTracker::create(clock.clock());
  TimeoutTracker every(*tracker, 1s);
  // A reading made by the other time-out does not advance this counter. Of its own checks, the
  // 51st and the 102nd read the clock.
  TimeoutTracker spaced(*tracker, 1s, 50);
  const int base = *clock.reads;
  every.checkExpired();
  every.checkExpired();
  EXPECT_EQ(*clock.reads - base, 2);  // period 0: every check reads the clock

  const int start = *clock.reads;
  for (int i = 0; i < 50; ++i) spaced.checkExpired();
  EXPECT_EQ(*clock.reads, start);  // counter 0..49 are counted only
  spaced.checkExpired();
  EXPECT_EQ(*clock.reads, start + 1);  // the counter reached 50
  for (int i = 0; i < 50; ++i) spaced.checkExpired();
  EXPECT_EQ(*clock.reads, start + 1);
  spaced.checkExpired();
  EXPECT_EQ(*clock.reads, start + 2);  // then on every 51st check
}

TEST(TimeoutTracker, StopFreezesTheLastAnswerUntilReset) {
  ManualClock clock;
  auto tracker = TimeTracker::create(clock.clock());
  TimeoutTracker t(*tracker, 10s);
  EXPECT_FALSE(t.checkExpired());
  t.stop();
  EXPECT_TRUE(t.isStopped());
  clock.advance(1h);
  EXPECT_FALSE(t.checkExpired());
  EXPECT_FALSE(t.isExpired());

  tracker->update();
  t.restart();  // moves the deadline, answer stays frozen
  EXPECT_FALSE(t.isExpired());
  // Ends the freeze and sets a new deadline 10s after the current reading, so the 11s step below
  // passes it.
  t.reset();
  EXPECT_FALSE(t.isStopped());
  EXPECT_FALSE(t.checkExpired());
  clock.advance(11s);
  EXPECT_TRUE(t.checkExpired());
  t.stop();
  // Puts the clock back before the deadline, so only the freeze can keep the answer true.
  clock.advance(-1h);  // a frozen "expired" stays expired
  tracker->update();
  EXPECT_TRUE(t.isExpired());
  EXPECT_TRUE(t.checkExpired());
}

TEST(TimeoutTracker, RestartMovesTheDeadlineFromTheCurrentReading) {
  ManualClock clock;
  auto tracker = TimeTracker::create(clock.clock());
  TimeoutTracker t(*tracker, 10s);
  clock.advance(8s);
  tracker->update();
  // At 8s the deadline moves from 10s to 18s. The reading at 16s is then in time and the one at
  // 19s is late.
  t.restart();
  clock.advance(8s);
  tracker->update();
  EXPECT_FALSE(t.isExpired());
  clock.advance(3s);
  tracker->update();
  EXPECT_TRUE(t.isExpired());
}

TEST(TimeoutTracker, DefaultTrackerHasItsOwnReadingAndAZeroTimeout) {
  TimeoutTracker t;
  EXPECT_FALSE(t.isExpired());
  EXPECT_EQ(t.now(), t.tracker()->now());
  EXPECT_FALSE(t.isStopped());
}

TEST(TimeoutTracker, RequiresASharedOwnedTracker) {
  // Lives on the stack with no shared_ptr owning it, so a time-out cannot obtain shared ownership
  // and its constructor throws.
  struct Unshared : TimeTracker {
    Unshared() = default;
  } local;
  EXPECT_THROW(TimeoutTracker(local, 1s), std::bad_weak_ptr);
}

}  // namespace
}  // namespace vantrel
