// Host arrays and strings of the LabVIEW layer: the handle layout (int32
// count, then the elements at byte 4 or 8 of the block) and their preparation
// through the host's memory manager. The host's NumericArrayResize is
// resolved when the library is loaded into a host; without one every resize
// is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "vqLabVIEW.h"

namespace vantrel::lv {

// A handle slot inside a caller's cluster (or a handle passed by value).
using HandleSlot = void**;

// Byte offset of element 0 inside a block: 8 for 8- and 16-byte elements,
// else 4 (the host aligns wide elements behind the int32 count).
std::size_t elementOffset(LvNumericType type) noexcept;

// The block's int32 count; 0 for a null handle.
std::int32_t count(const void* const* handle) noexcept;

// Makes the handle in `*slot` hold exactly n elements of `type`: no call to the
// host when it already does; otherwise NumericArrayResize and the count set
// to n. False when the host refuses (or n exceeds the int32 count); the slot
// then keeps what the host left in it. The elements are not initialised.
bool resizeArray(HandleSlot* slot, LvNumericType type, std::size_t n) noexcept;

// As resizeArray, throwing std::bad_alloc on refusal (for work run through
// the exception barrier, which reports it as allocation failure).
void resizeArrayOrThrow(HandleSlot* slot, LvNumericType type, std::size_t n);

// Start of the elements of a prepared handle.
inline std::uint8_t* elements(HandleSlot handle, LvNumericType type) noexcept {
  return static_cast<std::uint8_t*>(*handle) + elementOffset(type);
}

// Delivers text into the string handle in `*slot` (uint8 array, no
// terminator); false when the host refuses the resize, nothing written then.
bool setString(HandleSlot* slot, std::string_view text) noexcept;

// The handle slot at a byte offset of a caller's cluster.
inline HandleSlot* slotAt(void* cluster, std::size_t offset) noexcept {
  return reinterpret_cast<HandleSlot*>(static_cast<std::uint8_t*>(cluster) + offset);
}

// Writes a scalar at a byte offset of a caller's cluster.
template <class V>
void putAt(void* cluster, std::size_t offset, const V& value) noexcept {
  std::memcpy(static_cast<std::uint8_t*>(cluster) + offset, &value, sizeof(V));
}

}  // namespace vantrel::lv
