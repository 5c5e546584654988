// Waiting for something another thread, a socket or a simulated server does.
// The oracle of such a test is the event itself: the test waits until the
// condition holds, bounded generously so that only a fault reaches the bound,
// however slow or loaded the machine is. How fast it happens is measured in
// benchmarks, never here.
#pragma once

#include <chrono>
#include <thread>

namespace vantrel::testing {

// Bound of every wait for an event that a passing run sees: far beyond what
// the slowest sanitizer run on two loaded cores needs.
inline constexpr std::chrono::seconds kEventBound{30};

// Checks `condition` until it holds (true) or `bound` has passed (false;
// checked once more at the bound). Between checks the thread yields briefly.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds bound = kEventBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return static_cast<bool>(condition());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vantrel::testing
