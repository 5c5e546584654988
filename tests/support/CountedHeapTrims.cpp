#include "support/CountedHeapTrims.hpp"

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace vantrel::testing {
namespace {
std::atomic<std::uint64_t> gTrims{0};
std::atomic<std::uint64_t> gRunning{0};
std::atomic<std::uint64_t> gMostAtOnce{0};
}  // namespace

std::uint64_t heapTrims() noexcept { return gTrims.load(); }
std::uint64_t mostHeapTrimsAtOnce() noexcept { return gMostAtOnce.load(); }

}  // namespace vantrel::testing

extern "C" int malloc_trim(std::size_t pad) {
  using namespace vantrel::testing;
  gTrims.fetch_add(1);
  const std::uint64_t running = gRunning.fetch_add(1) + 1;
  std::uint64_t most = gMostAtOnce.load();
  while (running > most && !gMostAtOnce.compare_exchange_weak(most, running)) {}
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  using Trim = int (*)(std::size_t);
  static const auto next = reinterpret_cast<Trim>(::dlsym(RTLD_NEXT, "malloc_trim"));
  const int trimmed = next != nullptr ? next(pad) : 0;
  gRunning.fetch_sub(1);
  return trimmed;
}
