// Element types of vector data, as they travel in vector writes and in the
// blocks of vector transfers.
#pragma once

#include <cstdint>

namespace vantrel {

enum VQVectorElementType_enum : std::uint32_t {
  VQ_VECTOR_ELEMENT_TYPE_UINT8 = 0,
  VQ_VECTOR_ELEMENT_TYPE_UINT16 = 1,
  VQ_VECTOR_ELEMENT_TYPE_UINT32 = 2,
  VQ_VECTOR_ELEMENT_TYPE_UINT64 = 3,
  VQ_VECTOR_ELEMENT_TYPE_FLOAT = 4,
  VQ_VECTOR_ELEMENT_TYPE_DOUBLE = 5,
  VQ_VECTOR_ELEMENT_TYPE_ASCIIZ = 6,
  VQ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT = 7,
  VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE = 8,
};

}  // namespace vantrel
