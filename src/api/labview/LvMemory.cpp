/*
 * Sizes host arrays behind handle slots and finds where their elements start. resizeArray does the
 * work; resizeArrayOrThrow and setString build on it, so a refusal reaches the caller as
 * std::bad_alloc or as false.
 */
#include "api/labview/LvMemory.hpp"

#include <limits>
#include <new>

// The host's memory manager. Declared weak so that the library loads (and
// programs link against it) without a host; a missing host refuses every
// resize.
extern "C" std::int32_t NumericArrayResize(std::int32_t typeCode, std::int32_t numDims, void* handleSlot,
                                           std::size_t count) __attribute__((weak));

namespace vantrel::lv {

std::size_t elementOffset(LvNumericType type) noexcept {
  switch (type) {
    case LV_NUMERIC_INT64:
    case LV_NUMERIC_UINT64:
    case LV_NUMERIC_DOUBLE:
    case LV_NUMERIC_COMPLEX_DOUBLE: return 8;
    default: return 4;
  }
}

std::int32_t count(const void* const* handle) noexcept {
  if (handle == nullptr || *handle == nullptr) return 0;
  std::int32_t n;
  std::memcpy(&n, *handle, sizeof n);
  return n;
}

bool resizeArray(HandleSlot* slot, LvNumericType type, std::size_t n) noexcept {
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
  const auto wanted = static_cast<std::int32_t>(n);
  // The null tests matter for n = 0: a null handle also counts as 0, yet it must still go to the
  // host to get a block. The comparison sees the count alone, so a slot must keep one element
  // type.
  if (*slot != nullptr && **slot != nullptr && count(*slot) == wanted) return true;
  if (NumericArrayResize == nullptr) return false;
  if (NumericArrayResize(type, 1, slot, n) != 0 || *slot == nullptr || **slot == nullptr) return false;
  // The next call compares against this count to decide whether it can skip the host.
  std::memcpy(**slot, &wanted, sizeof wanted);
  return true;
}

void resizeArrayOrThrow(HandleSlot* slot, LvNumericType type, std::size_t n) {
  if (!resizeArray(slot, type, n)) throw std::bad_alloc();
}

bool setString(HandleSlot* slot, std::string_view text) noexcept {
  if (!resizeArray(slot, LV_NUMERIC_UINT8, text.size())) return false;
  if (!text.empty()) std::memcpy(elements(*slot, LV_NUMERIC_UINT8), text.data(), text.size());
  return true;
}

}  // namespace vantrel::lv
