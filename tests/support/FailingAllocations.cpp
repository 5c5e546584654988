#include "support/FailingAllocations.hpp"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

// The allocator behind ours. A sanitizer's runtime (AddressSanitizer's,
// ThreadSanitizer's) replaces the C library's allocation functions by its
// own and exports them under these names as well; the program's definitions
// below take the place of both, so they call the sanitizer's where it is
// there (weak references, null without one) and the C library's own entry
// points otherwise. free stays whichever the program has, which is the one
// that matches. The functions below end in a tail call of these, so that
// the allocator behind sees the caller of malloc as its caller
// (LeakSanitizer counts what the dynamic linker allocates as reachable by
// that).
extern "C" {
void* __interceptor_malloc(std::size_t size) noexcept __attribute__((weak));
void* __interceptor_calloc(std::size_t count, std::size_t size) noexcept __attribute__((weak));
void* __interceptor_realloc(void* memory, std::size_t size) noexcept __attribute__((weak));
void* __interceptor_memalign(std::size_t alignment, std::size_t size) noexcept __attribute__((weak));
void* __interceptor_aligned_alloc(std::size_t alignment, std::size_t size) noexcept __attribute__((weak));
int __interceptor_posix_memalign(void** memory, std::size_t alignment, std::size_t size) noexcept __attribute__((weak));
void* __interceptor_valloc(std::size_t size) noexcept __attribute__((weak));
void* __interceptor_pvalloc(std::size_t size) noexcept __attribute__((weak));
// The sanitizer's stack print, which takes no memory of the program's.
void __sanitizer_print_stack_trace() noexcept __attribute__((weak));
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_realloc(void* memory, std::size_t size) noexcept;
void* __libc_memalign(std::size_t alignment, std::size_t size) noexcept;
void* __libc_valloc(std::size_t size) noexcept;
void* __libc_pvalloc(std::size_t size) noexcept;
}

