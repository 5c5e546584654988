// Unaligned reads and writes of trivially copyable values in byte buffers
// (records laid out by byte offset), in the host's byte order or in the
// little-endian order of the wire and file formats. The caller checks the
// bounds.
#pragma once

#include <cstddef>
#include <cstdint>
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

// An unsigned integer stored least significant byte first.
template <class T>
void storeLittleEndian(void* p, T value) noexcept {
  static_assert(std::is_unsigned_v<T>);
  auto* bytes = static_cast<std::uint8_t*>(p);
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <class T>
T loadLittleEndian(const void* p) noexcept {
  static_assert(std::is_unsigned_v<T>);
  const auto* bytes = static_cast<const std::uint8_t*>(p);
  T value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | bytes[i]);
  return value;
}

}  // namespace vantrel
