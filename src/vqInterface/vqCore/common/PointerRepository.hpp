// Tracks the raw memory blocks that leave the library through the C API
// until the caller gives them back; whatever is never given back is freed
// with the repository. Not thread-safe: one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace vantrel {

class PointerRepository {
 public:
  PointerRepository() = default;
  PointerRepository(const PointerRepository&) = delete;
  PointerRepository& operator=(const PointerRepository&) = delete;
  ~PointerRepository();

  // Throws std::bad_alloc when memory is exhausted; nothing is tracked then.
  void* allocate(std::uint64_t size);
  // Throws VQException "Attempt to free untracked memory." for an address the
  // repository does not track (so a second release cannot free twice).
  void deallocate(void* address);
  // Realloc semantics: the new block starts with the old contents (as much as
  // fits). An untracked address raises as deallocate does and allocates
  // nothing; a failed allocation leaves the old block tracked and intact.
  void* reallocate(void* address, std::uint64_t size);
  bool contains(const void* address) const;
  std::size_t size() const noexcept { return blocks_.size(); }

 private:
  std::map<const void*, std::uint64_t> blocks_;  // address -> size in bytes
};

}  // namespace vantrel
