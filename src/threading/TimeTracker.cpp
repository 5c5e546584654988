/*
 * Deadlines are compared with a stored clock reading that moves only through update(), so time
 * stands still for every TimeoutTracker over one TimeTracker until somebody refreshes it.
 */
#include "threading/TimeTracker.hpp"

#include <utility>

namespace vantrel {

TimeTracker::TimeTracker() : TimeTracker(Clock()) {}

TimeTracker::TimeTracker(Clock clock) : clock_(std::move(clock)) {
  // Calling an empty function would throw std::bad_function_call; the default constructor relies
  // on this replacement.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  now_ = clock_();
}

void TimeTracker::update() { now_ = clock_(); }

std::uint64_t nanosecondsOf(TimeTracker::TimePoint t) noexcept {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

TimeoutTracker::TimeoutTracker() : tracker_(TimeTracker::create()), deadline_(tracker_->now()) {}

TimeoutTracker::TimeoutTracker(TimeTracker& tracker, Duration timeout, std::uint64_t checkPeriod)
    : tracker_(tracker.shared_from_this()), timeout_(timeout), checkPeriod_(checkPeriod) {
  restart();
}

bool TimeoutTracker::isExpired() {
  if (stopped_) return lastResult_;
  // Strict: a reading equal to the deadline has not expired.
  lastResult_ = deadline_ < tracker_->now();
  return lastResult_;
}

bool TimeoutTracker::checkExpired() {
  if (stopped_) return lastResult_;
  // With checkPeriod 2, two calls raise the counter to 2 and the third refreshes the reading; with
  // 0 each call does.
  if (callCounter_ == checkPeriod_) {
    callCounter_ = 0;
    tracker_->update();
  } else {
    ++callCounter_;
  }
  return isExpired();
}

void TimeoutTracker::restart() { deadline_ = tracker_->now() + timeout_; }

void TimeoutTracker::reset() {
  stopped_ = false;
  callCounter_ = 0;
  deadline_ = tracker_->now() + timeout_;
}

}  // namespace vantrel
