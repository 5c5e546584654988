// Names and sizes of the vector element types, and the conversions between a
// type code and its name used by the settings files.
#pragma once

#include <cstdint>
#include <string>

#include "io/protocol/device/vqcom/VectorElementType.hpp"

namespace vantrel {

// Element size in bytes; raises VQTypeMismatchException "Unknown vector
// element type <code>" for a code outside 0..8.
std::uint64_t vectorElementSizeOrThrow(std::int32_t code);

// "uint8", "uint16", ..., "complex_double"; raises VQException for an
// unknown code.
std::string elementTypeToString(std::uint32_t code);

// Exact, case-sensitive inverse of elementTypeToString; raises VQException
// for any other text.
VQVectorElementType_enum stringToElementType(const std::string& text);

}  // namespace vantrel
