// Whether a shared_ptr is the last owner of its object, for code that reuses
// an object once every other holder has let go of it.
#pragma once

#include <atomic>
#include <memory>

namespace vantrel {

// True when `p` is the only owner left. Another thread may have dropped its
// copy just before: its accesses to the object happen before its release of
// the count, and the acquire fence orders them before the caller's reuse
// (shared_ptr reads the count relaxed). Never true for an empty pointer.
template <class T>
bool soleOwner(const std::shared_ptr<T>& p) noexcept {
  if (p.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

}  // namespace vantrel
