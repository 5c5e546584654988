#include "threading/BoundedWait.hpp"

#include <algorithm>

namespace vantrel::threading {

namespace {

class SteadyBoundedWait final : public BoundedWait {
 public:
  bool waitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds limit,
               const std::function<bool()>& done) override {
    // Ten years keeps the deadline finite whatever the caller passes.
    constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 10);
    const auto deadline = std::chrono::steady_clock::now() + std::clamp(limit, std::chrono::nanoseconds(0), kLongest);
    return condition.wait_until(lock, deadline, done);
  }
};

}  // namespace

BoundedWait& steadyBoundedWait() noexcept {
  static auto& wait = *new SteadyBoundedWait();
  return wait;
}

}  // namespace vantrel::threading
