// The event record that a poll fills: value type, count, path and the values.
// C callers and the LabVIEW layer read it by byte offset, so the layout below
// is part of the external interface and is pinned by static_asserts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace vantrel {

inline constexpr std::size_t kVQEventPathSize = 256;
inline constexpr std::size_t kVQEventValueAreaSize = 0x400000;  // 4 MiB

struct VQEvent {
  std::uint32_t valueType;  // value-type code of the values, 0 when empty
  std::uint32_t count;      // number of values (records of that type)
  char path[kVQEventPathSize];
  void* value;  // start of the values; writers point it at `data`
  std::uint8_t data[kVQEventValueAreaSize];
};

static_assert(std::is_standard_layout_v<VQEvent>);
static_assert(offsetof(VQEvent, valueType) == 0);
static_assert(offsetof(VQEvent, count) == 4);
static_assert(offsetof(VQEvent, path) == 8);
static_assert(offsetof(VQEvent, value) == 264);
static_assert(sizeof(void*) == 8, "the event record assumes 64-bit pointers");
static_assert(offsetof(VQEvent, data) == 272);
static_assert(offsetof(VQEvent, data) % 16 == 0);
static_assert(sizeof(VQEvent) == 0x400110);

// The path as stored (no case change), never reading past the path field
// even when a writer left it without a terminating zero.
std::string stringFromEventPath(const VQEvent& event);
std::string_view eventPathView(const VQEvent& event) noexcept;
// The path as stored, lower-cased (ASCII): the key of per-path state.
std::string lowerCaseEventPath(const VQEvent& event);
// Stores the path upper-cased (ASCII letters), always with its terminating
// zero: a path of more than 255 characters keeps its first 255. Callers that
// must not shorten a path refuse it before (ApiLengthException).
void setEventPath(VQEvent& event, std::string_view path) noexcept;
// True when the event holds data: a value type and a count.
bool isEventFilled(const VQEvent& event) noexcept;
// Empties the event (value type, count, path); the value area stays as it is.
void clearEvent(VQEvent& event) noexcept;
// The leading bytes of the value area that hold the event's values: count
// records of a fixed-size value type (at most the whole area), nothing for
// an empty event, the whole area for a value type of variable layout.
std::size_t eventDeliveredBytes(const VQEvent& event) noexcept;

// The event's value array, checked to hold `count` elements of
// `elementSize` bytes inside the 4 MiB value area; an event that claims more
// (or has count > 0 and no value pointer) raises a VQException. Returns null
// for an event of count 0.
const std::uint8_t* checkedEventValues(const VQEvent& event, std::size_t elementSize);

}  // namespace vantrel
