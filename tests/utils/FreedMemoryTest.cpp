// Giving freed heap pages back: only where glibc's allocator serves the
// process, and one thread at a time. This program counts the trims (its own
// malloc_trim, CountedHeapTrims); under a sanitizer another allocator serves
// it, and no trim may reach glibc's heap.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/CountedHeapTrims.hpp"
#include "support/Eventually.hpp"
#include "utils/FreedMemory.hpp"

namespace vantrel::utils {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOtherAllocator = true;
#else
constexpr bool kOtherAllocator = false;
#endif

// Eight threads give freed pages back at once, twice each.
void returnOnEightThreadsAtOnce() {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      returnFreedHeapPages();
      returnFreedHeapPages();
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(FreedMemory, TellsWhetherGlibcsAllocatorServesTheProcess) {
  EXPECT_EQ(glibcAllocatorServesProcess(), !kOtherAllocator);
}

TEST(FreedMemory, TrimsOnlyGlibcsOwnHeapAndOneThreadAtATime) {
  const std::uint64_t before = testing::heapTrims();
  returnOnEightThreadsAtOnce();
  const std::uint64_t trims = testing::heapTrims() - before;
  if (kOtherAllocator) {
    EXPECT_EQ(trims, 0u) << "glibc's heap was trimmed under another allocator";
  } else {
    EXPECT_GT(trims, 0u);
    EXPECT_EQ(testing::mostHeapTrimsAtOnce(), 1u);
  }
}

// While one thread's trim runs, another thread's call returns at once
// without trimming: it neither trims alongside nor waits for the first.
TEST(FreedMemory, ACallThatMeetsARunningTrimSkipsIt) {
  if (kOtherAllocator) GTEST_SKIP() << "nothing is trimmed under another allocator";
  testing::holdHeapTrims();
  const std::uint64_t before = testing::heapTrims();
  std::thread first([] { returnFreedHeapPages(); });
  const bool running = testing::eventually([] { return testing::heapTrimsRunning() == 1; });
  if (running) returnFreedHeapPages();
  const std::uint64_t trims = testing::heapTrims() - before;
  testing::releaseHeapTrims();
  first.join();
  ASSERT_TRUE(running) << "the first thread's trim never started";
  EXPECT_EQ(trims, 1u);
  EXPECT_EQ(testing::mostHeapTrimsAtOnce(), 1u);
}

}  // namespace
}  // namespace vantrel::utils
