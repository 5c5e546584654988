// Giving freed heap memory back to the system. glibc's allocator keeps freed
// pages in its arenas for reuse; its malloc_trim returns them. Another
// allocator may serve the process instead (a sanitizer's, or one preloaded
// by the host): glibc's trim then works on arenas it never set up, which it
// does lazily and not safely from several threads at once.
#pragma once

namespace vantrel::utils {

// Whether the process's malloc is glibc's own (not a sanitizer's, not a
// preloaded or linked-in replacement). Decided once, on the first call.
bool glibcAllocatorServesProcess() noexcept;

// Returns the free pages of glibc's heap to the system, only where glibc's
// allocator serves the process, and on one thread at a time: a call made
// while another thread trims returns at once (that trim returns the pages).
void returnFreedHeapPages() noexcept;

}  // namespace vantrel::utils
