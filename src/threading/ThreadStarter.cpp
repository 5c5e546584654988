/*
 * Keeps one process-wide pointer to the starter in use; null selects the built-in one, which wraps
 * std::thread, so nothing has to be installed before the first start. The pointer is atomic, so
 * installing a starter on one thread does not race with a lookup on another.
 */
#include "threading/ThreadStarter.hpp"

#include <atomic>
#include <utility>

#include "utils/NeverDestroyed.hpp"

namespace vantrel::threading {

namespace {

class SystemThreadStarter final : public ThreadStarter {
 public:
  std::thread start(const std::string&, std::packaged_task<void()> body) override {
    return std::thread(std::move(body));
  }
};

std::atomic<ThreadStarter*>& installedStarter() {
  // Built on first use, so a call during another file's static initialisation already finds it.
  static std::atomic<ThreadStarter*> starter{nullptr};
  return starter;
}

}  // namespace

ThreadStarter& systemThreadStarter() noexcept {
  // Without the heap: the first start may come when memory has run out.
  static NeverDestroyed<SystemThreadStarter> starter;
  return starter.get();
}

void useThreadStarter(ThreadStarter* starter) noexcept { installedStarter().store(starter); }

ThreadStarter& currentThreadStarter() noexcept {
  ThreadStarter* starter = installedStarter().load();
  return starter != nullptr ? *starter : systemThreadStarter();
}

}  // namespace vantrel::threading
