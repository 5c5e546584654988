/*
 * Checks the table of vector element types in both directions, from code to name and size and from
 * name back to code, and that codes and names outside it are refused with an exception.
 */
#include <gtest/gtest.h>

#include "api/common/VQException.hpp"
#include "io/protocol/device/vqcom/VectorElementTypeInfo.hpp"

namespace vantrel {
namespace {

TEST(VectorElementType, NamesAndSizesRoundTrip) {
  const struct {
    std::uint32_t code;
    const char* name;
    std::uint64_t size;
  } table[] = {{0, "uint8", 1},  {1, "uint16", 2}, {2, "uint32", 4},        {3, "uint64", 8},         {4, "float", 4},
               {5, "double", 8}, {6, "asciiz", 1}, {7, "complex_float", 8}, {8, "complex_double", 16}};
  for (const auto& row : table) {
    EXPECT_EQ(vectorElementSizeOrThrow(static_cast<std::int32_t>(row.code)), row.size) << row.name;
    EXPECT_EQ(elementTypeToString(row.code), row.name);
    EXPECT_EQ(static_cast<std::uint32_t>(stringToElementType(row.name)), row.code);
  }
}

TEST(VectorElementType, UnknownCodesAndNamesAreRefused) {
  // 9 is the first code past the table; -1 shows that a negative code is refused too and printed
  // with its sign.
  for (std::int32_t code : {9, -1}) {
    try {
      vectorElementSizeOrThrow(code);
      ADD_FAILURE() << code;
    } catch (const VQTypeMismatchException& e) {
      EXPECT_NE(std::string(e.what()).find("Unknown vector element type " + std::to_string(code)), std::string::npos);
    }
  }
  // Names must match exactly, including case: "double" is known, "Double" is not.
  EXPECT_THROW(stringToElementType("Double"), VQException);
  EXPECT_THROW(stringToElementType(""), VQException);
  try {
    elementTypeToString(9);
    ADD_FAILURE();
  } catch (const VQException& e) {
    EXPECT_NE(std::string(e.what()).find("Unsupported VQVectorElementType_enum value 9 found while converting to text"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace vantrel
