#include "io/protocol/device/vqcom/VectorElementTypeInfo.hpp"

#include <array>
#include <string_view>

#include "api/common/VQException.hpp"

namespace vantrel {
namespace {

struct ElementTypeInfo {
  std::string_view name;
  std::uint64_t size;
};

constexpr std::array<ElementTypeInfo, 9> kElementTypes = {{
    {"uint8", 1},
    {"uint16", 2},
    {"uint32", 4},
    {"uint64", 8},
    {"float", 4},
    {"double", 8},
    {"asciiz", 1},
    {"complex_float", 8},
    {"complex_double", 16},
}};

[[noreturn]] void elementTypeError(std::int64_t code) {
  VQ_THROW(VQTypeMismatchException("Unknown vector element type " + std::to_string(code)));
}

[[noreturn]] void failWithException(std::uint32_t code) {
  VQ_THROW(VQException("Unsupported VQVectorElementType_enum value " + std::to_string(code) +
                       " found while converting to text"));
}

}  // namespace

std::uint64_t vectorElementSizeOrThrow(std::int32_t code) {
  if (code < 0 || static_cast<std::size_t>(code) >= kElementTypes.size()) elementTypeError(code);
  return kElementTypes[static_cast<std::size_t>(code)].size;
}

std::string elementTypeToString(std::uint32_t code) {
  if (code >= kElementTypes.size()) failWithException(code);
  return std::string(kElementTypes[code].name);
}

VQVectorElementType_enum stringToElementType(const std::string& text) {
  for (std::size_t i = 0; i < kElementTypes.size(); ++i) {
    if (kElementTypes[i].name == text) return static_cast<VQVectorElementType_enum>(i);
  }
  VQ_THROW(VQException("Unrecognised text found while converting to VQVectorElementType_enum"));
}

}  // namespace vantrel
