// The clock of one connection, which the test can stop: while it stands, no
// request or poll of that connection reaches its time limit, so a module
// that waits for an answer of a stalled server provably still waits. Counts
// its readings.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "threading/TimeTracker.hpp"

namespace vantrel::testing {

class StoppableClock {
 public:
  TimeTracker::TimePoint now() {
    readings_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex_);
    return (stopped_ ? stoppedAt_ : std::chrono::steady_clock::now()) - lost_;
  }
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    stoppedAt_ = std::chrono::steady_clock::now();
  }
  // Moves the clock on by `by` at once, standing or not.
  void advance(std::chrono::steady_clock::duration by) {
    std::lock_guard<std::mutex> lock(mutex_);
    lost_ -= by;
  }
  // Goes on from where it stood.
  void go() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped_) return;
    stopped_ = false;
    lost_ += std::chrono::steady_clock::now() - stoppedAt_;
  }
  std::uint64_t readings() const { return readings_.load(); }

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point stoppedAt_{};
  std::chrono::steady_clock::duration lost_{};
  std::atomic<std::uint64_t> readings_{0};
};

}  // namespace vantrel::testing
