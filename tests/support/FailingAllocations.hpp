// Allocations that fail on purpose, as they do when memory runs out: a test
// program that compiles FailingAllocations.cpp among its own sources gets
// every allocation function a thread can reach (the C library's malloc,
// calloc, realloc, reallocarray, aligned_alloc, posix_memalign, memalign,
// valloc, pvalloc, strdup and strndup, and the global operator new in every
// form) replaced by one that fails, while armed, the allocations of one
// thread or of the threads of one name, and otherwise takes memory from the
// allocator that would have served it (a sanitizer's, when the program is
// built with one; the C library's otherwise), so free and operator delete
// give it back as before. Every call of one of them is one allocation of the
// calling thread, whichever function it is (a realloc that only frees is
// none). Only for test programs of their own: every allocation of the
// program goes through it.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace vantrel::testing {

inline constexpr std::uint64_t kEveryAllocation = std::numeric_limits<std::uint64_t>::max();

// The next `count` allocations of the calling thread fail (kEveryAllocation:
// all of them, until disarmed or the thread ends).
void failAllocationsOfThisThread(std::uint64_t count) noexcept;
// The next `count` allocations made on threads whose name (the system's
// thread name, at most 15 characters) begins with `prefix` fail; one arming
// at a time, replacing the one before.
void failAllocationsOfThreadsNamed(std::string_view prefix, std::uint64_t count) noexcept;
// Fails exactly one allocation of the threads whose name begins with
// `prefix`: the one numbered `index` (0 is the next one) counted from this
// call over all such threads; the others succeed. Replaces the arming of
// failAllocationsOfThreadsNamed, and the other way round.
void failOneAllocationOfThreadsNamed(std::string_view prefix, std::uint64_t index) noexcept;
// Fails each allocation of the threads whose name begins with `prefix` at
// random, one in `oneIn` on average, drawn from `seed` (the allocations are
// numbered in the order they come, over all such threads); replaces any
// arming of named threads, and is replaced by the next one.
void failAllocationsOfThreadsNamedAtRandom(std::string_view prefix, std::uint64_t oneIn, std::uint64_t seed) noexcept;
// Counts, without failing any, the allocations of the threads whose name
// begins with `prefix` from now on (to learn how many points an operation
// has); replaces any arming of named threads.
void countAllocationsOfThreadsNamed(std::string_view prefix) noexcept;
// Allocations of the threads named by the last arming or count, made since it
// (failed ones included).
std::uint64_t allocationsOfNamedThreads() noexcept;
// Fails exactly the calling thread's allocation numbered `index` (0 is the
// next one); the others succeed.
void failOneAllocationOfThisThread(std::uint64_t index) noexcept;
// Fails every allocation of the calling thread from the one numbered `index`
// on (0 is the next one), until disarmed: memory that runs out for good in
// the middle of an operation, its clean-up included.
void failAllocationsOfThisThreadFrom(std::uint64_t index) noexcept;
// Fails each allocation of the calling thread at random, one in `oneIn` on
// average, drawn from `seed` and the allocation's number since this call
// (0 is the next one), until disarmed or the thread ends; replaces the
// calling thread's arming of either kind, and is replaced by the next one.
// Independent of the arming of named threads: with it, the caller of a
// library and the library's own threads fail together.
void failAllocationsOfThisThreadAtRandom(std::uint64_t oneIn, std::uint64_t seed) noexcept;
// Counts, without failing any, the calling thread's allocations from now on
// (to learn how many points an operation has); disarms the calling thread.
void countAllocationsOfThisThread() noexcept;
// Allocations of the calling thread since its last arming of either kind, or
// its last count (failed ones included).
std::uint64_t allocationsOfThisThread() noexcept;
// Disarms both kinds (the calling thread's and the named threads').
void stopFailingAllocations() noexcept;
// Allocations failed on purpose since the program started.
std::uint64_t failedAllocations() noexcept;
// While one lives, the allocations of the thread that made it neither count
// nor fail, whatever is armed: a test's own work in the middle of an armed
// operation (so that no point of the operation is the test's). Nests.
class UncountedAllocations {
 public:
  UncountedAllocations() noexcept;
  ~UncountedAllocations();
  UncountedAllocations(const UncountedAllocations&) = delete;
  UncountedAllocations& operator=(const UncountedAllocations&) = delete;
};

// While set, the C library's allocation functions are left alone (neither
// counted nor failed) and only operator new fails: for code behind a library
// that answers a failure of its own allocations by ending the process. Off
// at the start; stays until changed.
void failOnlyOperatorNew(bool only) noexcept;
// While set, the allocations that KJ's and Cap'n Proto's own code makes
// (the caller of the allocation function lies in one of their shared
// libraries) neither count nor fail, whatever is armed: for a random run over
// the library's threads that is to stay clear of the places where those
// libraries end the process when memory runs out (an RPC system's teardown,
// a result passed on in a step no exception may leave). Off at the start;
// stays until changed; set it while no allocation is armed.
void spareAllocationsOfDependencies(bool spare) noexcept;
// Spares them for the life of the scope.
class SparedDependencies {
 public:
  SparedDependencies() noexcept { spareAllocationsOfDependencies(true); }
  ~SparedDependencies() { spareAllocationsOfDependencies(false); }
  SparedDependencies(const SparedDependencies&) = delete;
  SparedDependencies& operator=(const SparedDependencies&) = delete;
};
// Whether each allocation failed on purpose prints its stack to the standard
// error (only in a program built with a sanitizer, whose runtime prints it
// without memory of the program's); off unless the environment variable
// VQ_PRINT_FAILED_ALLOCATIONS is set to other than 0.
void printStacksOfFailedAllocations(bool print) noexcept;

}  // namespace vantrel::testing
