#include "support/FailingAllocations.hpp"

#include <dlfcn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vantrel::testing {
namespace {

// No dynamic initialisation and nothing that allocates: these are read by
// every allocation of the program, from its very first.
thread_local std::uint64_t tFailAllocationsOfThisThread = 0;
// Allocations of this thread to let pass before its failures begin, and the
// ones it made since its last arming.
thread_local std::uint64_t tPassAllocationsOfThisThread = 0;
thread_local std::uint64_t tAllocationsOfThisThread = 0;
constexpr std::size_t kFailAllocationsNameLength = 16;  // the system's limit, with the terminator
char gFailAllocationsPrefix[kFailAllocationsNameLength] = {};
std::atomic<std::size_t> gFailAllocationsPrefixLength{0};
std::atomic<std::uint64_t> gFailAllocationsOfNamed{0};
// Whether the named threads' allocations are watched (counted, and failed
// once the pass budget is spent and while the fail budget lasts).
std::atomic<bool> gWatchNamed{false};
std::atomic<std::uint64_t> gPassAllocationsOfNamed{0};
std::atomic<std::uint64_t> gAllocationsOfNamed{0};
std::atomic<std::uint64_t> gFailedAllocations{0};

bool takeNamedAllocationFailure(std::atomic<std::uint64_t>& budget) noexcept {
  std::uint64_t left = budget.load();
  while (left != 0) {
    const std::uint64_t next = left == kEveryAllocation ? left : left - 1;
    if (budget.compare_exchange_weak(left, next)) return true;
  }
  return false;
}

bool threadNameHasFailingPrefix() noexcept {
  const std::size_t length = gFailAllocationsPrefixLength.load();
  char name[kFailAllocationsNameLength] = {};
  if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return false;
  return std::strncmp(name, gFailAllocationsPrefix, length) == 0;
}

// Takes one from a nonzero budget; false once it is spent.
bool takePass(std::atomic<std::uint64_t>& budget) noexcept {
  std::uint64_t left = budget.load();
  while (left != 0) {
    if (budget.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

bool shouldFailAllocation() noexcept {
  ++tAllocationsOfThisThread;
  if (tFailAllocationsOfThisThread != 0) {
    if (tPassAllocationsOfThisThread != 0) {
      --tPassAllocationsOfThisThread;
    } else {
      if (tFailAllocationsOfThisThread != kEveryAllocation) --tFailAllocationsOfThisThread;
      gFailedAllocations.fetch_add(1);
      return true;
    }
  }
  if (!gWatchNamed.load(std::memory_order_relaxed) || !threadNameHasFailingPrefix()) return false;
  gAllocationsOfNamed.fetch_add(1);
  if (gFailAllocationsOfNamed.load() == 0 || takePass(gPassAllocationsOfNamed)) return false;
  if (!takeNamedAllocationFailure(gFailAllocationsOfNamed)) return false;
  gFailedAllocations.fetch_add(1);
  return true;
}

void watchThreadsNamed(std::string_view prefix, std::uint64_t pass, std::uint64_t fail) noexcept {
  gWatchNamed.store(false);
  gFailAllocationsOfNamed.store(0);
  const std::size_t length = std::min(prefix.size(), kFailAllocationsNameLength - 1);
  std::memcpy(gFailAllocationsPrefix, prefix.data(), length);
  gFailAllocationsPrefix[length] = '\0';
  gFailAllocationsPrefixLength.store(length);
  gAllocationsOfNamed.store(0);
  gPassAllocationsOfNamed.store(pass);
  gFailAllocationsOfNamed.store(fail);
  gWatchNamed.store(true);
}

void* failingAllocate(std::size_t size, std::size_t alignment) noexcept {
  if (shouldFailAllocation()) return nullptr;
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  void* memory = nullptr;
  return posix_memalign(&memory, alignment, size) == 0 ? memory : nullptr;
}

void* failingAllocateOrThrow(std::size_t size, std::size_t alignment) {
  void* memory = failingAllocate(size, alignment);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

void failAllocationsOfThisThread(std::uint64_t count) noexcept {
  tPassAllocationsOfThisThread = 0;
  tAllocationsOfThisThread = 0;
  tFailAllocationsOfThisThread = count;
}

void failOneAllocationOfThisThread(std::uint64_t index) noexcept {
  tPassAllocationsOfThisThread = index;
  tAllocationsOfThisThread = 0;
  tFailAllocationsOfThisThread = 1;
}

void countAllocationsOfThisThread() noexcept { failAllocationsOfThisThread(0); }

std::uint64_t allocationsOfThisThread() noexcept { return tAllocationsOfThisThread; }

void failAllocationsOfThreadsNamed(std::string_view prefix, std::uint64_t count) noexcept {
  watchThreadsNamed(prefix, 0, count);
}

void failOneAllocationOfThreadsNamed(std::string_view prefix, std::uint64_t index) noexcept {
  watchThreadsNamed(prefix, index, 1);
}

void countAllocationsOfThreadsNamed(std::string_view prefix) noexcept { watchThreadsNamed(prefix, 0, 0); }

std::uint64_t allocationsOfNamedThreads() noexcept { return gAllocationsOfNamed.load(); }

void stopFailingAllocations() noexcept {
  tFailAllocationsOfThisThread = 0;
  tPassAllocationsOfThisThread = 0;
  gWatchNamed.store(false);
  gFailAllocationsOfNamed.store(0);
  gPassAllocationsOfNamed.store(0);
}

std::uint64_t failedAllocations() noexcept { return gFailedAllocations.load(); }

}  // namespace vantrel::testing

// The registration of a thread-local object's destructor takes memory
// (glibc's, behind the C++ runtime's __cxa_thread_atexit) and ends the
// process when there is none ("failed to register TLS destructor"); here it
// counts as an allocation of the thread and ends the process the same way
// when that allocation is to fail. The library's code calls it directly, so
// this definition of the program takes its calls.
extern "C" int __cxa_thread_atexit(void (*destructor)(void*), void* object, void* library) noexcept {
  if (vantrel::testing::shouldFailAllocation()) {
    static const char kText[] = "Fatal glibc error: failed to register TLS destructor: out of memory\n";
    (void)!::write(2, kText, sizeof kText - 1);
    std::abort();
  }
  using Register = int (*)(void (*)(void*), void*, void*) noexcept;
  static const auto next = reinterpret_cast<Register>(::dlsym(RTLD_NEXT, "__cxa_thread_atexit"));
  return next(destructor, object, library);
}

using vantrel::testing::failingAllocate;
using vantrel::testing::failingAllocateOrThrow;

// The replaceable forms of the global allocation and deallocation functions.
void* operator new(std::size_t size) { return failingAllocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return failingAllocateOrThrow(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return failingAllocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return failingAllocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return failingAllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return failingAllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return failingAllocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return failingAllocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
