// Vector values built from a caller's raw element array, as the module
// vector setter receives them.
#pragma once

#include <cstdint>

namespace vantrel {

struct CoreVectorData;

// Copies count elements of the element type (codes 0 to 8) from data into a
// new buffer and makes target a fresh vector of them: timestamp 0, flags 0,
// no extra header, no transfer in progress. ASCIIZ text (6) becomes bytes of
// type 0. A code above 8 raises VQTypeMismatchException "Unknown vector
// element type <code>"; a byte size no array can hold raises
// std::length_error. Nothing of target changes on failure. data is read
// during the call only and may be null when count is 0.
void makeVectorByElementType(std::uint32_t elementType, const void* data, std::uint64_t count, CoreVectorData& target);

}  // namespace vantrel
