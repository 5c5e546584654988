// The injector of failing allocations (support/FailingAllocations): every
// allocation function it claims fails at the allocation it is armed for, once,
// counts as one allocation of its thread, and otherwise gives usable memory
// that the matching release takes back.
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include <kj/string.h>

#include "support/FailingAllocations.hpp"

namespace vantrel::testing {
namespace {

constexpr std::size_t kSize = 48;
constexpr std::size_t kAlignment = 64;

// Called through volatile pointers, so that no call is folded away.
void* (*volatile gMalloc)(std::size_t) = &::malloc;
void* (*volatile gCalloc)(std::size_t, std::size_t) = &::calloc;
void* (*volatile gRealloc)(void*, std::size_t) = &::realloc;
void* (*volatile gReallocarray)(void*, std::size_t, std::size_t) = &::reallocarray;
void* (*volatile gAlignedAlloc)(std::size_t, std::size_t) = &::aligned_alloc;
int (*volatile gPosixMemalign)(void**, std::size_t, std::size_t) = &::posix_memalign;
void* (*volatile gMemalign)(std::size_t, std::size_t) = &::memalign;
void* (*volatile gValloc)(std::size_t) = &::valloc;
void* (*volatile gPvalloc)(std::size_t) = &::pvalloc;
char* (*volatile gStrdup)(const char*) = &::strdup;
char* (*volatile gStrndup)(const char*, std::size_t) = &::strndup;

void release(void* memory) { std::free(memory); }
void releaseNew(void* memory) { ::operator delete(memory); }
void releaseNewArray(void* memory) { ::operator delete[](memory); }
void releaseAligned(void* memory) { ::operator delete (memory, std::align_val_t{kAlignment}); }
void releaseAlignedArray(void* memory) { ::operator delete[](memory, std::align_val_t{kAlignment}); }

template <class Allocate>
void* orNull(Allocate allocate) {
  try {
    return allocate();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

struct AllocationFunction {
  const char* name;
  void* (*allocate)();  // null when it failed
  void (*release)(void*);
  bool setsErrno;  // a C function that fails with errno ENOMEM
  // An operator new that throws: its failure takes memory for the exception
  // (the C++ runtime's malloc), one allocation more.
  bool throws = false;
};
void PrintTo(const AllocationFunction& f, std::ostream* os) { *os << f.name; }

const AllocationFunction kFunctions[] = {
    {"malloc", [] { return gMalloc(kSize); }, release, true},
    {"calloc", [] { return gCalloc(3, kSize); }, release, true},
    {"realloc_of_null", [] { return gRealloc(nullptr, kSize); }, release, true},
    {"realloc_growing",
     [] {
       void* small = gMalloc(1);
       // The first allocation is the malloc: the realloc's own is counted
       // from there (see the fixture), so a failure leaves this one to free.
       void* grown = gRealloc(small, 4096);
       if (grown == nullptr) std::free(small);
       return grown;
     },
     release, true},
    {"reallocarray", [] { return gReallocarray(nullptr, 4, kSize); }, release, true},
    {"aligned_alloc", [] { return gAlignedAlloc(kAlignment, kAlignment * 2); }, release, true},
    {"posix_memalign",
     [] {
       void* memory = nullptr;
       const int result = gPosixMemalign(&memory, kAlignment, kSize);
       if (result != 0) errno = result;
       return result == 0 ? memory : nullptr;
     },
     release, true},
    {"memalign", [] { return gMemalign(kAlignment, kSize); }, release, true},
    {"valloc", [] { return gValloc(kSize); }, release, true},
    {"pvalloc", [] { return gPvalloc(kSize); }, release, true},
    {"strdup", [] { return static_cast<void*>(gStrdup("a copy")); }, release, true},
    {"strndup", [] { return static_cast<void*>(gStrndup("a longer copy", 6)); }, release, true},
    {"new", [] { return orNull([] { return ::operator new(kSize); }); }, releaseNew, false, true},
    {"new_array", [] { return orNull([] { return ::operator new[](kSize); }); }, releaseNewArray, false, true},
    {"new_nothrow", [] { return ::operator new(kSize, std::nothrow); }, releaseNew, false},
    {"new_array_nothrow", [] { return ::operator new[](kSize, std::nothrow); }, releaseNewArray, false},
    {"new_aligned", [] { return orNull([] { return ::operator new (kSize, std::align_val_t{kAlignment}); }); },
     releaseAligned, false, true},
    {"new_array_aligned", [] { return orNull([] { return ::operator new[](kSize, std::align_val_t{kAlignment}); }); },
     releaseAlignedArray, false, true},
    {"new_aligned_nothrow", [] { return ::operator new (kSize, std::align_val_t{kAlignment}, std::nothrow); },
     releaseAligned, false},
    {"new_array_aligned_nothrow", [] { return ::operator new[](kSize, std::align_val_t{kAlignment}, std::nothrow); },
     releaseAlignedArray, false},
};

// The allocations a call of the function makes (the growing realloc makes two).
std::uint64_t allocationsOfOneCall(const AllocationFunction& f) {
  return std::strcmp(f.name, "realloc_growing") == 0 ? 2 : 1;
}

class FailingAllocation : public ::testing::TestWithParam<AllocationFunction> {};

// Four calls with the allocation of the third armed: it alone fails, each
// of the others gives memory that can be written and released.
TEST_P(FailingAllocation, FailsTheArmedOneOnlyAndOnce) {
  const AllocationFunction& f = GetParam();
  const std::uint64_t perCall = allocationsOfOneCall(f);
  const std::uint64_t failedBefore = failedAllocations();
  std::array<void*, 4> taken{};
  std::array<int, 4> errors{};
  // The last allocation of the third call is the armed one.
  failOneAllocationOfThisThread(3 * perCall - 1);
  for (std::size_t i = 0; i < taken.size(); ++i) {
    errno = 0;
    taken[i] = f.allocate();
    errors[i] = errno;
  }
  const std::uint64_t made = allocationsOfThisThread();
  stopFailingAllocations();
  EXPECT_EQ(made, 4 * perCall + (f.throws ? 1 : 0));
  EXPECT_EQ(failedAllocations() - failedBefore, 1U);
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i == 2) {
      EXPECT_EQ(taken[i], nullptr);
      if (f.setsErrno) {
        EXPECT_EQ(errors[i], ENOMEM);
      }
      continue;
    }
    ASSERT_NE(taken[i], nullptr) << "call " << i;
    std::memset(taken[i], 0x5A, 6);
    f.release(taken[i]);
  }
}

// Counting fails nothing and counts every call once (no function is counted
// again by another that it is built on).
TEST_P(FailingAllocation, CountsEachCallOnce) {
  const AllocationFunction& f = GetParam();
  countAllocationsOfThisThread();
  void* memory = f.allocate();
  const std::uint64_t made = allocationsOfThisThread();
  stopFailingAllocations();
  ASSERT_NE(memory, nullptr);
  f.release(memory);
  EXPECT_EQ(made, allocationsOfOneCall(f));
}

// Armed on the threads of a name: the named thread's allocation fails, a
// thread of another name allocates freely.
TEST_P(FailingAllocation, FailsOnTheThreadsOfTheArmedName) {
  const AllocationFunction& f = GetParam();
  const auto allocateOn = [&f](const char* name, bool armed) {
    void* memory = reinterpret_cast<void*>(1);
    std::thread([&] {
      (void)pthread_setname_np(pthread_self(), name);
      if (armed) failOneAllocationOfThreadsNamed("vqInjected", allocationsOfOneCall(f) - 1);
      memory = f.allocate();
    }).join();
    return memory;
  };
  void* other = allocateOn("vqOther", true);
  void* named = allocateOn("vqInjectedTest", true);
  stopFailingAllocations();
  void* again = allocateOn("vqInjectedTest", false);
  EXPECT_EQ(named, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(again, nullptr);
  f.release(other);
  f.release(again);
}

INSTANTIATE_TEST_SUITE_P(Functions, FailingAllocation, ::testing::ValuesIn(kFunctions),
                         [](const ::testing::TestParamInfo<AllocationFunction>& info) { return info.param.name; });

// Inside an uncounted scope nothing counts or fails, and the arming goes on
// after it.
TEST_P(FailingAllocation, LeavesTheAllocationsOfAnUncountedScopeAlone) {
  const AllocationFunction& f = GetParam();
  const std::uint64_t perCall = allocationsOfOneCall(f);
  failOneAllocationOfThisThread(perCall - 1);
  void* inside = nullptr;
  {
    const UncountedAllocations uncounted;
    inside = f.allocate();
  }
  const std::uint64_t madeInside = allocationsOfThisThread();
  void* after = f.allocate();
  stopFailingAllocations();
  EXPECT_EQ(madeInside, 0U);
  EXPECT_EQ(after, nullptr);
  ASSERT_NE(inside, nullptr);
  f.release(inside);
}

// While the dependencies are spared, what KJ's own code allocates neither
// counts nor fails, and the program's own allocations still do.
TEST(FailingAllocationSparedDependencies, LeavesKjsOwnAllocationsAloneAndFailsTheProgramsOwn) {
  for (const bool spared : {false, true}) {
    SCOPED_TRACE(spared ? "spared" : "not spared");
    bool kjAllocated = false;
    void* own = nullptr;
    {
      std::optional<SparedDependencies> scope;
      if (spared) scope.emplace();
      failAllocationsOfThisThread(kEveryAllocation);
      try {
        const kj::String text = kj::heapString(64);
        kjAllocated = text.size() == 64;
      } catch (...) {}
      const std::uint64_t counted = allocationsOfThisThread();
      own = gMalloc(kSize);
      stopFailingAllocations();
      // Not spared, the failed one and what throwing its failure took.
      if (spared) {
        EXPECT_EQ(counted, 0u);
      } else {
        EXPECT_GE(counted, 1u);
      }
    }
    EXPECT_EQ(kjAllocated, spared);
    EXPECT_EQ(own, nullptr) << "the program's own allocation did not fail";
    std::free(own);
  }
}

// A thread's set-up by the runtime (a sanitizer's, which reads the thread's
// attributes and ends the process when an allocation of that fails) counts
// and fails nothing, though the new thread bears the name armed (its
// parent's, until it names itself).
TEST(FailingAllocationThreadStart, LeavesTheRuntimesSetUpOfAThreadAlone) {
  struct Started {
    std::uint64_t allocations = 1;
  } started;
  std::thread([&] {
    (void)pthread_setname_np(pthread_self(), "vqStarter");
    pthread_t child{};
    int created = 0;
    {
      const UncountedAllocations uncounted;  // the parent's part of the start
      failAllocationsOfThreadsNamed("vqStarter", kEveryAllocation);
      created = pthread_create(
          &child, nullptr,
          [](void* out) -> void* {
            *static_cast<std::uint64_t*>(out) = allocationsOfNamedThreads();
            return nullptr;
          },
          &started.allocations);
    }
    if (created == 0) (void)pthread_join(child, nullptr);
    stopFailingAllocations();
    EXPECT_EQ(created, 0);
  }).join();
  EXPECT_EQ(started.allocations, 0U);
}

// Reading a thread's attributes takes memory that is left alone.
TEST(FailingAllocationThreadStart, LeavesTheReadingOfThreadAttributesAlone) {
  failAllocationsOfThisThread(kEveryAllocation);
  pthread_attr_t attributes;
  const int result = pthread_getattr_np(pthread_self(), &attributes);
  const std::uint64_t made = allocationsOfThisThread();
  stopFailingAllocations();
  ASSERT_EQ(result, 0);
  (void)pthread_attr_destroy(&attributes);
  EXPECT_EQ(made, 0U);
}

// A realloc that fails leaves the block it was given as it was.
TEST(FailingAllocationRealloc, KeepsTheBlockItFailedToGrow) {
  auto* block = static_cast<char*>(gMalloc(8));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "kept it", 8);
  failOneAllocationOfThisThread(0);
  void* grown = gRealloc(block, 1 << 16);
  stopFailingAllocations();
  EXPECT_EQ(grown, nullptr);
  EXPECT_STREQ(block, "kept it");
  std::free(block);
}

}  // namespace
}  // namespace vantrel::testing

