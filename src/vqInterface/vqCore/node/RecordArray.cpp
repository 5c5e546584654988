#include "vqInterface/vqCore/node/RecordArray.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <new>

namespace vantrel::detail {

namespace {

// The spare: the mapping of the array dropped last, its size in its first
// bytes (the array is gone, so they are free to use). Exchanged whole, so
// that any thread may drop or take it without a lock.
std::atomic<void*>& recordMappingSpare() noexcept {
  static std::atomic<void*> spare{nullptr};
  return spare;
}

std::size_t spareSize(void* at) noexcept {
  std::size_t bytes = 0;
  std::memcpy(&bytes, at, sizeof bytes);
  return bytes;
}

}  // namespace

void* takeRecordMapping(std::size_t bytes) {
  if (void* spare = recordMappingSpare().exchange(nullptr, std::memory_order_acquire)) {
    const std::size_t held = spareSize(spare);
    // Shrinking gives the spare's surplus back; growing keeps its pages.
    void* at = held == bytes ? spare : ::mremap(spare, held, bytes, MREMAP_MAYMOVE);
    if (at != MAP_FAILED) return at;
    ::munmap(spare, held);
  }
  void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  return at;
}

void giveRecordMapping(void* at, std::size_t bytes) noexcept {
  if (bytes > kRecordArraySpareMaxBytes) {
    ::munmap(at, bytes);
    return;
  }
  std::memcpy(at, &bytes, sizeof bytes);
  if (void* older = recordMappingSpare().exchange(at, std::memory_order_acq_rel)) ::munmap(older, spareSize(older));
}

void releaseRecordMappingSpare() noexcept {
  if (void* spare = recordMappingSpare().exchange(nullptr, std::memory_order_acquire))
    ::munmap(spare, spareSize(spare));
}

std::size_t recordMappingSpareBytes() noexcept {
  // Only a test that drops and takes no arrays on other threads meanwhile
  // may read the spare's size this way.
  void* spare = recordMappingSpare().load(std::memory_order_acquire);
  return spare != nullptr ? spareSize(spare) : 0;
}

}  // namespace vantrel::detail
