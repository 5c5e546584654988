// Unaligned reads and writes of trivially copyable values in byte buffers
// (records laid out by byte offset). The caller checks the bounds.
#pragma once

#include <cstring>
#include <type_traits>

namespace vantrel {

template <class T>
T loadRaw(const void* p) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <class T>
void storeRaw(void* p, T value) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(p, &value, sizeof value);
}

}  // namespace vantrel