namespace vantrel::testing {
namespace {

// Armed at random on the threads of a name: about one allocation in N fails,
// the same ones again for the same seed and others for another seed; a
// thread of another name allocates freely.
TEST(FailingAllocationAtRandom, FailsAboutOneInNDrawnFromTheSeed) {
  constexpr int kAllocations = 20000;
  constexpr std::uint64_t kOneIn = 100;
  const auto failuresOn = [](const char* name, std::uint64_t seed) {
    std::vector<bool> failed(kAllocations, false);
    std::thread([&] {
      (void)pthread_setname_np(pthread_self(), name);
      failAllocationsOfThreadsNamedAtRandom("vqRandom", kOneIn, seed);
      for (int i = 0; i < kAllocations; ++i) {
        void* memory = gMalloc(kSize);
        failed[static_cast<std::size_t>(i)] = memory == nullptr;
        std::free(memory);
      }
      stopFailingAllocations();
    }).join();
    return failed;
  };
  const std::vector<bool> first = failuresOn("vqRandomTest", 1);
  const auto count = std::count(first.begin(), first.end(), true);
  EXPECT_GT(count, kAllocations / static_cast<int>(kOneIn) / 2);
  EXPECT_LT(count, kAllocations / static_cast<int>(kOneIn) * 2);
  EXPECT_EQ(failuresOn("vqRandomTest", 1), first);
  EXPECT_NE(failuresOn("vqRandomTest", 2), first);
  const std::vector<bool> other = failuresOn("vqOther", 1);
  EXPECT_EQ(std::count(other.begin(), other.end(), true), 0);
}

}  // namespace
}  // namespace vantrel::testing
