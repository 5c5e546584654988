#include "utils/FreedMemory.hpp"

#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <malloc.h>

#include <mutex>

namespace vantrel::utils {

namespace {
constinit std::mutex gTrimLock;
}  // namespace

bool glibcAllocatorServesProcess() noexcept {
  // The malloc every caller of the process resolves to, against the one the
  // C library defines. A failure to look (no memory for the loader) reads as
  // another allocator: trimming is only ever skipped, never wrongly done.
  static const bool served = [] {
    void* libc = ::dlopen(LIBC_SO, RTLD_NOW | RTLD_NOLOAD);
    if (libc == nullptr) return false;
    void* own = ::dlsym(libc, "malloc");
    void* used = ::dlsym(RTLD_DEFAULT, "malloc");
    ::dlclose(libc);
    return own != nullptr && own == used;
  }();
  return served;
}

void returnFreedHeapPages() noexcept {
  if (!glibcAllocatorServesProcess()) return;
  std::unique_lock lock(gTrimLock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  ::malloc_trim(0);
}

}  // namespace vantrel::utils
