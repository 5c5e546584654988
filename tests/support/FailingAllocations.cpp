#include "support/FailingAllocations.hpp"

#include <sys/prctl.h>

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
constexpr std::size_t kFailAllocationsNameLength = 16;  // the system's limit, with the terminator
char gFailAllocationsPrefix[kFailAllocationsNameLength] = {};
std::atomic<std::size_t> gFailAllocationsPrefixLength{0};
std::atomic<std::uint64_t> gFailAllocationsOfNamed{0};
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

bool shouldFailAllocation() noexcept {
  if (tFailAllocationsOfThisThread != 0) {
    if (tFailAllocationsOfThisThread != kEveryAllocation) --tFailAllocationsOfThisThread;
    gFailedAllocations.fetch_add(1);
    return true;
  }
  if (gFailAllocationsOfNamed.load(std::memory_order_relaxed) == 0 || !threadNameHasFailingPrefix()) return false;
  if (!takeNamedAllocationFailure(gFailAllocationsOfNamed)) return false;
  gFailedAllocations.fetch_add(1);
  return true;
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

void failAllocationsOfThisThread(std::uint64_t count) noexcept { tFailAllocationsOfThisThread = count; }

void failAllocationsOfThreadsNamed(std::string_view prefix, std::uint64_t count) noexcept {
  gFailAllocationsOfNamed.store(0);
  const std::size_t length = std::min(prefix.size(), kFailAllocationsNameLength - 1);
  std::memcpy(gFailAllocationsPrefix, prefix.data(), length);
  gFailAllocationsPrefix[length] = '\0';
  gFailAllocationsPrefixLength.store(length);
  gFailAllocationsOfNamed.store(count);
}

void stopFailingAllocations() noexcept {
  tFailAllocationsOfThisThread = 0;
  gFailAllocationsOfNamed.store(0);
}

std::uint64_t failedAllocations() noexcept { return gFailedAllocations.load(); }

}  // namespace vantrel::testing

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
