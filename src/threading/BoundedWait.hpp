// How a thread waits, with a time limit, for a condition that another thread
// makes true. The waits of the module framework (commands handed to a module
// thread, queued parameter writes) go through this seam, so tests can pass
// their time limits in virtual time instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace vantrel::threading {

class BoundedWait {
 public:
  virtual ~BoundedWait() = default;
  // Waits on condition (lock held by the caller, released while waiting)
  // until done() is true or limit has passed; spurious wake-ups re-check
  // done(). Returns done() as seen last, with the lock held again.
  virtual bool waitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                       std::chrono::nanoseconds limit, const std::function<bool()>& done) = 0;
};

// The steady clock. Process-wide, stateless, usable from any thread.
BoundedWait& steadyBoundedWait() noexcept;

}  // namespace vantrel::threading
