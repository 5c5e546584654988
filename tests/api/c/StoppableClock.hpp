// The clock of one connection, which the test can stop: while it stands, no
// request or poll of that connection reaches its time limit, so a module
// that waits for an answer of a stalled server provably still waits. Counts
// its readings.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "api/c/ClientSessionLink.hpp"
#include "io/protocol/session/binmsg/client/BinmsgConnection.hpp"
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

// The clocks of a handle's connections, in the order they were made (the
// handle's own first, then one per module).
struct StoppableClocks {
  std::mutex lock;
  std::vector<std::shared_ptr<StoppableClock>> made;
};

// A maker of binmsg server links that gives every connection a stoppable
// clock of its own, kept in `clocks`.
inline ApiServerLinkFactory linksWithStoppableClocks(std::shared_ptr<StoppableClocks> clocks) {
  return [clocks = std::move(clocks)](const ApiLinkParameters& parameters) -> std::unique_ptr<ApiServerLink> {
    auto clock = std::make_shared<StoppableClock>();
    {
      std::lock_guard<std::mutex> lock(clocks->lock);
      clocks->made.push_back(clock);
    }
    return std::make_unique<ClientSessionLink>(parameters,
                                               std::make_unique<BinmsgConnection>([clock] { return clock->now(); }));
  };
}

}  // namespace vantrel::testing
