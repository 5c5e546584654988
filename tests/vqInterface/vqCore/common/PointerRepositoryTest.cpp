/*
 * Checks a repository that hands out raw memory blocks, remembers their addresses and frees the
 * remainder on destruction. Addresses it does not track are refused with an exception, and a
 * failed request must leave the tracked set as it was.
 */
#include "vqInterface/vqCore/common/PointerRepository.hpp"

#include <cstring>
#include <limits>
#include <new>

#include <gtest/gtest.h>

#include "api/common/VQException.hpp"

namespace vantrel {
namespace {

// Turns a VQException into its message so that calls can be compared in one line; other exception
// types pass through and fail the test.
std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const VQException& e) {
    return e.what();
  }
  return "no failure";
}

TEST(PointerRepositoryTest, TracksBlocksUntilFreed) {
  PointerRepository repo;
  void* a = repo.allocate(16);
  // A request for zero bytes still yields a tracked block that counts in size() until freed.
  void* b = repo.allocate(0);
  EXPECT_TRUE(repo.contains(a));
  EXPECT_TRUE(repo.contains(b));
  repo.deallocate(a);
  EXPECT_FALSE(repo.contains(a));
  EXPECT_TRUE(repo.contains(b));
  EXPECT_EQ(repo.size(), 1u);
}

TEST(PointerRepositoryTest, UntrackedAddressesAreRejected) {
  PointerRepository repo;
  void* kept = repo.allocate(8);
  void* freed = repo.allocate(8);
  repo.deallocate(freed);
  int local = 0;
  // Three kinds of untracked address: already freed, never allocated, and null. Null is refused
  // too, unlike with std::free.
  for (void* address : {freed, static_cast<void*>(&local), static_cast<void*>(nullptr)}) {
    EXPECT_EQ(failureOf([&] { repo.deallocate(address); }), "Attempt to free untracked memory.");
    EXPECT_EQ(failureOf([&] { repo.reallocate(address, 4); }), "Attempt to free untracked memory.");
  }
  EXPECT_EQ(repo.size(), 1u);
  EXPECT_TRUE(repo.contains(kept));
}

TEST(PointerRepositoryTest, ReallocateKeepsTheContents) {
  PointerRepository repo;
  auto* block = static_cast<char*>(repo.allocate(6));
  // Six bytes include the terminating zero, which the string comparison after growing depends on.
  std::memcpy(block, "hello", 6);
  auto* grown = static_cast<char*>(repo.reallocate(block, 64));
  EXPECT_FALSE(repo.contains(block));
  EXPECT_TRUE(repo.contains(grown));
  EXPECT_STREQ(grown, "hello");
  auto* shrunk = static_cast<char*>(repo.reallocate(grown, 3));
  // Three bytes no longer hold a terminator, so the length is given explicitly.
  EXPECT_EQ(std::string(shrunk, 3), "hel");
  EXPECT_EQ(repo.size(), 1u);
}

TEST(PointerRepositoryTest, FailedAllocationTracksNothing) {
  PointerRepository repo;
  auto* block = static_cast<char*>(repo.allocate(4));
  std::memcpy(block, "abc", 4);
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  EXPECT_THROW(repo.allocate(huge), std::bad_alloc);
  EXPECT_THROW(repo.reallocate(block, huge), std::bad_alloc);
  EXPECT_EQ(repo.size(), 1u);
  // When reallocation fails the old block stays tracked and readable; freeing it before the new
  // one is obtained would lose the data.
  EXPECT_TRUE(repo.contains(block));
  EXPECT_STREQ(block, "abc");
}

TEST(PointerRepositoryTest, DestructionFreesWhatIsLeft) {
  // The sanitizer build reports a leak should any of these stay allocated.
  auto repo = std::make_unique<PointerRepository>();
  for (int i = 0; i < 3; ++i) repo->allocate(32);
  EXPECT_EQ(repo->size(), 3u);
  repo.reset();
  PointerRepository empty;
  EXPECT_EQ(empty.size(), 0u);
}

}  // namespace
}  // namespace vantrel
