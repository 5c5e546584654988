/*
 * Counts malloc_trim calls in and out and lets a test stall them in between. The counters are
 * atomics, so they can be read during a stall; the hold flag changes under the mutex its waiters
 * use. Trimming is left to the next definition of the symbol.
 */
#include "support/CountedHeapTrims.hpp"

#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vantrel::testing {
namespace {
std::atomic<std::uint64_t> gTrims{0};
std::atomic<std::uint64_t> gRunning{0};
std::atomic<std::uint64_t> gMostAtOnce{0};
std::mutex gHoldLock;
std::condition_variable gReleased;
bool gHeld = false;
}  // namespace

std::uint64_t heapTrims() noexcept { return gTrims.load(); }
std::uint64_t mostHeapTrimsAtOnce() noexcept { return gMostAtOnce.load(); }
std::uint64_t heapTrimsRunning() noexcept { return gRunning.load(); }

void holdHeapTrims() noexcept {
  std::lock_guard<std::mutex> lock(gHoldLock);
  gHeld = true;
}

void releaseHeapTrims() noexcept {
  {
    std::lock_guard<std::mutex> lock(gHoldLock);
    gHeld = false;
  }
  gReleased.notify_all();
}

}  // namespace vantrel::testing

extern "C" int malloc_trim(std::size_t pad) {
  using namespace vantrel::testing;
  gTrims.fetch_add(1);
  const std::uint64_t running = gRunning.fetch_add(1) + 1;
  std::uint64_t most = gMostAtOnce.load();
  // A failed exchange reloads most, so a larger maximum from another thread ends the loop instead
  // of being overwritten.
  while (running > most && !gMostAtOnce.compare_exchange_weak(most, running)) {}
  {
    std::unique_lock<std::mutex> lock(gHoldLock);
    gReleased.wait_for(lock, std::chrono::seconds(30), [] { return !gHeld; });
  }
  using Trim = int (*)(std::size_t);
  // RTLD_NEXT skips this definition; calling malloc_trim by name would recurse.
  static const auto next = reinterpret_cast<Trim>(::dlsym(RTLD_NEXT, "malloc_trim"));
  const int trimmed = next != nullptr ? next(pad) : 0;
  gRunning.fetch_sub(1);
  return trimmed;
}
