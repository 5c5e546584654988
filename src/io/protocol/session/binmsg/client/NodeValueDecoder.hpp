// Decoding of node-data messages (type 15) into event records: value type,
// count, path and values, with the block header of vector transfers turned
// into the vector block record. Everything is bounds-checked against the
// received payload; nothing is written past the record's value area.
#pragma once

#include <cstdint>
#include <string_view>

#include "event/VQEvent.hpp"
#include "event/ValueRecordSizes.hpp"
#include "io/protocol/session/binmsg/client/PayloadReader.hpp"

namespace vantrel {

// Offset of the data in a vector block record, and the room left for it.
inline constexpr std::size_t kVectorHeaderSize = 296;
inline constexpr std::size_t kMaxVectorData = kVQEventValueAreaSize - kVectorHeaderSize;

// Refuses a message that is not node data.
void checkIsValue(const SessionRawSequence& message);
// Decodes a whole node-data message into the record (path kept as received).
void fillEvent(const SessionRawSequence& message, VQEvent& event);
// Writes the values starting at the cursor into a record whose value type,
// count and path are already set.
void setEventData(PayloadCursor cursor, VQEvent& event);
// The vector branch of setEventData (value types 67 and 69-72).
void setEventVectorData(PayloadCursor cursor, VQEvent& event);

// Element size of a vector element type, 0 for an unknown type.
std::size_t vectorElementByteSize(std::uint32_t elementType) noexcept;

}  // namespace vantrel
