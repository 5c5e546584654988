// Bounds-checked access to the elements of an event's value array, for the
// payload conversions that read one element at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "api/common/VQException.hpp"
#include "event/VQEvent.hpp"

namespace vantrel::detail {

// Start of element `index` of an array of `stride`-byte elements; the whole
// array of `count` elements must lie inside the event's value area.
inline const std::uint8_t* eventElement(const VQEvent& event, std::size_t stride, std::size_t index) {
  if (index >= event.count) {
    VQ_THROW(VQOutOfRangeException("Event element " + std::to_string(index) + " is out of range for an event of " +
                                   std::to_string(event.count) + " elements."));
  }
  return checkedEventValues(event, stride) + index * stride;
}

// A little-endian field at a byte offset (the host is little-endian).
template <class V>
V readField(const std::uint8_t* p, std::size_t offset) noexcept {
  static_assert(std::is_trivially_copyable_v<V>);
  V value;
  std::memcpy(&value, p + offset, sizeof(V));
  return value;
}

}  // namespace vantrel::detail
