#include "api/c/VectorElementData.hpp"

#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/common/VQException.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"

namespace vantrel {

void makeVectorByElementType(std::uint32_t elementType, const void* data, std::uint64_t count, CoreVectorData& target) {
  const std::size_t width = vectorElementSize(elementType);
  if (width == 0) VQ_THROW(VQTypeMismatchException("Unknown vector element type " + std::to_string(elementType)));
  if (count > CoreVectorData::Buffer().max_size() / width) {
    throw std::length_error("Vector of " + std::to_string(count) + " elements is too large.");
  }
  const auto bytes = static_cast<std::size_t>(count) * width;
  if (bytes != 0 && data == nullptr) VQ_THROW(VQException("No vector data given."));
  const std::uint32_t storedType =
      elementType == VQ_VECTOR_ELEMENT_TYPE_ASCIIZ ? VQ_VECTOR_ELEMENT_TYPE_UINT8 : elementType;
  CoreVectorData fresh;
  fresh.assignBytes(storedType, std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), bytes));
  target = fresh;
  target.transferState().reset();
}

}  // namespace vantrel
