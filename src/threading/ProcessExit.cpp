#include "threading/ProcessExit.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "threading/Runnable.hpp"
#include "threading/Runner.hpp"

namespace vantrel::threading {

namespace {

constinit std::atomic<bool> gEnding{false};
// The exit handler's one registration for the process.
constinit std::mutex gExitRegistrationLock;
constinit bool gExitHandlerRegistered = false;  // guarded by gExitRegistrationLock

struct RunnerRegistry {
  std::mutex lock;
  std::set<detail::Runner*> runners;
};

// Never destroyed, like every function-local static of the library: runners
// leave it while the statics of the process are torn down.
RunnerRegistry& runnerRegistry() {
  static auto& registry = *new RunnerRegistry();
  return registry;
}

void stopAtExit() { stopThreadsForExit(); }

// Registers the exit handler once per process, not once per start: the
// list of exit handlers is never shortened, so a host that starts threads
// for days would grow it without end (and run the handler once per start).
void registerExitHandlerOnce() {
  std::lock_guard guard(gExitRegistrationLock);
  if (gExitHandlerRegistered) return;
  // A refused registration is tried again at the next start.
  if (std::atexit(&stopAtExit) != 0) return;
  gExitHandlerRegistered = true;
}

}  // namespace

bool processEnding() noexcept { return gEnding.load(std::memory_order_acquire); }

void stopThreadsForExit() noexcept {
  if (gEnding.exchange(true, std::memory_order_acq_rel)) return;
  try {
    std::vector<std::shared_future<void>> running;
    std::vector<std::weak_ptr<Runnable>> runnables;
    {
      RunnerRegistry& registry = runnerRegistry();
      std::lock_guard guard(registry.lock);
      running.reserve(registry.runners.size());
      runnables.resize(registry.runners.size());
      for (detail::Runner* runner : registry.runners) {
        running.push_back(runner->finishForExit(runnables[running.size()]));
      }
    }
    // Outside the registry lock: a stop may end runnables, whose runners
    // then leave the registry. The stop wakes loops that wait for work.
    for (const auto& weak : runnables) {
      if (const std::shared_ptr<Runnable> runnable = weak.lock()) {
        try {
          runnable->requestStop();
        } catch (...) {}
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + kExitJoinLimit;
    for (const auto& completion : running) {
      if (completion.valid()) completion.wait_until(deadline);
    }
  } catch (...) {
    // Ending the process goes on whatever happens here.
  }
}

void armExitStop() noexcept {
  // No thread-local guard with a destructor: registering one takes memory
  // from the C library, which ends the process when that memory is not
  // there, and no catch can stop it.
  try {
    registerExitHandlerOnce();
  } catch (...) {}
}

namespace detail {

void registerRunner(Runner* runner) noexcept {
  try {
    RunnerRegistry& registry = runnerRegistry();
    std::lock_guard guard(registry.lock);
    registry.runners.insert(runner);
  } catch (...) {
    // Without its entry the runner is simply not stopped at exit.
  }
}

void unregisterRunner(Runner* runner) noexcept {
  try {
    RunnerRegistry& registry = runnerRegistry();
    std::lock_guard guard(registry.lock);
    registry.runners.erase(runner);
  } catch (...) {}
}

}  // namespace detail
}  // namespace vantrel::threading
