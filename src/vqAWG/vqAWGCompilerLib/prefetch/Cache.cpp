/*
 * Hands out address ranges of a fixed-size cache to waveforms and tracks each range's play state.
 * allocate() decides whether a waveform is held whole or streamed through a double buffer, place()
 * rounds the size, getBestPosition() picks the address and insert() records the region. regions_
 * stays sorted by start address, which the position search relies on. play() later moves regions
 * between states, and an Invalid region's space can be handed out again. In direct mode regions_
 * stays empty.
 */
#include "vqAWG/vqAWGCompilerLib/prefetch/Cache.hpp"

#include <algorithm>

#include <boost/throw_exception.hpp>

#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"
#include "vqAWG/vqAWGCompilerLib/prefetch/PrefetchMessages.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Waveform.hpp"

namespace vantrel {

namespace {

[[noreturn]] void cacheFull() { BOOST_THROW_EXCEPTION(CacheException(catalogueText(pmsg::cacheMemoryFull))); }

// Computed in 64 bits so that start plus size cannot wrap.
std::uint64_t endOf(const CachePointer& p) { return static_cast<std::uint64_t>(p.start) + p.size; }

}  // namespace

// A granularity of zero becomes one, because place() divides by it.
Cache::Cache(std::uint32_t size, std::uint32_t granularity, bool direct)
    : size_(size), granularity_(granularity == 0 ? 1 : granularity), direct_(direct) {}

std::uint32_t Cache::freeSpace() const {
  std::uint64_t used = 0;
  for (const PointerPtr& p : regions_) {
    if (p->state != CacheState::Invalid) used += p->size;
  }
  // Clamped at zero, since the unsigned difference would wrap if the regions added up to more than
  // the cache.
  return used >= size_ ? 0 : static_cast<std::uint32_t>(size_ - used);
}

Cache::PointerPtr Cache::allocate(const std::shared_ptr<Waveform>& waveform, std::uint32_t bytes, std::uint32_t divisor,
                                  bool force) {
  // The divisor splits the free space among several users; zero is treated as one. A waveform
  // exactly as large as its share is already streamed, unless force is set.
  const std::uint32_t share = freeSpace() / std::max<std::uint32_t>(divisor, 1);
  if (force || bytes < share) return place(waveform, bytes, false);
  // No share of free space left: nothing can be streamed through it either.
  if (share == 0 || size_ / 2 == 0) cacheFull();
  // Example with a cache of 4096 bytes, all free, divisor 2 and granularity 64: the share is 2048,
  // so 10000 bytes give max(5, 4) = 5 chunks. The region of 2000 bytes is rounded to 2048, half is
  // 1024 and chunkCount becomes 10.
  const std::uint32_t chunks = std::max(bytes / share + 1, bytes / (size_ / 2));
  PointerPtr region = place(waveform, bytes / chunks, true);
  const std::uint32_t half = region->size / 2;
  // A tiny request can round down to nothing: 1 byte with a share of 1 gives 2 chunks of 0 bytes.
  // This also guards the division by half below.
  if (half == 0) cacheFull();
  // The mask has zero bits exactly where the start addresses of the two halves differ; start 0
  // with half 1024 clears only the bit worth 1024.
  region->mask = ~((region->start + half) ^ region->start);
  region->chunkCount = bytes / half + 1;
  return region;
}

Cache::PointerPtr Cache::place(const std::shared_ptr<Waveform>& waveform, std::uint32_t bytes, bool doubleBuffered) {
  // A double-buffered region is rounded to twice the granularity so that each half is a multiple
  // of it. With granularity 64, 130 bytes become 256 and each half gets 128.
  const std::uint64_t unit = static_cast<std::uint64_t>(granularity_) * (doubleBuffered ? 2 : 1);
  const std::uint64_t rounded = (bytes + unit - 1) / unit * unit;
  // Direct mode streams straight from waveform memory: no region is tracked,
  // so only the 32-bit range limits it.
  if (rounded > (direct_ ? UINT32_MAX : size_)) cacheFull();
  PointerPtr region = getBestPosition(static_cast<std::uint32_t>(rounded), false);
  region->state = CacheState::Ready;
  region->waveform = waveform;
  insert(region);
  return region;
}

Cache::PointerPtr Cache::getBestPosition(std::uint32_t bytes, bool gapSearch) {
  auto region = std::make_shared<CachePointer>();
  region->size = bytes;
  if (direct_) return region;
  if (regions_.empty()) {
    regions_.push_back(region);
    return region;
  }
  if (!gapSearch) {
    // The space behind the last region is tried first, which leaves earlier regions untouched.
    // Only when that is too small does the search for gaps start.
    const std::uint64_t end = endOf(*regions_.back());
    if (end <= size_ && size_ - end >= bytes) {
      region->start = static_cast<std::uint32_t>(end);
      return region;
    }
    return getBestPosition(bytes, true);
  }
  // Best fit: an exact gap wins at once, otherwise the smallest larger one. bestStart equal to
  // size_ means none was found. With regions at 0-100, 300-400 and 450-1000, a request for 40
  // bytes goes to 400, as the gap of 50 is tighter than the one of 200.
  std::uint64_t cursor = 0;
  std::uint64_t bestStart = size_;
  std::uint64_t bestGap = size_;
  bool exact = false;
  const CachePointer* lastConsidered = nullptr;
  for (const PointerPtr& p : regions_) {
    if (p->state == CacheState::Invalid || (p->waveform && p->waveform->locked)) continue;
    lastConsidered = p.get();
    const std::uint64_t gap = p->start >= cursor ? p->start - cursor : 0;
    if (p->start >= cursor && gap == bytes) {
      bestStart = cursor;
      exact = true;
      break;
    }
    if (p->start >= cursor && gap > bytes && gap < bestGap) {
      bestGap = gap;
      bestStart = cursor;
    }
    cursor = endOf(*p);
  }
  if (exact || bestStart != size_) {
    region->start = static_cast<std::uint32_t>(bestStart);
    return region;
  }
  // Invalid regions at the end were passed over, so the tail can be larger here than in the first
  // attempt; if no region was considered, it begins at 0.
  const std::uint64_t tail = lastConsidered ? endOf(*lastConsidered) : 0;
  if (tail > size_ || size_ - tail < bytes) cacheFull();
  region->start = static_cast<std::uint32_t>(tail);
  return region;
}

void Cache::insert(const PointerPtr& region) {
  if (direct_) return;  // direct mode tracks no region
  const std::uint64_t start = region->start;
  const std::uint64_t end = endOf(*region);
  // Drops the regions that the new one overlaps; those that merely touch it stay. For a new region
  // 100-200, one at 50-100 survives and one at 50-101 goes. A region that getBestPosition()
  // already put into an empty list is removed here and added again below.
  regions_.erase(std::remove_if(regions_.begin(), regions_.end(),
                                [&](const PointerPtr& p) {
                                  return (p->start < start && endOf(*p) > start) ||
                                         (p->start >= start && p->start < end);
                                }),
                 regions_.end());
  const auto at =
      std::find_if(regions_.begin(), regions_.end(), [&](const PointerPtr& p) { return p->start > region->start; });
  regions_.insert(at, region);
}

// Compares start, size and waveform name rather than pointer identity; a missing waveform counts
// as an empty name. The result points into regions_, so it is valid only until that list changes.
const Cache::PointerPtr* Cache::findMatch(const PointerPtr& region) const {
  if (!region) return nullptr;
  for (const PointerPtr& p : regions_) {
    const bool sameName = (p->waveform ? p->waveform->name : std::string()) ==
                          (region->waveform ? region->waveform->name : std::string());
    if (p->start == region->start && p->size == region->size && sameName) return &p;
  }
  return nullptr;
}

bool Cache::contains(const PointerPtr& region) const { return findMatch(region) != nullptr; }

void Cache::markReady(const PointerPtr& region) {
  if (const PointerPtr* match = findMatch(region)) (*match)->state = CacheState::Ready;
}

void Cache::play(const PointerPtr& region, std::int32_t releaseMode) {
  if (!region) throw CacheException(catalogueText(pmsg::playedNullPointer));
  // The previous play is ended before the new one is marked; the other way round, the region just
  // marked could be released at once. LastPlayed turns Invalid and frees its space, while Playing
  // returns to Ready for another use.
  for (const PointerPtr& p : regions_) {
    if (p->state == CacheState::LastPlayed || p->state == CacheState::Playing) {
      p->state = p->state == CacheState::LastPlayed ? CacheState::Invalid : CacheState::Ready;
      break;
    }
  }
  for (const PointerPtr& p : regions_) {
    if (p->start == region->start && p->size == region->size) {
      p->state = releaseMode == kReleaseAfterPlay ? CacheState::LastPlayed : CacheState::Playing;
      break;
    }
  }
}

}  // namespace vantrel
