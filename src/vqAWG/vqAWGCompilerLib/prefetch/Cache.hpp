// A simulation of an AWG core's waveform cache, used by the prefetch planner
// while it walks the prefetch tree: every load gets a region (start, size,
// waveform), plays mark regions as being played, and a region whose last
// play has ended becomes free again. A waveform too large for the space it
// may take is given a smaller double-buffered region and streamed in chunks.
// Offsets and sizes are bytes in unsigned 32-bit arithmetic. One cache per
// planner on the compiling thread; copies share their region objects.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace vantrel {

struct Waveform;

class CacheException : public std::exception {
 public:
  explicit CacheException(std::string message = {}) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.empty() ? "Cache Exception" : message_.c_str(); }

 private:
  std::string message_;
};

// States of a cache region.
enum class CacheState : std::int32_t {
  Ready = 0,       // loaded, kept
  LastPlayed = 1,  // played for the last time; free once the next play starts
  Playing = 2,     // played; back to Ready once the next play starts
  Invalid = 3,     // free
};

struct CachePointer {
  std::uint32_t start = 0;
  std::uint32_t size = 0;
  std::uint32_t mask = 0;        // address mask of a double-buffered region
  std::uint32_t chunkCount = 1;  // chunks streamed through a double-buffered region
  std::shared_ptr<Waveform> waveform;
  CacheState state = CacheState::Invalid;
};

class Cache {
 public:
  using Pointer = CachePointer;
  using PointerPtr = std::shared_ptr<CachePointer>;

  // Release mode of play(): free the region after its play.
  static constexpr std::int32_t kReleaseAfterPlay = 3;

  Cache(std::uint32_t size, std::uint32_t granularity, bool direct);

  std::uint32_t size() const { return size_; }
  // Bytes not held by regions in another state than Invalid.
  std::uint32_t freeSpace() const;

  // A region for a load: the full size when `force` or when it is below the
  // free space divided by `divisor`, else a double-buffered region streamed
  // in chunks. CacheException "cache memory full" when nothing fits (also
  // when the share of free space is 0).
  PointerPtr allocate(const std::shared_ptr<Waveform>& waveform, std::uint32_t bytes, std::uint32_t divisor,
                      bool force);
  // Rounds the size up to the granularity (twice it when double-buffered),
  // positions, fills in and lists the region.
  PointerPtr place(const std::shared_ptr<Waveform>& waveform, std::uint32_t bytes, bool doubleBuffered);
  // A new region of that size with its start chosen (listed only when the
  // list was empty). CacheException "cache memory full".
  PointerPtr getBestPosition(std::uint32_t bytes, bool gapSearch);
  // Removes the listed regions the new one overlaps and lists it in start order.
  void insert(const PointerPtr& region);

  bool contains(const PointerPtr& region) const;
  void markReady(const PointerPtr& region);
  // Releases the region played before (Playing -> Ready, LastPlayed ->
  // Invalid) and marks this one LastPlayed (release mode 3) or Playing.
  // CacheException "tried to play a NULL pointer" for an empty region.
  void play(const PointerPtr& region, std::int32_t releaseMode);

  const std::vector<PointerPtr>& regions() const { return regions_; }

 private:
  const PointerPtr* findMatch(const PointerPtr& region) const;

  std::uint32_t size_;
  std::uint32_t granularity_;
  bool direct_;
  std::vector<PointerPtr> regions_;  // ascending start
};

}  // namespace vantrel
