// Bounded access to the values of a polled event, and the decoding of its
// first value for the LabVIEW poll call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "event/VQEvent.hpp"

namespace vantrel::lv {

// Bytes of the event's value area from its value pointer on; 0 when the
// pointer does not point into the record's own area.
std::size_t eventValueBytes(const VQEvent& event) noexcept;

// The event's `count` records of `stride` bytes, checked to lie between the
// value pointer and the end of the value area (VQException otherwise); null
// for an event of count 0.
const std::uint8_t* eventRecords(const VQEvent& event, std::size_t stride);

// The scalar views of an event's first entry. The fields the value type does
// not supply keep the values given by the caller.
struct FirstValue {
  std::int32_t intValue = 0;
  double doubleValue = 0.0;
  std::uint64_t timestamp = 0;
  bool hasInt = false;  // intValue and doubleValue were decoded
};

// A double truncated toward zero to int32; NaN and values outside the int32
// range give INT32_MIN.
std::int32_t truncateToInt32(double value) noexcept;

// Decodes the first entry of the event for value types 1, 2, 32, 33 and 38;
// any other type, or an event without a readable first entry, decodes nothing.
FirstValue decodeFirstValue(const VQEvent& event) noexcept;

}  // namespace vantrel::lv
