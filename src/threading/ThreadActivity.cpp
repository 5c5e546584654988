#include "threading/ThreadActivity.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "utils/NeverDestroyed.hpp"

namespace vantrel::threading {

namespace {

struct Activity {
  std::mutex lock;
  std::condition_variable moved;
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint32_t> waiters{0};
};

// Signalled by threads that may run while the process ends: never
// destroyed. Signalled too by a thread that ends because its memory ran out,
// which may be the first to get here: made without the heap.
Activity& activity() noexcept {
  static NeverDestroyed<Activity> instance;
  return instance.get();
}

}  // namespace

std::uint64_t activityCount() noexcept { return activity().count.load(); }

void signalActivity() noexcept {
  Activity& a = activity();
  a.count.fetch_add(1);
  // A waiter registers before it reads the count under the lock: either it
  // sees the new count, or it waits and is woken here.
  if (a.waiters.load() == 0) return;
  { std::lock_guard<std::mutex> guard(a.lock); }
  a.moved.notify_all();
}

bool waitForActivity(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) noexcept {
  Activity& a = activity();
  a.waiters.fetch_add(1);
  bool moved = false;
  try {
    // Ten years keeps the clock arithmetic of the wait finite.
    const auto bound = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::hours(24 * 365 * 10));
    std::unique_lock<std::mutex> guard(a.lock);
    moved = a.moved.wait_until(guard, bound, [&] { return a.count.load() != seen; });
  } catch (...) {
    // A failed wait is reported as what it is to the caller: no event seen.
    moved = a.count.load() != seen;
  }
  a.waiters.fetch_sub(1);
  return moved;
}

}  // namespace vantrel::threading
