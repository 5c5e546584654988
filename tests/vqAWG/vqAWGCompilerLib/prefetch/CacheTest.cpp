// The waveform cache model: placement, gap search, streaming regions,
// overlap removal and the play states.
#include <gtest/gtest.h>

#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/prefetch/Cache.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Waveform.hpp"

namespace vantrel {
namespace {

class CacheModel : public ::testing::Test {
 protected:
  std::shared_ptr<Waveform> wave(const std::string& name) {
    return std::make_shared<Waveform>(name, WaveformKind::generated, &constants);
  }
  // Lists a Ready region [start, start + size).
  Cache::PointerPtr region(Cache& cache, std::uint32_t start, std::uint32_t size, const std::string& name = "r") {
    auto p = std::make_shared<CachePointer>();
    p->start = start;
    p->size = size;
    p->state = CacheState::Ready;
    p->waveform = wave(name);
    cache.insert(p);
    return p;
  }
  std::string failure(Cache& cache, std::uint32_t bytes) {
    try {
      cache.getBestPosition(bytes, false);
    } catch (const CacheException& e) {
      return e.what();
    }
    return "no exception";
  }

  DeviceConstants constants = getDeviceConstants(awgkind::morzan);
};

TEST_F(CacheModel, FirstRegionStartsAtZeroAndIsListed) {
  Cache cache(8192, 64, false);
  const auto p = cache.place(wave("a"), 100, false);
  EXPECT_EQ(p->start, 0u);
  EXPECT_EQ(p->size, 128u);
  EXPECT_EQ(p->state, CacheState::Ready);
  ASSERT_EQ(cache.regions().size(), 1u);
  EXPECT_TRUE(cache.contains(p));
}

TEST_F(CacheModel, AppendThenGapSearchThenFull) {
  Cache cache(8192, 64, false);
  region(cache, 0, 1000);
  region(cache, 4000, 1000);
  EXPECT_EQ(cache.getBestPosition(3000, false)->start, 5000u);
  EXPECT_EQ(failure(cache, 4000), "cache memory full");

  Cache gaps(8192, 64, false);
  region(gaps, 0, 1000);
  region(gaps, 4000, 3000);
  EXPECT_EQ(gaps.getBestPosition(2000, false)->start, 1000u);
}

TEST_F(CacheModel, ExactGapWinsAndLockedRegionsAreIgnored) {
  Cache cache(9400, 1, false);                                // 100 bytes behind the last region
  region(cache, 500, 100);                                    // gap 500 in front
  region(cache, 900, 100);                                    // gap 300 in front
  region(cache, 1300, 8000);                                  // gap 300 in front, end 9300
  EXPECT_EQ(cache.getBestPosition(300, false)->start, 600u);  // exact fit, first one
  EXPECT_EQ(cache.getBestPosition(200, false)->start, 600u);  // smallest larger gap, first of equals

  Cache locked(4000, 1, false);
  region(locked, 0, 1000);
  const auto held = region(locked, 1000, 2000, "held");
  held->waveform->locked = true;
  region(locked, 3000, 1000);
  // The locked region's bytes count as a gap.
  EXPECT_EQ(locked.getBestPosition(1500, false)->start, 1000u);
}

TEST_F(CacheModel, DoubleBufferedStreamingRegion) {
  Cache cache(393216, 64, false);
  const auto p = cache.allocate(wave("big"), 300000, 2, false);
  EXPECT_EQ(p->start, 0u);
  EXPECT_EQ(p->size, 150016u);
  EXPECT_EQ(p->mask, ~((1u << 8) | (1u << 10) | (1u << 13) | (1u << 16)));
  EXPECT_EQ(p->chunkCount, 4u);
  // Forced, or small enough: the full size.
  Cache other(393216, 64, false);
  EXPECT_EQ(other.allocate(wave("f"), 300000, 2, true)->size, 300032u);
  EXPECT_EQ(other.allocate(wave("s"), 1000, 1, false)->chunkCount, 1u);
}

// With no free space left to share, streaming has no chunk size: the
// allocation reports a full cache instead of dividing by zero.
TEST_F(CacheModel, NoShareOfFreeSpaceIsAFullCache) {
  Cache cache(4096, 64, false);
  region(cache, 0, 4096);
  try {
    cache.allocate(wave("x"), 100, 1, false);
    FAIL();
  } catch (const CacheException& e) {
    EXPECT_STREQ(e.what(), "cache memory full");
  }
}

TEST_F(CacheModel, InsertRemovesEveryOverlappedRegion) {
  Cache cache(8192, 1, false);
  region(cache, 0, 1000);
  auto second = region(cache, 1000, 1000);
  second->state = CacheState::Invalid;
  region(cache, 3000, 1000);
  region(cache, 500, 1000);  // overlaps the first two
  ASSERT_EQ(cache.regions().size(), 2u);
  EXPECT_EQ(cache.regions()[0]->start, 500u);
  EXPECT_EQ(cache.regions()[1]->start, 3000u);
}

TEST_F(CacheModel, PlayStates) {
  Cache cache(8192, 64, false);
  const auto a = cache.place(wave("a"), 64, false);
  const auto b = cache.place(wave("b"), 64, false);
  cache.play(a, Cache::kReleaseAfterPlay);
  EXPECT_EQ(a->state, CacheState::LastPlayed);
  cache.play(b, 0);
  EXPECT_EQ(a->state, CacheState::Invalid);
  EXPECT_EQ(b->state, CacheState::Playing);
  cache.play(a, 0);
  EXPECT_EQ(b->state, CacheState::Ready);
  EXPECT_EQ(cache.freeSpace(), 8192u - 128u);
  try {
    cache.play(nullptr, 0);
    FAIL();
  } catch (const CacheException& e) {
    EXPECT_STREQ(e.what(), "tried to play a NULL pointer");
  }
  EXPECT_STREQ(CacheException().what(), "Cache Exception");
}

TEST_F(CacheModel, DirectModeTracksNothing) {
  Cache cache(8192, 64, true);
  const auto p = cache.place(wave("a"), 1000, false);
  EXPECT_EQ(p->start, 0u);
  EXPECT_EQ(cache.place(wave("b"), 1000, false)->start, 0u);
  EXPECT_TRUE(cache.regions().empty());
  EXPECT_FALSE(cache.contains(p));
}

}  // namespace
}  // namespace vantrel
