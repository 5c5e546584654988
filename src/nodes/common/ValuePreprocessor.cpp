#include "nodes/common/ValuePreprocessor.hpp"

#include <limits>

#include "api/common/VQException.hpp"
#include "io/protocol/device/vqcom/VectorElementTypeInfo.hpp"

namespace vantrel {

void PreprocessedValue::reserve(std::uint64_t n) {
  const std::uint64_t size = vectorElementSizeOrThrow(static_cast<std::int32_t>(elementType_));
  if (n > buffer_.max_size() / size) {
    VQ_THROW(ApiLengthException("Preprocessed vector of " + std::to_string(n) + " elements does not fit in memory."));
  }
  buffer_.reserve(static_cast<std::size_t>(n * size));
}

const ValuePreprocessor& defaultValuePreprocessor() {
  static const auto& instance = *new const DefaultValuePreprocessor();
  return instance;
}

}  // namespace vantrel
