// Element types of vector data, as they travel in vector writes and in the
// blocks of vector transfers.
#pragma once

#include <cstdint>
#include <type_traits>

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

// The code of a plain element type (the unsigned integers, float, double).
template <class E>
inline constexpr VQVectorElementType_enum kVectorElementTypeOf = [] {
  if constexpr (std::is_same_v<E, std::uint8_t>)
    return VQ_VECTOR_ELEMENT_TYPE_UINT8;
  else if constexpr (std::is_same_v<E, std::uint16_t>)
    return VQ_VECTOR_ELEMENT_TYPE_UINT16;
  else if constexpr (std::is_same_v<E, std::uint32_t>)
    return VQ_VECTOR_ELEMENT_TYPE_UINT32;
  else if constexpr (std::is_same_v<E, std::uint64_t>)
    return VQ_VECTOR_ELEMENT_TYPE_UINT64;
  else if constexpr (std::is_same_v<E, float>)
    return VQ_VECTOR_ELEMENT_TYPE_FLOAT;
  else {
    static_assert(std::is_same_v<E, double>, "no element type code for this type");
    return VQ_VECTOR_ELEMENT_TYPE_DOUBLE;
  }
}();

}  // namespace vantrel
