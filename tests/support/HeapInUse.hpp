// The bytes the program's heap holds for it now: what a sanitizer's
// allocator counts as allocated when the program is built with one, the C
// library's count of bytes in use otherwise. Any thread; allocates nothing.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdint>

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace vantrel::testing {

inline std::uint64_t heapBytesInUse() noexcept {
  if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace vantrel::testing
