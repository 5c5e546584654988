// One shared reading of the steady clock that many deadlines are compared
// with, so that busy loops do not ask the operating system on every pass.
// Not locked: a tracker and the timeouts over it belong to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "threading/SharedMaker.hpp"

namespace vantrel {

class TimeTracker : public SharedMaker<TimeTracker>, public std::enable_shared_from_this<TimeTracker> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Where readings come from; the steady clock unless a test injects its own.
  using Clock = std::function<TimePoint()>;

  virtual ~TimeTracker() = default;

  // Takes a new reading of the clock.
  void update();
  TimePoint now() const noexcept { return now_; }

 protected:
  TimeTracker();
  explicit TimeTracker(Clock clock);

 private:
  Clock clock_;
  TimePoint now_;
};

// Nanoseconds of a reading since the clock's epoch.
std::uint64_t nanosecondsOf(TimeTracker::TimePoint t) noexcept;

class TimeoutTracker {
 public:
  using Duration = std::chrono::nanoseconds;

  // Over a tracker of its own; timeout 0, deadline at the current reading.
  TimeoutTracker();
  // Over a shared-owned tracker (std::bad_weak_ptr otherwise); starts a period.
  TimeoutTracker(TimeTracker& tracker, Duration timeout, std::uint64_t checkPeriod = 0);

  // Compares the deadline with the shared reading; never reads the clock.
  bool isExpired();
  // Refreshes the shared reading on every (checkPeriod+1)-th call, then compares.
  bool checkExpired();
  // Freezes the last answer until reset().
  void stop() noexcept { stopped_ = true; }
  bool isStopped() const noexcept { return stopped_; }
  // New deadline from the current reading; flags and counter stay.
  void restart();
  // Clears the stop and the counter and starts a new period.
  void reset();
  TimeTracker::TimePoint now() const noexcept { return tracker_->now(); }
  const std::shared_ptr<TimeTracker>& tracker() const noexcept { return tracker_; }

 private:
  std::shared_ptr<TimeTracker> tracker_;
  Duration timeout_{0};
  TimeTracker::TimePoint deadline_;
  std::uint64_t checkPeriod_ = 0;
  std::uint64_t callCounter_ = 0;
  bool stopped_ = false;
  bool lastResult_ = false;
};

}  // namespace vantrel
