#include "threading/BoundedWait.hpp"

#include <algorithm>

#include "utils/NeverDestroyed.hpp"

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
  // Without the heap: the first wait may come when memory has run out.
  static NeverDestroyed<SteadyBoundedWait> wait;
  return wait.get();
}

}  // namespace vantrel::threading