namespace vantrel::testing {
namespace {

// Every function of the counting runs inside the allocation functions of
// every library, the sanitizers' runtimes among them, also where they have no
// state of their own yet (a sanitizer's start, before its shadow memory is
// there; a thread's start, before its thread state is): so none of them is
// instrumented, none calls a function that is (plain integers with atomic
// builtins, no std::atomic, no intercepted C functions), and none allocates.
// Optimised, for the tail calls, in unoptimised builds too.
#define VQ_UNINSTRUMENTED __attribute__((no_sanitize("address,thread,undefined"), optimize("O2")))
// The program's definitions that take the place of the C library's and the
// sanitizers' (exported, so that the shared libraries' calls reach them).
#define VQ_INTERPOSED __attribute__((visibility("default")))

// No dynamic initialisation: these are read by every allocation of the
// program, from its very first.
thread_local std::uint64_t tFailAllocationsOfThisThread = 0;
// Allocations of this thread to let pass before its failures begin, and the
// ones it made since its last arming.
thread_local std::uint64_t tPassAllocationsOfThisThread = 0;
thread_local std::uint64_t tAllocationsOfThisThread = 0;
// Random failures of this thread: one in tRandomOneIn (0: none), the draw of
// each allocation made from tRandomSeed and its number since the arming.
thread_local std::uint64_t tRandomOneIn = 0;
thread_local std::uint64_t tRandomSeed = 0;
// Depth of the UncountedAllocations scopes of this thread.
thread_local std::uint32_t tUncountedDepth = 0;
constexpr std::size_t kFailAllocationsNameLength = 16;  // the system's limit, with the terminator
char gFailAllocationsPrefix[kFailAllocationsNameLength] = {};
// The rest only through the atomic builtins.
std::size_t gFailAllocationsPrefixLength = 0;
std::uint64_t gFailAllocationsOfNamed = 0;
// Whether the named threads' allocations are watched (counted, and failed
// once the pass budget is spent and while the fail budget lasts).
bool gWatchNamed = false;
std::uint64_t gPassAllocationsOfNamed = 0;
std::uint64_t gAllocationsOfNamed = 0;
// Random failures of the named threads: one in gRandomOneIn (0: none), the
// draw of each allocation made from gRandomSeed and its number.
std::uint64_t gRandomOneIn = 0;
std::uint64_t gRandomSeed = 0;
std::uint64_t gFailedAllocations = 0;
// Code of the dependencies whose allocations are spared while
// gSpareDependencies is set: the executable ranges of their shared objects.
constexpr std::size_t kMostSparedRanges = 64;
std::uintptr_t gSparedFrom[kMostSparedRanges] = {};
std::uintptr_t gSparedTo[kMostSparedRanges] = {};
std::size_t gSparedRanges = 0;
bool gSpareDependencies = false;
// Whether the C allocation functions are left alone (neither counted nor
// failed).
bool gOnlyOperatorNew = false;
// Whether each failure prints its stack (where a sanitizer can print it).
bool gPrintFailedStacks = false;
__attribute__((constructor)) void readPrintFailedStacks() {
  const char* print = std::getenv("VQ_PRINT_FAILED_ALLOCATIONS");
  gPrintFailedStacks = print != nullptr && *print != '\0' && *print != '0';
}

template <class T>
VQ_UNINSTRUMENTED T loaded(const T& value) noexcept {
  return __atomic_load_n(&value, __ATOMIC_SEQ_CST);
}
template <class T>
VQ_UNINSTRUMENTED void store(T& value, T to) noexcept {
  __atomic_store_n(&value, to, __ATOMIC_SEQ_CST);
}
VQ_UNINSTRUMENTED void countOne(std::uint64_t& counter) noexcept { __atomic_fetch_add(&counter, 1, __ATOMIC_SEQ_CST); }

VQ_UNINSTRUMENTED bool takeNamedAllocationFailure(std::uint64_t& budget) noexcept {
  std::uint64_t left = loaded(budget);
  while (left != 0) {
    const std::uint64_t next = left == kEveryAllocation ? left : left - 1;
    if (__atomic_compare_exchange_n(&budget, &left, next, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return true;
  }
  return false;
}

VQ_UNINSTRUMENTED bool threadNameHasFailingPrefix() noexcept {
  const std::size_t length = loaded(gFailAllocationsPrefixLength);
  char name[kFailAllocationsNameLength] = {};
  // The system call itself: the sanitizers intercept prctl.
  if (::syscall(SYS_prctl, PR_GET_NAME, name, 0, 0, 0) != 0) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (name[i] != gFailAllocationsPrefix[i]) return false;
  }
  return true;
}

// Takes one from a nonzero budget; false once it is spent.
VQ_UNINSTRUMENTED bool takePass(std::uint64_t& budget) noexcept {
  std::uint64_t left = loaded(budget);
  while (left != 0) {
    if (__atomic_compare_exchange_n(&budget, &left, left - 1, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return true;
  }
  return false;
}

VQ_UNINSTRUMENTED bool failed() noexcept {
  countOne(gFailedAllocations);
  if (__atomic_load_n(&gPrintFailedStacks, __ATOMIC_RELAXED) && __sanitizer_print_stack_trace != nullptr) {
    static const char kText[] = "Failing allocations: this allocation fails\n";
    (void)!::write(2, kText, sizeof kText - 1);
    __sanitizer_print_stack_trace();
  }
  return true;
}

// SplitMix64 of the seed and the number: a draw that needs no state.
VQ_UNINSTRUMENTED std::uint64_t randomDraw(std::uint64_t seed, std::uint64_t number) noexcept {
  std::uint64_t z = seed + (number + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Whether the caller of an allocation function lies in a spared dependency.
VQ_UNINSTRUMENTED bool sparedCaller(const void* caller) noexcept {
  if (!__atomic_load_n(&gSpareDependencies, __ATOMIC_ACQUIRE)) return false;
  const auto at = reinterpret_cast<std::uintptr_t>(caller);
  const std::size_t ranges = loaded(gSparedRanges);
  for (std::size_t i = 0; i < ranges; ++i) {
    if (at >= gSparedFrom[i] && at < gSparedTo[i]) return true;
  }
  return false;
}

VQ_UNINSTRUMENTED bool shouldFailAllocation(const void* caller) noexcept {
  if (tUncountedDepth != 0 || sparedCaller(caller)) return false;
  ++tAllocationsOfThisThread;
  if (tFailAllocationsOfThisThread != 0) {
    if (tPassAllocationsOfThisThread != 0) {
      --tPassAllocationsOfThisThread;
    } else {
      if (tFailAllocationsOfThisThread != kEveryAllocation) --tFailAllocationsOfThisThread;
      return failed();
    }
  }
  if (tRandomOneIn != 0 && randomDraw(tRandomSeed, tAllocationsOfThisThread - 1) % tRandomOneIn == 0) return failed();
  if (!__atomic_load_n(&gWatchNamed, __ATOMIC_RELAXED) || !threadNameHasFailingPrefix()) return false;
  const std::uint64_t number = __atomic_fetch_add(&gAllocationsOfNamed, 1, __ATOMIC_SEQ_CST);
  if (const std::uint64_t oneIn = loaded(gRandomOneIn); oneIn != 0) {
    return randomDraw(loaded(gRandomSeed), number) % oneIn == 0 && failed();
  }
  if (loaded(gFailAllocationsOfNamed) == 0 || takePass(gPassAllocationsOfNamed)) return false;
  if (!takeNamedAllocationFailure(gFailAllocationsOfNamed)) return false;
  return failed();
}

void watchThreadsNamed(std::string_view prefix, std::uint64_t pass, std::uint64_t fail, std::uint64_t randomOneIn = 0,
                       std::uint64_t seed = 0) noexcept {
  store(gWatchNamed, false);
  store(gFailAllocationsOfNamed, std::uint64_t{0});
  store(gRandomOneIn, std::uint64_t{0});
  store(gRandomSeed, seed);
  const std::size_t length = std::min(prefix.size(), kFailAllocationsNameLength - 1);
  std::memcpy(gFailAllocationsPrefix, prefix.data(), length);
  gFailAllocationsPrefix[length] = '\0';
  store(gFailAllocationsPrefixLength, length);
  store(gAllocationsOfNamed, std::uint64_t{0});
  store(gPassAllocationsOfNamed, pass);
  store(gFailAllocationsOfNamed, fail);
  store(gRandomOneIn, randomOneIn);
  store(gWatchNamed, true);
}

VQ_UNINSTRUMENTED void* realMalloc(std::size_t size) noexcept {
  return __interceptor_malloc != nullptr ? __interceptor_malloc(size) : __libc_malloc(size);
}
VQ_UNINSTRUMENTED void* realCalloc(std::size_t count, std::size_t size) noexcept {
  return __interceptor_calloc != nullptr ? __interceptor_calloc(count, size) : __libc_calloc(count, size);
}
VQ_UNINSTRUMENTED void* realRealloc(void* memory, std::size_t size) noexcept {
  return __interceptor_realloc != nullptr ? __interceptor_realloc(memory, size) : __libc_realloc(memory, size);
}
VQ_UNINSTRUMENTED void* realMemalign(std::size_t alignment, std::size_t size) noexcept {
  return __interceptor_memalign != nullptr ? __interceptor_memalign(alignment, size) : __libc_memalign(alignment, size);
}
VQ_UNINSTRUMENTED void* realAlignedAlloc(std::size_t alignment, std::size_t size) noexcept {
  return __interceptor_aligned_alloc != nullptr ? __interceptor_aligned_alloc(alignment, size)
                                                : __libc_memalign(alignment, size);
}
VQ_UNINSTRUMENTED int realPosixMemalign(void** memory, std::size_t alignment, std::size_t size) noexcept {
  if (__interceptor_posix_memalign != nullptr) return __interceptor_posix_memalign(memory, alignment, size);
  // The C library's own checks, which its memalign does not make.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) return EINVAL;
  void* taken = __libc_memalign(alignment, size);
  if (taken == nullptr) return ENOMEM;
  *memory = taken;
  return 0;
}
VQ_UNINSTRUMENTED void* realValloc(std::size_t size) noexcept {
  return __interceptor_valloc != nullptr ? __interceptor_valloc(size) : __libc_valloc(size);
}
VQ_UNINSTRUMENTED void* realPvalloc(std::size_t size) noexcept {
  return __interceptor_pvalloc != nullptr ? __interceptor_pvalloc(size) : __libc_pvalloc(size);
}

// A C allocation function's failure: null, with errno as the C library sets it.
VQ_UNINSTRUMENTED void* failedCAllocation() noexcept {
  errno = ENOMEM;
  return nullptr;
}

void* failingAllocate(std::size_t size, std::size_t alignment, const void* caller) noexcept {
  if (shouldFailAllocation(caller)) return nullptr;
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return realMalloc(size);
  void* memory = nullptr;
  return realPosixMemalign(&memory, alignment, size) == 0 ? memory : nullptr;
}

void* failingAllocateOrThrow(std::size_t size, std::size_t alignment, const void* caller) {
  void* memory = failingAllocate(size, alignment, caller);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

void failAllocationsOfThisThread(std::uint64_t count) noexcept {
  tRandomOneIn = 0;
  tPassAllocationsOfThisThread = 0;
  tAllocationsOfThisThread = 0;
  tFailAllocationsOfThisThread = count;
}

void failOneAllocationOfThisThread(std::uint64_t index) noexcept {
  tRandomOneIn = 0;
  tPassAllocationsOfThisThread = index;
  tAllocationsOfThisThread = 0;
  tFailAllocationsOfThisThread = 1;
}

void failAllocationsOfThisThreadFrom(std::uint64_t index) noexcept {
  failOneAllocationOfThisThread(index);
  tFailAllocationsOfThisThread = kEveryAllocation;
}

void countAllocationsOfThisThread() noexcept { failAllocationsOfThisThread(0); }

void failAllocationsOfThisThreadAtRandom(std::uint64_t oneIn, std::uint64_t seed) noexcept {
  failAllocationsOfThisThread(0);
  tRandomSeed = seed;
  tRandomOneIn = oneIn;
}

std::uint64_t allocationsOfThisThread() noexcept { return tAllocationsOfThisThread; }

void failAllocationsOfThreadsNamed(std::string_view prefix, std::uint64_t count) noexcept {
  watchThreadsNamed(prefix, 0, count);
}

void failOneAllocationOfThreadsNamed(std::string_view prefix, std::uint64_t index) noexcept {
  watchThreadsNamed(prefix, index, 1);
}

void countAllocationsOfThreadsNamed(std::string_view prefix) noexcept { watchThreadsNamed(prefix, 0, 0); }

void failAllocationsOfThreadsNamedAtRandom(std::string_view prefix, std::uint64_t oneIn, std::uint64_t seed) noexcept {
  watchThreadsNamed(prefix, 0, 0, oneIn, seed);
}

std::uint64_t allocationsOfNamedThreads() noexcept { return loaded(gAllocationsOfNamed); }

void stopFailingAllocations() noexcept {
  tRandomOneIn = 0;
  tFailAllocationsOfThisThread = 0;
  tPassAllocationsOfThisThread = 0;
  store(gWatchNamed, false);
  store(gFailAllocationsOfNamed, std::uint64_t{0});
  store(gPassAllocationsOfNamed, std::uint64_t{0});
  store(gRandomOneIn, std::uint64_t{0});
}

std::uint64_t failedAllocations() noexcept { return loaded(gFailedAllocations); }

void printStacksOfFailedAllocations(bool print) noexcept { store(gPrintFailedStacks, print); }

UncountedAllocations::UncountedAllocations() noexcept { ++tUncountedDepth; }
UncountedAllocations::~UncountedAllocations() { --tUncountedDepth; }

void failOnlyOperatorNew(bool only) noexcept { store(gOnlyOperatorNew, only); }

namespace {
// Adds the executable segments of KJ's and Cap'n Proto's shared objects.
int addSparedObject(dl_phdr_info* info, std::size_t, void*) noexcept {
  const char* name = info->dlpi_name;
  if (name == nullptr || (std::strstr(name, "/libkj") == nullptr && std::strstr(name, "/libcapnp") == nullptr)) {
    return 0;
  }
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    const std::size_t at = loaded(gSparedRanges);
    if (at == kMostSparedRanges) return 1;
    gSparedFrom[at] = info->dlpi_addr + segment.p_vaddr;
    gSparedTo[at] = info->dlpi_addr + segment.p_vaddr + segment.p_memsz;
    store(gSparedRanges, at + 1);
  }
  return 0;
}
}  // namespace

void spareAllocationsOfDependencies(bool spare) noexcept {
  store(gSpareDependencies, false);
  if (!spare) return;
  store(gSparedRanges, std::size_t{0});
  ::dl_iterate_phdr(addSparedObject, nullptr);
  store(gSpareDependencies, true);
}

}  // namespace vantrel::testing

// The registration of a thread-local object's destructor takes memory
// (glibc's, behind the C++ runtime's __cxa_thread_atexit) and ends the
// process when there is none ("failed to register TLS destructor"); here it
// counts as an allocation of the thread and ends the process the same way
// when that allocation is to fail. The library's code calls it directly, so
// this definition of the program takes its calls.
extern "C" VQ_INTERPOSED int __cxa_thread_atexit(void (*destructor)(void*), void* object, void* library) noexcept {
  if (vantrel::testing::shouldFailAllocation(__builtin_return_address(0))) {
    static const char kText[] = "Fatal glibc error: failed to register TLS destructor: out of memory\n";
    (void)!::write(2, kText, sizeof kText - 1);
    std::abort();
  }
  using Register = int (*)(void (*)(void*), void*, void*) noexcept;
  static const auto next = reinterpret_cast<Register>(::dlsym(RTLD_NEXT, "__cxa_thread_atexit"));
  return next(destructor, object, library);
}

// A thread's attributes as the C library reads them take memory (a CPU set
// buffer) that is left alone, neither counted nor failed: the sanitizers'
// runtimes read them to set up every new thread, before it runs its own
// code, and end the process when that fails. The sanitizer's runtime calls
// it through the program's definition.
namespace {
using GetAttributes = int (*)(pthread_t, pthread_attr_t*) noexcept;
GetAttributes gNextGetAttributes = nullptr;
}  // namespace

extern "C" VQ_INTERPOSED VQ_UNINSTRUMENTED int pthread_getattr_np(pthread_t thread,
                                                                  pthread_attr_t* attributes) noexcept {
  auto next = __atomic_load_n(&gNextGetAttributes, __ATOMIC_ACQUIRE);
  if (next == nullptr) {
    next = reinterpret_cast<GetAttributes>(::dlsym(RTLD_NEXT, "pthread_getattr_np"));
    __atomic_store_n(&gNextGetAttributes, next, __ATOMIC_RELEASE);
  }
  ++vantrel::testing::tUncountedDepth;
  const int result = next(thread, attributes);
  --vantrel::testing::tUncountedDepth;
  return result;
}

using vantrel::testing::failedCAllocation;
using vantrel::testing::failingAllocate;
using vantrel::testing::failingAllocateOrThrow;
using vantrel::testing::shouldFailAllocation;

// The C library's allocation functions (the program's definitions take the
// calls of every library it loads, the C and C++ runtimes' own among them).
namespace {
// A C allocation function's count and verdict.
VQ_UNINSTRUMENTED bool cAllocationFails(const void* caller) noexcept {
  return !__atomic_load_n(&vantrel::testing::gOnlyOperatorNew, __ATOMIC_RELAXED) && shouldFailAllocation(caller);
}
}  // namespace

extern "C" {
VQ_INTERPOSED VQ_UNINSTRUMENTED void* malloc(std::size_t size) noexcept {
  return cAllocationFails(__builtin_return_address(0)) ? failedCAllocation() : vantrel::testing::realMalloc(size);
}
VQ_INTERPOSED VQ_UNINSTRUMENTED void* calloc(std::size_t count, std::size_t size) noexcept {
  return cAllocationFails(__builtin_return_address(0)) ? failedCAllocation()
                                                       : vantrel::testing::realCalloc(count, size);
}
VQ_INTERPOSED VQ_UNINSTRUMENTED void* realloc(void* memory, std::size_t size) noexcept {
  // One that only frees takes nothing.
  if (memory != nullptr && size == 0) return vantrel::testing::realRealloc(memory, size);
  return cAllocationFails(__builtin_return_address(0)) ? failedCAllocation()
                                                       : vantrel::testing::realRealloc(memory, size);
}
VQ_INTERPOSED VQ_UNINSTRUMENTED void* reallocarray(void* memory, std::size_t count, std::size_t size) noexcept {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) return failedCAllocation();
  return realloc(memory, total);
}
VQ_INTERPOSED VQ_UNINSTRUMENTED void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return cAllocationFails(__builtin_return_address(0)) ? failedCAllocation()
                                                       : vantrel::testing::realMemalign(alignment, size);
}
VQ_INTERPOSED VQ_UNINSTRUMENTED void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return cAllocationFails(__builtin_return_address(0)) ? failedCAllocation()
                                                       : vantrel::testing::realAlignedAlloc(alignment, size);
}
VQ_INTERPOSED VQ_UNINSTRUMENTED int posix_memalign(void** memory, std::size_t alignment, std::size_t size) noexcept {
  return cAllocationFails(__builtin_return_address(0)) ? ENOMEM
                                                       : vantrel::testing::realPosixMemalign(memory, alignment, size);
}
VQ_INTERPOSED VQ_UNINSTRUMENTED void* valloc(std::size_t size) noexcept {
  return cAllocationFails(__builtin_return_address(0)) ? failedCAllocation() : vantrel::testing::realValloc(size);
}
VQ_INTERPOSED VQ_UNINSTRUMENTED void* pvalloc(std::size_t size) noexcept {
  return cAllocationFails(__builtin_return_address(0)) ? failedCAllocation() : vantrel::testing::realPvalloc(size);
}
// A sanitizer's runtime takes the memory of these itself, past malloc.
VQ_INTERPOSED char* strdup(const char* text) noexcept {
  const std::size_t size = std::strlen(text) + 1;
  void* copy = malloc(size);
  return copy == nullptr ? nullptr : static_cast<char*>(std::memcpy(copy, text, size));
}
VQ_INTERPOSED char* strndup(const char* text, std::size_t most) noexcept {
  const std::size_t length = strnlen(text, most);
  auto* copy = static_cast<char*>(malloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}
}

// The replaceable forms of the global allocation and deallocation functions.
void* operator new(std::size_t size) { return failingAllocateOrThrow(size, 0, __builtin_return_address(0)); }
void* operator new[](std::size_t size) { return failingAllocateOrThrow(size, 0, __builtin_return_address(0)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return failingAllocate(size, 0, __builtin_return_address(0));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return failingAllocate(size, 0, __builtin_return_address(0));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return failingAllocateOrThrow(size, static_cast<std::size_t>(alignment), __builtin_return_address(0));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return failingAllocateOrThrow(size, static_cast<std::size_t>(alignment), __builtin_return_address(0));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return failingAllocate(size, static_cast<std::size_t>(alignment), __builtin_return_address(0));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return failingAllocate(size, static_cast<std::size_t>(alignment), __builtin_return_address(0));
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
