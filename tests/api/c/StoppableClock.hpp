// The clock of one connection, which the test can stop: while it stands, no
// request or poll of that connection reaches its time limit, so a module
// that waits for an answer of a stalled server provably still waits. Counts
// its readings, so that a test can move it on only once a waiter has looked
// at it again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "api/c/ClientSessionLink.hpp"
#include "io/protocol/session/binmsg/client/BinmsgConnection.hpp"
#include "support/Eventually.hpp"
#include "threading/TimeTracker.hpp"

namespace vantrel::testing {

class StoppableClock {
 public:
  TimeTracker::TimePoint now() {
    TimeTracker::TimePoint read;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      readings_.fetch_add(1);
      read = (stopped_ ? stoppedAt_ : std::chrono::steady_clock::now()) - lost_;
    }
    read_.notify_all();
    return read;
  }
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    stoppedAt_ = std::chrono::steady_clock::now();
  }
  // Moves the clock on by `by` at once, standing or not. Returns the number
  // of readings before the move: every later reading sees the new time.
  std::uint64_t advance(std::chrono::steady_clock::duration by) {
    std::lock_guard<std::mutex> lock(mutex_);
    lost_ -= by;
    return readings_.load();
  }
  // Waits until the clock was read `count` times in all, or `done` holds
  // (looked at every few milliseconds), for at most `bound`. False when
  // the bound passed with neither.
  bool awaitReadings(std::uint64_t count, const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (readings_.load() >= count) return true;
      lock.unlock();
      const bool finished = done();
      lock.lock();
      if (finished) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      read_.wait_for(lock, std::chrono::milliseconds(5), [&] { return readings_.load() >= count; });
    }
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
  std::condition_variable read_;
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

// Moves `clock` on in steps of 500 ms while `call` waits, up to far past any
// bound, and returns how far it moved. A step is taken only once the call
// has read the clock twice since the last one: the first reading saw the
// new time, the second shows that the call went on waiting. So the virtual
// time a call took does not depend on how fast the machine is; a call that
// returns without reading the clock took none. With `progress`, a count that
// the call raises whenever it gets on (a part of its data or a request sent),
// only the steps since the count last changed are returned: the virtual time
// of the wait that began then.
template <class Result>
std::chrono::milliseconds stepWhileWaiting(StoppableClock& clock, std::future<Result>& call,
                                           const std::atomic<std::uint64_t>* progress = nullptr) {
  constexpr auto kStep = std::chrono::milliseconds(500);
  const auto returned = [&] { return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  std::chrono::milliseconds moved{0};
  std::uint64_t seen = progress != nullptr ? progress->load() : 0;
  while (!returned() && moved < std::chrono::minutes(3)) {
    if (progress != nullptr) {
      const std::uint64_t now = progress->load();
      if (now != seen) {
        seen = now;
        moved = std::chrono::milliseconds(0);
      }
    }
    const std::uint64_t before = clock.advance(kStep);
    moved += kStep;
    // A call that neither reads the clock nor returns waits on something
    // else; the caller's bounded wait for its end reports that.
    if (!clock.awaitReadings(before + 2, returned, kEventBound)) break;
  }
  return moved;
}

}  // namespace vantrel::testing
